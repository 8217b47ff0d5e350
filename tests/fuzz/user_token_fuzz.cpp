// "X-User-Token" values through the role check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base64.h"
#include "fuzz_support.h"

namespace {

using namespace kavo::svel;
namespace http = boost::beast::http;

// Only what the HTTP parser lets through in a field value.
std::string as_field_value(const std::string& _bytes) {
  std::string value;
  for (const char c : _bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t' || (byte >= 0x20 && byte != 0x7f)) {
      value += c;
    }
  }
  return value;
}

}  // namespace

// An odd first byte makes the rest the token's payload, wrapped as a token;
// an even one makes it the whole token.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  static fuzzing::rest_api api(true);
  if (_size == 0) {
    return 0;
  }
  const std::string rest(fuzzing::view(_data + 1, _size - 1));
  const std::string token =
      (_data[0] & 1) != 0 ? "eyJhbGciOiJub25lIn0." + kavo::libs::core::base64_encode(rest) + ".c2ln" : rest;
  const auto [role, error] = api.handler.get_role(token);
  fuzzing::check(role.empty() || error.empty(), "a role or a reason, never both");

  const fuzzing::rolled_back undone;
  for (const auto& [method, target] :
       {std::make_pair(http::verb::get, "/api/svel/state"),
        std::make_pair(http::verb::delete_, "/api/anchors/neighbors?anchor_uid[]=north-100")}) {
    http_request request{method, target, 11};
    request.set("X-User-Project", "north");
    request.set("X-User-Token", as_field_value(token));
    (void)api.handler.handle_request(request);
  }
  return 0;
}
