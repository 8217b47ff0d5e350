#pragma once

#include <iostream>
#include <string>

#include "api_server/api_server_impl.h"
#include "core/core.h"
#include "core/logger.h"

namespace kavo::svel::bench {

// What the service's own process has for the REST API: a logger, the core
// and the one events loop, run until SIGINT or SIGTERM.
struct rest_process {
  explicit rest_process(const std::string& _name) : log(_name, "main") {}

  // Tells the starting script the port once the server listens.
  void run(const api_server_impl& _server) {
    std::cout << "listening on " << _server.get_port() << std::endl;
    const auto signals = loop->stop_on_signals();
    loop->run_catch_exceptions(CORE_LOCATION);
  }

  libs::core::logger log;
  libs::core::core::ptr core = libs::core::core::create(log);
  libs::core::events_loop::ptr loop = core->create_events_loop("main loop");
};

}  // namespace kavo::svel::bench
