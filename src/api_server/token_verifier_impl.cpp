/*
 * Verifies compact JWS tokens against one key that is read and checked once. The constructor picks
 * `read_secret` for HS256 or `read_public_key` for RS256/ES256, and both throw through
 * `unusable_key`, so no verifier exists with a key it cannot use. Each token then goes through
 * `refusal`: three base64url parts, the header's "alg" and "crit", then `signature_holds` over the
 * signed text, and only after that the payload's "exp" and "nbf". `signature_holds` works on
 * copies of the keyed contexts kept in `m_key`, so the const verifier never changes them.
 */
#include "api_server/token_verifier_impl.h"

#include <array>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/exception.h"
#include "core/json.h"

namespace kavo::svel {

namespace {

// The size of a SHA-256 output. It is both the length an HS256 signature must have and the least
// secret length.
constexpr std::size_t hmac_sha256_size = 32;
// RFC 7518: an HS256 key as long as the hash at least, RSA keys of 2048 bits at least.
constexpr std::size_t least_secret_size = hmac_sha256_size;
constexpr int least_rsa_bits = 2048;
// An ES256 signature: R and S, each a 32-byte big-endian number.
constexpr std::size_t es256_number_size = 32;
// The longest "alg" value a refusal repeats.
constexpr std::size_t longest_named_algorithm = 16;

// One row of the table that `name_of` and `token_algorithm_named` both search, so a name and its
// value cannot disagree.
struct named_algorithm {
  token_algorithm algorithm;
  const char* name;
};
constexpr std::array<named_algorithm, 3> algorithm_names = {
    {{token_algorithm::hs256, "HS256"}, {token_algorithm::rs256, "RS256"}, {token_algorithm::es256, "ES256"}}};

using bio_ptr = openssl::owned<BIO, BIO_free_all>;
using mac_ptr = openssl::owned<EVP_MAC, EVP_MAC_free>;
using mac_context_ptr = openssl::owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using digest_context_ptr = openssl::owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using ecdsa_signature_ptr = openssl::owned<ECDSA_SIG, ECDSA_SIG_free>;

// Every key check throws through here, from the constructor's helpers, so a bad key file stops the
// start with this reason.
[[noreturn]] void unusable_key(const std::string& _reason) {
  // What OpenSSL queued on the way must not be read by its next user (libcurl).
  ERR_clear_error();
  throw libs::core::exception(_reason, CORE_LOCATION);
}

// The base64url alphabet's values, -1 for anything else.
constexpr std::array<std::int8_t, 256> base64url_values = [] {
  // Built at compile time. Every byte starts at -1, so '=', '+', '/' and any non-ASCII byte stay
  // invalid.
  std::array<std::int8_t, 256> values{};
  for (auto& value : values) {
    value = -1;
  }
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 64; ++i) {
    // The cast to unsigned char keeps the index in 0..255.
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

// Unpadded base64url as JWS writes it, strictly: no padding, no other
// characters, and the unused bits of the last character zero, so that one
// text stands for one byte string.
boost::optional<std::string> base64url_decode(boost::string_view _text) {
  // Four characters carry 3 bytes. A remainder of 2 or 3 characters leaves 1 or 2 bytes, but one
  // lone character (6 bits) cannot complete a byte.
  constexpr std::size_t impossible_remainder = 1;  // 6 bits make no byte
  if (_text.size() % 4 == impossible_remainder) {
    return boost::none;
  }
  std::string bytes;
  // Every 4 characters give at most 3 bytes.
  bytes.reserve(_text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : _text) {
    const int value = base64url_values[static_cast<unsigned char>(c)];
    if (value < 0) {
      return boost::none;
    }
    // At most 13 bits are pending before a byte is taken, and 0, 2, 4 or 6 bits after, so 32 bits
    // are ample.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<char>((bits >> bit_count) & 0xffu));
      // Keeps only the bits that have not yet been written.
      bits &= (1u << bit_count) - 1;
    }
  }
  // The leftover bits of the last character must be zero. "QQ" gives 16<<6|16 = 1040, then byte
  // 1040>>4 = 65 with 0 left over, so it passes. "QR" gives 1041, the same byte, but 1 is left
  // over, so it is refused and only one text maps to "A".
  if (bits != 0) {
    return boost::none;
  }
  return bytes;
}

token_refusal malformed(const std::string& _what) {
  return {token_problem::malformed, "\"X-User-Token\" malformed: " + _what};
}

// The refused "alg" is repeated in the 401 body only when it is 1 to 16 ASCII letters or digits.
// Any other text from the token, such as quotes or control characters, is left out of the answer.
bool plain_name(const std::string& _text) {
  if (_text.empty() || _text.size() > longest_named_algorithm) {
    return false;
  }
  for (const char c : _text) {
    const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) {
      return false;
    }
  }
  return true;
}

// The numeric date of a claim, as the token wrote it, for a refusal's text.
std::string claim_text(const Json::Value& _value) {
  // Writes the JSON value back as text, so 1.5 or 1e9 appear as the token gave them rather than
  // rounded.
  return libs::core::json::to_string(_value);
}

}  // namespace

