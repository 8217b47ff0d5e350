#pragma once

#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "api_server/api_server.h"
#include "api_server/listener.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "internal_storage/internal_storage.h"

namespace kavo::svel {

// Listens on _address:_port (by default 0.0.0.0) from construction on;
// answers 503 until a handler is registered. Destroy it on the loop thread,
// or with the loop stopped.
class api_server_impl : public api_server {
 public:
  // Throws the system's text when the port cannot be opened, bound or listened on.
  api_server_impl(libs::core::events_loop& _events_loop, internal_storage& _internal_storage,
                  const libs::core::component_logger& _logger, unsigned short _port);
  // Also throws when _address is no IP address.
  api_server_impl(libs::core::events_loop& _events_loop, internal_storage& _internal_storage,
                  const libs::core::component_logger& _logger, const std::string& _address, unsigned short _port);
  ~api_server_impl() override;

  void do_on_request(request_handler _handler) override;

  // Throws the system's reason when this host cannot listen on _address at
  // all (not one of its addresses), whatever the port; the start checks it
  // once, before the port's own tries begin.
  static void check_address(const std::string& _address);

  // The port actually listened on (the one chosen by the system for port 0).
  unsigned short get_port() const;

 private:
  // Not read by the server; the service reads the storage.
  internal_storage& m_internal_storage;
  const libs::core::component_logger& m_logger;
  boost::optional<request_handler> m_request_handler;
  std::shared_ptr<listener> m_listener;
};

}  // namespace kavo::svel
