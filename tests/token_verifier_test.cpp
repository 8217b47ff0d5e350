#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "api_server/token_verifier_impl.h"
#include "core/exception.h"
#include "support/signed_tokens.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
using test_doubles::base64url;
using test_doubles::token_signer;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

constexpr std::int64_t t0 = 1700000000;  // 2023-11-14T22:13:20Z
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(t0));
constexpr std::chrono::seconds leeway{60};

const std::vector<token_algorithm> algorithms = {token_algorithm::hs256, token_algorithm::rs256,
                                                 token_algorithm::es256};

// One key per algorithm and a second one of each, made once: RSA keys take a while.
const token_signer& signer(token_algorithm _algorithm, int _which = 0) {
  static const std::vector<token_signer> keys = [] {
    std::vector<token_signer> made;
    for (int which = 0; which < 2; ++which) {
      for (const auto algorithm : algorithms) {
        made.emplace_back(algorithm);
      }
    }
    return made;
  }();
  return keys[static_cast<std::size_t>(_which) * algorithms.size() + static_cast<std::size_t>(_algorithm)];
}

std::string claims(const std::string& _times) {
  return R"({"user":{"role":"viewer"})" + _times + "}";
}
std::string at(const char* _claim, std::int64_t _seconds) {
  return std::string(",\"") + _claim + "\":" + std::to_string(_seconds);
}

const std::string malformed = "\"X-User-Token\" malformed: ";

struct case_t {
  std::string name;
  // The token, made with the verifier's own key unless the case says otherwise.
  std::function<std::string(const token_signer&)> make;
  // None: accepted.
  boost::optional<token_problem> problem;
  Matcher<std::string> text;
};

