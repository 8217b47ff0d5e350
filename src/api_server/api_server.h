#pragma once

#include <functional>
#include <memory>

#include "api_server/utils.h"

namespace kavo::svel {

// Answers one complete request; called on the loop thread, may throw.
using request_handler = std::function<http_response(const http_request&)>;

// The REST API's HTTP server. It knows no routes: requests go to the one
// registered handler.
class api_server {
 public:
  using ptr = std::unique_ptr<api_server>;

  api_server() = default;
  api_server(const api_server&) = delete;
  api_server& operator=(const api_server&) = delete;
  virtual ~api_server() = default;

  // Registers or replaces the handler; connections already open see it too.
  virtual void do_on_request(request_handler _handler) = 0;
};

}  // namespace kavo::svel