// Linear search over the three-row table.
const char* name_of(token_algorithm _algorithm) {
  for (const auto& entry : algorithm_names) {
    if (entry.algorithm == _algorithm) {
      return entry.name;
    }
  }
  return "";
}

// An exact, case-sensitive match: "hs256" or "HS256 " finds nothing.
boost::optional<token_algorithm> token_algorithm_named(boost::string_view _name) {
  for (const auto& entry : algorithm_names) {
    if (_name == entry.name) {
      return entry.algorithm;
    }
  }
  return boost::none;
}

// `m_key` is const and has to be set in the initializer list, hence the conditional. Any other
// algorithm than HS256 is read as a PEM public key.
token_verifier_impl::token_verifier_impl(token_algorithm _algorithm, const std::string& _key,
                                         std::chrono::seconds _leeway)
    : m_algorithm(_algorithm),
      m_key(_algorithm == token_algorithm::hs256
                ? std::variant<shared_secret, public_key>(read_secret(_key))
                : std::variant<shared_secret, public_key>(read_public_key(_algorithm, _key))),
      m_leeway(_leeway) {}

token_verifier_impl::~token_verifier_impl() = default;

// Returns the secret already loaded into a MAC context, so `signature_holds` never touches the raw
// bytes again.
token_verifier_impl::shared_secret token_verifier_impl::read_secret(const std::string& _key) {
  // Written with echo or an editor, the file ends with a line break.
  std::string secret = _key;
  // Removes at most one '\n' and then at most one '\r'. "key\r\n" loses both, but "key\n\n" keeps
  // one line break, which then counts toward the length.
  for (const char end : {'\n', '\r'}) {
    if (!secret.empty() && secret.back() == end) {
      secret.pop_back();
    }
  }
  // Measured after stripping, so a 31-byte secret plus a line break is refused.
  if (secret.size() < least_secret_size) {
    unusable_key("an HS256 secret needs " + std::to_string(least_secret_size) + " bytes or more, this one has " +
                 std::to_string(secret.size()));
  }
  const mac_ptr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  mac_context_ptr keyed(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // A writable array because OpenSSL's parameter constructor takes a non-const char pointer. The
  // size 0 lets OpenSSL take the string's own length.
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_end()};
  if (!keyed || EVP_MAC_init(keyed.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                             parameters) != 1) {
    unusable_key("OpenSSL has no HMAC-SHA256");
  }
  // Overwrites this local copy once the context holds the key. The caller's string is untouched.
  OPENSSL_cleanse(secret.data(), secret.size());
  return shared_secret{std::move(keyed)};
}