TEST(token_verifier, accepts_only_well_formed_tokens_of_the_configured_algorithm_signed_with_its_key) {
  const auto same = [](const char* _times_claim, std::int64_t _seconds) {
    return [=](const token_signer& _own) { return _own.token(claims(at(_times_claim, _seconds))); };
  };
  const std::vector<case_t> cases = {
      {"valid", [](const token_signer& _own) { return _own.token(claims("")); }, boost::none, ""},
      {"valid with both times",
       [](const token_signer& _own) { return _own.token(claims(at("exp", t0 + 600) + at("nbf", t0 - 600))); },
       boost::none, ""},
      {"another key of the algorithm",
       [](const token_signer& _own) { return signer(_own.algorithm(), 1).token(claims("")); }, token_problem::signature,
       StartsWith("\"X-User-Token\" signature does not verify with the configured ")},
      {"another algorithm, its own key",
       [](const token_signer& _own) {
         return signer(static_cast<token_algorithm>((static_cast<int>(_own.algorithm()) + 1) % 3)).token(claims(""));
       },
       token_problem::algorithm, HasSubstr("\" is not the configured ")},
      {"alg none, no signature",
       [](const token_signer&) { return base64url(R"({"alg":"none"})") + "." + base64url(claims("")) + "."; },
       token_problem::algorithm, StartsWith("\"X-User-Token\" algorithm \"none\" is not the configured ")},
      {"alg None with the own signature",
       [](const token_signer& _own) {
         const std::string input = base64url(R"({"alg":"None"})") + "." + base64url(claims(""));
         return input + "." + _own.signature(input);
       },
       token_problem::algorithm, StartsWith("\"X-User-Token\" algorithm \"None\" is not the configured ")},
      {"alg of odd characters",
       [](const token_signer& _own) { return _own.token_with_header(R"({"alg":"<b>HS256</b>"})", claims("")); },
       token_problem::algorithm, StartsWith("\"X-User-Token\" algorithm is not the configured ")},
      {"a signature over other bytes",
       [](const token_signer& _own) {
         const std::string input = base64url(R"({"alg":")" + std::string(name_of(_own.algorithm())) + "\"}") + "." +
                                   base64url(R"({"user":{"role":"company admin"}})");
         return input + "." + _own.signature(base64url(R"({"alg":"x"})") + "." + base64url(claims("")));
       },
       token_problem::signature, StartsWith("\"X-User-Token\" signature does not verify")},
      {"the payload changed after signing",
       [](const token_signer& _own) {
         const std::string token = _own.token(claims(""));
         const auto first = token.find('.');
         const auto second = token.find('.', first + 1);
         return token.substr(0, first + 1) + base64url(R"({"user":{"role":"company admin"}})") + token.substr(second);
       },
       token_problem::signature, StartsWith("\"X-User-Token\" signature does not verify")},
      // Four characters are three bytes: what is left is still base64url.
      {"the signature cut short",
       [](const token_signer& _own) {
         std::string token = _own.token(claims(""));
         return token.erase(token.rfind('.') + 1, 4);
       },
       token_problem::signature, StartsWith("\"X-User-Token\" signature does not verify")},
      {"an empty signature",
       [](const token_signer& _own) {
         const auto t = _own.token(claims(""));
         return t.substr(0, t.rfind('.') + 1);
       },
       token_problem::signature, StartsWith("\"X-User-Token\" signature does not verify")},
      // Times, against the leeway of 60 s.
      {"expired beyond the leeway", same("exp", t0 - 61), token_problem::expired,
       "\"X-User-Token\" expired: exp 1699999939, now 1700000000, leeway 60 s"},
      {"expired by exactly the leeway", same("exp", t0 - 60), token_problem::expired,
       StartsWith("\"X-User-Token\" expired: ")},
      {"expired within the leeway", same("exp", t0 - 59), boost::none, ""},
      {"not yet valid beyond the leeway", same("nbf", t0 + 61), token_problem::not_yet_valid,
       "\"X-User-Token\" not yet valid: nbf 1700000061, now 1700000000, leeway 60 s"},
      {"not yet valid within the leeway", same("nbf", t0 + 60), boost::none, ""},
      {"a fractional expiry", [](const token_signer& _own) { return _own.token(claims(",\"exp\":1699999940.5")); },
       boost::none, ""},
      {"exp as text", [](const token_signer& _own) { return _own.token(claims(R"(,"exp":"1700000600")")); },
       token_problem::malformed, malformed + "\"exp\" is not a number"},
      {"nbf true", [](const token_signer& _own) { return _own.token(claims(R"(,"nbf":true)")); },
       token_problem::malformed, malformed + "\"nbf\" is not a number"},
      // The compact form.
      {"no dots", [](const token_signer&) { return std::string("abc"); }, token_problem::malformed,
       malformed + "not three parts separated by \".\""},
      {"two parts",
       [](const token_signer& _own) {
         const auto t = _own.token(claims(""));
         return t.substr(0, t.rfind('.'));
       },
       token_problem::malformed, malformed + "not three parts separated by \".\""},
      {"four parts", [](const token_signer& _own) { return _own.token(claims("")) + ".x"; }, token_problem::malformed,
       malformed + "not three parts separated by \".\""},
      {"a padded header",
       [](const token_signer& _own) { return base64url(R"({"alg":"x"})") + "==." + base64url("{}") + ".c2ln"; },
       token_problem::malformed, malformed + "the header is not base64url"},
      {"a header in the standard alphabet", [](const token_signer&) { return std::string("a+b/.e30.c2ln"); },
       token_problem::malformed, malformed + "the header is not base64url"},
      {"a header of one character too many", [](const token_signer&) { return std::string("e30AA.e30.c2ln"); },
       token_problem::malformed, malformed + "the header is not base64url"},
      // "e31" would decode as "{}" too, but its last character carries a stray bit.
      {"a payload with stray bits", [](const token_signer&) { return std::string("e30.e31.c2ln"); },
       token_problem::malformed, malformed + "the payload is not base64url"},
      {"a signature with a space", [](const token_signer&) { return std::string("e30.e30.c2 ln"); },
       token_problem::malformed, malformed + "the signature is not base64url"},
      {"a header that is no JSON", [](const token_signer&) { return base64url("alg") + ".e30.c2ln"; },
       token_problem::malformed, malformed + "the header is not a JSON object"},
      {"a header that is an array", [](const token_signer&) { return base64url(R"(["HS256"])") + ".e30.c2ln"; },
       token_problem::malformed, malformed + "the header is not a JSON object"},
      {"a header without alg", [](const token_signer&) { return base64url(R"({"typ":"JWT"})") + ".e30.c2ln"; },
       token_problem::malformed, malformed + "the header has no \"alg\" text"},
      {"alg as a number", [](const token_signer&) { return base64url(R"({"alg":256})") + ".e30.c2ln"; },
       token_problem::malformed, malformed + "the header has no \"alg\" text"},
      {"a critical extension",
       [](const token_signer& _own) {
         return _own.token_with_header(
             R"({"alg":")" + std::string(name_of(_own.algorithm())) + R"(","crit":["exp"],"exp":1})", claims(""));
       },
       token_problem::malformed, malformed + "the header asks for extensions (\"crit\") svel does not know"},
      {"a payload that is no object, signed", [](const token_signer& _own) { return _own.token("[1,2]"); },
       token_problem::malformed, malformed + "the payload is not a JSON object"},
  };
  for (const auto algorithm : algorithms) {
    const token_signer& own = signer(algorithm);
    const token_verifier_impl verifier(algorithm, own.verification_key(), leeway);
    for (const auto& entry : cases) {
      SCOPED_TRACE(std::string(name_of(algorithm)) + ": " + entry.name);
      const std::string token = entry.make(own);
      const auto refusal = verifier.refusal(token, now);
      if (!entry.problem) {
        EXPECT_FALSE(refusal) << token << ": " << refusal->text;
        continue;
      }
      ASSERT_TRUE(refusal) << token;
      EXPECT_EQ(refusal->problem, *entry.problem) << token;
      EXPECT_THAT(refusal->text, entry.text) << token;
    }
  }
}

