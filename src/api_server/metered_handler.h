#pragma once

#include <boost/beast/core/string.hpp>

#include "api_server/api_server.h"
#include "metrics.h"

namespace kavo::svel {

// _handler, with every request counted and timed by route and status. A
// handler that throws is counted as the 500 the server then answers.
request_handler metered(request_handler _handler, metrics& _metrics);

// The route of a request-target: "neighbors", "history", "state" or "other".
const char* route_of(boost::beast::string_view _target);

}  // namespace kavo::svel