token_verifier_impl::public_key token_verifier_impl::read_public_key(token_algorithm _algorithm,
                                                                     const std::string& _key) {
  // Matches the end of every private-key PEM header: plain, "RSA", "EC" and "ENCRYPTED" alike.
  if (_key.find("PRIVATE KEY-----") != std::string::npos) {
    unusable_key("this is a private key, svel needs only the public one (openssl pkey -pubout)");
  }
  // The BIO reads `_key` in place and is freed before the function returns.
  const bio_ptr input(BIO_new_mem_buf(_key.data(), static_cast<int>(_key.size())));
  // The verification context is left empty until the key type has been checked.
  public_key read{decltype(public_key::key)(PEM_read_bio_PUBKEY(input.get(), nullptr, nullptr, nullptr)), nullptr};
  if (!read.key) {
    unusable_key("no PEM public key (-----BEGIN PUBLIC KEY-----) in it");
  }
  const char* type = EVP_PKEY_get0_type_name(read.key.get());
  const std::string type_name = type != nullptr ? type : "unknown";
  if (_algorithm == token_algorithm::rs256) {
    if (!EVP_PKEY_is_a(read.key.get(), "RSA")) {
      unusable_key("RS256 needs an RSA key, this one is " + type_name);
    }
    if (EVP_PKEY_get_bits(read.key.get()) < least_rsa_bits) {
      unusable_key("RS256 needs an RSA key of " + std::to_string(least_rsa_bits) + " bits or more, this one has " +
                   std::to_string(EVP_PKEY_get_bits(read.key.get())));
    }
  } else {
    if (!EVP_PKEY_is_a(read.key.get(), "EC")) {
      unusable_key("ES256 needs an EC key on P-256, this one is " + type_name);
    }
    // If the group name cannot be read, `group` stays empty and the message says "an unnamed
    // curve".
    char group[64] = "";
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(read.key.get(), group, sizeof(group), &length) != 1 ||
        std::string(group) != "prime256v1") {
      unusable_key("ES256 needs an EC key on P-256 (prime256v1), this one is on " +
                   std::string(group[0] != '\0' ? group : "an unnamed curve"));
    }
  }
  // The context is set up once with the key and SHA-256. Each token verifies on a copy, so this
  // one stays as it was set up.
  read.ready.reset(EVP_MD_CTX_new());
  if (!read.ready ||
      EVP_DigestVerifyInit_ex(read.ready.get(), nullptr, "SHA256", nullptr, nullptr, read.key.get(), nullptr) != 1) {
    unusable_key("OpenSSL cannot verify SHA-256 signatures with this key");
  }
  return read;
}

