// "X-User-Token" values through the role check, and through the verification
// of signed tokens with a key of each algorithm configured.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "api_server/token_verifier_impl.h"
#include "core/base64.h"
#include "fuzz_support.h"
#include "support/signed_tokens.h"

namespace {

using namespace kavo::svel;
namespace http = boost::beast::http;

// The first byte's bits.
constexpr std::uint8_t wrap_as_payload = 0x01;  // the rest is the payload of a token made here
constexpr std::uint8_t verify = 0x02;           // through the API that requires signed tokens
constexpr std::uint8_t sign_again = 0x04;       // the rest's first two parts signed with the HS256 key

// Only what the HTTP parser lets through in a field value, without the
// blanks around it, which the parser (and Beast's fields) take off.
std::string as_field_value(const std::string& _bytes) {
  std::string value;
  for (const char c : _bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t' || (byte >= 0x20 && byte != 0x7f)) {
      value += c;
    }
  }
  const auto first = value.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// A key of each algorithm, and the REST API that requires HS256 tokens.
struct verification {
  verification() {
    for (const auto algorithm : {token_algorithm::hs256, token_algorithm::rs256, token_algorithm::es256}) {
      signers.emplace_back(algorithm);
      verifiers.emplace_back(algorithm, signers.back().verification_key(), std::chrono::seconds(60));
    }
    api = std::make_unique<fuzzing::rest_api>(true, verifiers.front());
  }
  std::deque<test_doubles::token_signer> signers;
  std::deque<token_verifier_impl> verifiers;
  std::unique_ptr<fuzzing::rest_api> api;
};

void answer(service& _handler, const std::string& _token, const std::function<void(const http_response&)>& _check) {
  const fuzzing::rolled_back undone;
  for (const auto& [method, target] :
       {std::make_pair(http::verb::get, "/api/svel/state"),
        std::make_pair(http::verb::delete_, "/api/anchors/neighbors?anchor_uid[]=north-100")}) {
    http_request request{method, target, 11};
    request.set("X-User-Project", "north");
    request.set("X-User-Token", _token);
    _check(_handler.handle_request(request));
  }
}

}  // namespace

// Without the verify bit: an odd first byte makes the rest the token's
// payload, wrapped as a token; an even one makes it the whole token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  static fuzzing::rest_api api(true);
  if (_size == 0) {
    return 0;
  }
  const std::uint8_t mode = _data[0];
  const std::string rest(fuzzing::view(_data + 1, _size - 1));
  if ((mode & verify) == 0) {
    const std::string token =
        (mode & wrap_as_payload) != 0 ? "eyJhbGciOiJub25lIn0." + kavo::libs::core::base64_encode(rest) + ".c2ln" : rest;
    const auto [role, error] = api.handler.get_role(token);
    fuzzing::check(role.empty() || error.empty(), "a role or a reason, never both");
    answer(api.handler, as_field_value(token), [](const http_response&) {});
    return 0;
  }

  static verification keys;
  const auto& hs256 = keys.signers.front();
  std::string token = as_field_value(rest);
  bool signed_here = false;
  if ((mode & wrap_as_payload) != 0) {
    token = hs256.token(rest);
    signed_here = true;
  } else if ((mode & sign_again) != 0) {
    const auto first_dot = token.find('.');
    const auto second_dot = first_dot == std::string::npos ? first_dot : token.find('.', first_dot + 1);
    if (second_dot != std::string::npos) {
      token = token.substr(0, second_dot);
      token += "." + hs256.signature(token);
    }
  }
  const auto now = std::chrono::system_clock::now();
  for (const auto& verifier : keys.verifiers) {
    const auto refusal = verifier.refusal(token, now);
    fuzzing::check(!refusal || refusal->text.rfind("\"X-User-Token\" ", 0) == 0, "a refusal names the token");
  }
  const auto refusal = keys.verifiers.front().refusal(token, now);
  if (signed_here) {
    fuzzing::check(
        !refusal || (refusal->problem != token_problem::signature && refusal->problem != token_problem::algorithm),
        "a token signed with the configured key and algorithm passes the signature check");
  }
  // Refusals that do not depend on the time are the answer's, word for word.
  const bool timeless = !token.empty() && refusal && refusal->problem != token_problem::expired &&
                        refusal->problem != token_problem::not_yet_valid;
  answer(keys.api->handler, token, [&](const http_response& _response) {
    if (timeless) {
      fuzzing::check(_response.result() == http::status::unauthorized && _response.body() == refusal->text,
                     "a refused token gets 401 with the refusal as its body");
    }
  });
  return 0;
}
