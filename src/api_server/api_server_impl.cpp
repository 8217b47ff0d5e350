/*
 * Builds the REST server around a listener. The constructors make the address, open the listening
 * socket through the listener and start accepting at once. The listener gets a reference to the
 * server's handler slot, so a handler registered later reaches every connection. The destructor
 * stops the listener, and check_address lets a caller test an address before any port is tried.
 */
#include "api_server/api_server_impl.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/exception.h"

namespace kavo::svel {

api_server_impl::api_server_impl(libs::core::events_loop& _events_loop, internal_storage& _internal_storage,
                                 const libs::core::component_logger& _logger, unsigned short _port)
    : api_server_impl(_events_loop, _internal_storage, _logger, "0.0.0.0", _port) {}

api_server_impl::api_server_impl(libs::core::events_loop& _events_loop, internal_storage& _internal_storage,
                                 const libs::core::component_logger& _logger, const std::string& _address,
                                 unsigned short _port)
    : m_internal_storage(_internal_storage), m_logger(_logger) {
  // make_address throws when _address is not an IP address, so this happens before any socket is
  // opened.
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(_address), _port);
  m_listener = std::make_shared<listener>(m_logger, m_request_handler, _events_loop.get_io_context(), endpoint);
  m_listener->run();
}

void api_server_impl::check_address(const std::string& _address) {
  // A throwaway context and acceptor bound to port 0 test only the address; the probe socket
  // closes when it leaves scope.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor probe(context);
  boost::system::error_code error;
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(_address, error), 0);
  if (!error) {
    probe.open(endpoint.protocol(), error);
  }
  if (!error) {
    probe.bind(endpoint, error);
  }
  if (error) {
    throw libs::core::exception(error.message(), CORE_LOCATION);
  }
}

api_server_impl::~api_server_impl() {
  // A pending accept keeps the listener alive; it must not create sessions
  // that reference this object's handler any more.
  m_listener->stop();
}

void api_server_impl::do_on_request(request_handler _handler) {
  m_request_handler = std::move(_handler);
}

unsigned short api_server_impl::get_port() const {
  return m_listener->get_port();
}

}  // namespace kavo::svel