// `_signed` is the token's text up to its second dot: the encoded header, ".", and the encoded
// payload, exactly as they were signed.
bool token_verifier_impl::signature_holds(boost::string_view _signed, const std::string& _signature) const {
  const auto* signed_bytes = reinterpret_cast<const unsigned char*>(_signed.data());
  if (const auto* secret = std::get_if<shared_secret>(&m_key)) {
    // Each token gets its own copy of the keyed context, so calls on the const verifier never
    // share MAC state.
    const mac_context_ptr mac(EVP_MAC_CTX_dup(secret->keyed.get()));
    unsigned char expected[hmac_sha256_size];
    std::size_t length = 0;
    const bool made = mac && EVP_MAC_update(mac.get(), signed_bytes, _signed.size()) == 1 &&
                      EVP_MAC_final(mac.get(), expected, &length, sizeof(expected)) == 1 && length == sizeof(expected);
    // The length check comes first, so `CRYPTO_memcmp` always compares 32 bytes. Its time does not
    // depend on where the bytes differ.
    return made && _signature.size() == sizeof(expected) &&
           CRYPTO_memcmp(expected, _signature.data(), sizeof(expected)) == 0;
  }
  // It cannot throw: the constructor stored a `public_key` for every algorithm except HS256.
  const auto& key = std::get<public_key>(m_key);
  std::string der;
  const std::string* signature = &_signature;
  if (m_algorithm == token_algorithm::es256) {
    // OpenSSL takes ECDSA signatures in DER.
    if (_signature.size() != 2 * es256_number_size) {
      return false;
    }
    const auto* numbers = reinterpret_cast<const unsigned char*>(_signature.data());
    ecdsa_signature_ptr pair(ECDSA_SIG_new());
    // Big-endian, fixed width: leading zero bytes are allowed and give a shorter number.
    BIGNUM* r = BN_bin2bn(numbers, es256_number_size, nullptr);
    BIGNUM* s = BN_bin2bn(numbers + es256_number_size, es256_number_size, nullptr);
    // `ECDSA_SIG_set0` takes `r` and `s` only when it succeeds. On any failure they are freed here
    // (`BN_free` ignores null), along with the errors queued.
    if (!pair || r == nullptr || s == nullptr || ECDSA_SIG_set0(pair.get(), r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ERR_clear_error();
      return false;
    }
    unsigned char* encoded = nullptr;
    // With a null output pointer, `i2d_ECDSA_SIG` allocates the buffer. It is copied into `der`
    // and then freed.
    const int length = i2d_ECDSA_SIG(pair.get(), &encoded);
    if (length <= 0) {
      ERR_clear_error();
      return false;
    }
    der.assign(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    OPENSSL_free(encoded);
    // From here on, ES256 verifies the DER form, while RS256 uses the decoded bytes as they came.
    signature = &der;
  }
  const digest_context_ptr context(EVP_MD_CTX_new());
  // A failed copy or a refused signature both read as "does not hold". The queued errors are
  // cleared so the next OpenSSL user does not find them.
  const bool holds = context && EVP_MD_CTX_copy_ex(context.get(), key.ready.get()) == 1 &&
                     EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                      signature->size(), signed_bytes, _signed.size()) == 1;
  if (!holds) {
    ERR_clear_error();
  }
  return holds;
}

// The steps run in this order: structure, decoding of all three parts, header, "alg", "crit",
// signature, and then claims. The payload is parsed only after the signature holds, so claims
// nobody signed are never read.
boost::optional<token_refusal> token_verifier_impl::refusal(boost::string_view _token,
                                                            std::chrono::system_clock::time_point _now) const {
  const auto first_dot = _token.find('.');
  // "a.b" has no second dot, and "a.b.c.d" has a third one: both are refused as malformed.
  const auto second_dot = first_dot == boost::string_view::npos ? first_dot : _token.find('.', first_dot + 1);
  if (second_dot == boost::string_view::npos || _token.find('.', second_dot + 1) != boost::string_view::npos) {
    return malformed("not three parts separated by \".\"");
  }
  const auto header = base64url_decode(_token.substr(0, first_dot));
  if (!header) {
    return malformed("the header is not base64url");
  }
  const auto payload = base64url_decode(_token.substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload) {
    return malformed("the payload is not base64url");
  }
  const auto signature = base64url_decode(_token.substr(second_dot + 1));
  if (!signature) {
    return malformed("the signature is not base64url");
  }
  const auto parsed_header = libs::core::json::try_parse(*header);
  if (!parsed_header.ok || !parsed_header.result.isObject()) {
    return malformed("the header is not a JSON object");
  }
  const Json::Value& algorithm = parsed_header.result["alg"];
  if (!algorithm.isString()) {
    return malformed("the header has no \"alg\" text");
  }
  // The header's "alg" must equal the configured name. A token cannot pick another algorithm,
  // "none" included.
  const std::string expected = name_of(m_algorithm);
  if (algorithm.asString() != expected) {
    const std::string named = plain_name(algorithm.asString()) ? " \"" + algorithm.asString() + "\"" : "";
    return token_refusal{token_problem::algorithm,
                         "\"X-User-Token\" algorithm" + named + " is not the configured " + expected};
  }
  // RFC 7515: extensions marked critical that we do not understand make the token invalid.
  if (parsed_header.result.isMember("crit")) {
    return malformed("the header asks for extensions (\"crit\") svel does not know");
  }
  // Only the signed prefix is checked, never the signature part itself.
  if (!signature_holds(_token.substr(0, second_dot), *signature)) {
    return token_refusal{token_problem::signature,
                         "\"X-User-Token\" signature does not verify with the configured " + expected + " key"};
  }

  const auto claims = libs::core::json::try_parse(*payload);
  if (!claims.ok || !claims.result.isObject()) {
    return malformed("the payload is not a JSON object");
  }
  const Json::Value& expiry = claims.result["exp"];
  const Json::Value& not_before = claims.result["nbf"];
  for (const auto& [name, value] : {std::make_pair("exp", &expiry), std::make_pair("nbf", &not_before)}) {
    // Both claims may be missing (null). A string such as "1700000000" is refused, not converted.
    if (!value->isNull() && !value->isNumeric()) {
      return malformed(std::string("\"") + name + "\" is not a number");
    }
  }
  // Seconds since the epoch, with the fraction kept.
  const double now = std::chrono::duration<double>(_now.time_since_epoch()).count();
  const double leeway = static_cast<double>(m_leeway.count());
  // Builds the refusal text: the claim as written, now in whole seconds (truncated) and the
  // leeway.
  const auto when = [&](const char* _claim, const Json::Value& _value) {
    return std::string(_claim) + " " + claim_text(_value) + ", now " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(_now.time_since_epoch()).count()) +
           ", leeway " + std::to_string(m_leeway.count()) + " s";
  };
  // With "exp" 1000 and a leeway of 30, the token is refused from now = 1030 on. At 1029.5 it
  // still passes.
  if (expiry.isNumeric() && now >= expiry.asDouble() + leeway) {
    return token_refusal{token_problem::expired, "\"X-User-Token\" expired: " + when("exp", expiry)};
  }
  // With "nbf" 1000 and a leeway of 30, the token is refused while now < 970 and accepted from 970
  // on.
  if (not_before.isNumeric() && now < not_before.asDouble() - leeway) {
    return token_refusal{token_problem::not_yet_valid, "\"X-User-Token\" not yet valid: " + when("nbf", not_before)};
  }
  return boost::none;
}

}  // namespace kavo::svel