// A public key used as an HMAC secret, the old confusion of algorithms: the
// header must name the configured algorithm, so it never gets that far.
TEST(token_verifier, a_public_key_is_never_taken_for_a_shared_secret) {
  for (const auto algorithm : {token_algorithm::rs256, token_algorithm::es256}) {
    const auto& key = signer(algorithm).verification_key();
    const token_verifier_impl verifier(algorithm, key, leeway);
    for (const char* alg : {"HS256", name_of(algorithm)}) {
      SCOPED_TRACE(std::string(name_of(algorithm)) + " with a header naming " + alg);
      const std::string input = base64url(std::string(R"({"alg":")") + alg + "\"}") + "." + base64url(claims(""));
      unsigned char mac[EVP_MAX_MD_SIZE];
      std::size_t length = 0;
      ASSERT_NE(
          EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                    reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof(mac), &length),
          nullptr);
      const auto refusal =
          verifier.refusal(input + "." + base64url(std::string(reinterpret_cast<const char*>(mac), length)), now);
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->problem, alg == std::string("HS256") ? token_problem::algorithm : token_problem::signature);
    }
  }
}

TEST(token_verifier, a_key_that_does_not_suit_the_algorithm_is_refused_at_once) {
  struct key_case {
    token_algorithm algorithm;
    std::string key;
    std::string reason;
  };
  const std::string rsa = signer(token_algorithm::rs256).verification_key();
  const std::string ec = signer(token_algorithm::es256).verification_key();
  const auto p384 = [] {
    const openssl::owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-384"));
    const openssl::owned<BIO, BIO_free_all> pem(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(pem.get(), key.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(pem.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
  }();
  const std::vector<key_case> cases = {
      {token_algorithm::hs256, std::string(31, 'k') + "\n", "an HS256 secret needs 32 bytes or more, this one has 31"},
      {token_algorithm::hs256, "", "an HS256 secret needs 32 bytes or more, this one has 0"},
      {token_algorithm::rs256, "not a key", "no PEM public key (-----BEGIN PUBLIC KEY-----) in it"},
      {token_algorithm::rs256, std::string(40, 'k'), "no PEM public key (-----BEGIN PUBLIC KEY-----) in it"},
      {token_algorithm::rs256, ec, "RS256 needs an RSA key, this one is EC"},
      {token_algorithm::es256, rsa, "ES256 needs an EC key on P-256, this one is RSA"},
      {token_algorithm::es256, p384, "ES256 needs an EC key on P-256 (prime256v1), this one is on secp384r1"},
      {token_algorithm::es256, "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n-----END PRIVATE KEY-----\n",
       "this is a private key, svel needs only the public one (openssl pkey -pubout)"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::string(name_of(entry.algorithm)) + " " + entry.key.substr(0, 30));
    try {
      token_verifier_impl verifier(entry.algorithm, entry.key, leeway);
      ADD_FAILURE() << "accepted";
    } catch (const libs::core::exception& error) {
      EXPECT_EQ(error.get_string_error(), entry.reason);
    }
  }
  // A secret's final line break is not part of it.
  const token_signer& hs = signer(token_algorithm::hs256);
  const token_verifier_impl with_crlf(token_algorithm::hs256, hs.verification_key().substr(0, 64) + "\r\n", leeway);
  EXPECT_FALSE(with_crlf.refusal(hs.token(claims("")), now));
}

TEST(token_verifier, names_of_algorithms_are_exact) {
  for (const auto algorithm : algorithms) {
    EXPECT_TRUE(token_algorithm_named(name_of(algorithm)) == algorithm) << name_of(algorithm);
  }
  for (const char* name : {"none", "hs256", "HS384", "RS256 ", ""}) {
    EXPECT_FALSE(token_algorithm_named(name)) << name;
  }
}

}  // namespace
}  // namespace kavo::svel
