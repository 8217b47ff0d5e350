// Request-targets with their query strings through the API service's
// routing and parameter parsing, with the site's storage behind it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "fuzz_support.h"

namespace {

using namespace kavo::svel;
namespace http = boost::beast::http;

// Only what the HTTP parser lets through as a request-target.
std::string as_target(boost::string_view _bytes) {
  std::string target;
  for (const char c : _bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte != 0x7f) {
      target += c;
    }
  }
  return target;
}

}  // namespace

// The first byte picks the method and the project; the rest is the target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  static fuzzing::rest_api api(false);
  if (_size == 0) {
    return 0;
  }
  static const http::verb methods[] = {http::verb::get, http::verb::get, http::verb::delete_, http::verb::post};
  static const char* const projects[] = {"north", "south", "nowhere", "north"};
  const fuzzing::rolled_back undone;
  http_request request{methods[_data[0] & 3], as_target(fuzzing::view(_data + 1, _size - 1)), 11};
  request.set("X-User-Project", projects[(_data[0] >> 2) & 3]);
  // The service throws only when the storage or the JSON library fails,
  // neither of which a request may bring about.
  const auto response = api.handler.handle_request(request);
  fuzzing::check(response[http::field::content_type] != "application/json" ||
                     kavo::libs::core::json::try_parse(response.body()).ok,
                 "a JSON answer that parses");
  return 0;
}
