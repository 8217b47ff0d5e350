/*
 * Wraps a request handler so each call is timed on the steady clock and reported to metrics under
 * a short route name and the response status.
 */
#include "api_server/metered_handler.h"

#include <chrono>
#include <utility>

namespace kavo::svel {

const char* route_of(boost::beast::string_view _target) {
  // The query and one trailing slash are removed: "/api/svel/state/?x=1" becomes "/api/svel/state"
  // and so "state".
  auto path = _target.substr(0, _target.find('?'));
  if (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/api/anchors/neighbors") {
    return "neighbors";
  }
  if (path == "/api/anchors/neighbors/history") {
    return "history";
  }
  if (path == "/api/svel/state") {
    return "state";
  }
  return "other";
}

request_handler metered(request_handler _handler, metrics& _metrics) {
  // _metrics is held by reference and must outlive the returned handler.
  return [handler = std::move(_handler), &_metrics](const http_request& _request) {
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    try {
      auto response = handler(_request);
      _metrics.http_request(route_of(_request.target()), response.result_int(), seconds());
      return response;
    } catch (...) {
      _metrics.http_request(route_of(_request.target()), 500, seconds());
      throw;
    }
  };
}

}  // namespace kavo::svel
