/*
 * Accepts TCP connections in a loop that reschedules itself. do_accept posts one asynchronous
 * accept that holds a shared pointer to the listener. on_accept starts a session for the socket
 * and posts the next accept. Failed accepts are logged and retried, after a short pause when the
 * process is short of descriptors or memory. stop ends the loop and stops every session still
 * alive, tracked through weak pointers.
 */
#include "api_server/listener.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/error.hpp>

#include "api_server/session.h"
#include "core/exception.h"

namespace kavo::svel {

namespace {

// The queue length passed to listen for connections not yet accepted.
constexpr int backlog = 4096;
// Long enough for the loop not to spin on a full descriptor table, short
// enough for clients in the backlog not to notice much.
constexpr std::chrono::milliseconds resource_pause{100};

bool is_resource_shortage(const boost::system::error_code& _error) {
  namespace error = boost::asio::error;
  // Per-process and system-wide descriptor limits, plus buffer or memory exhaustion.
  return _error == error::no_descriptors || _error == boost::system::errc::too_many_files_open_in_system ||
         _error == error::no_buffer_space || _error == error::no_memory;
}

void throw_on_failure(const boost::system::error_code& _error, const libs::core::source_location& _location) {
  if (_error) {
    throw libs::core::exception(_error.message(), _location);
  }
}

}  // namespace

listener::listener(const libs::core::component_logger& _logger,
                   const boost::optional<request_handler>& _request_handler, boost::asio::io_context& _ioc,
                   const boost::asio::ip::tcp::endpoint& _endpoint)
    : m_logger(_logger),
      m_request_handler(_request_handler),
      m_ioc(_ioc),
      m_acceptor(boost::asio::make_strand(_ioc)),
      m_pause_timer(_ioc) {
  boost::system::error_code error;
  m_acceptor.open(_endpoint.protocol(), error);
  throw_on_failure(error, CORE_LOCATION);
  m_acceptor.bind(_endpoint, error);
  throw_on_failure(error, CORE_LOCATION);
  m_acceptor.listen(backlog, error);
  throw_on_failure(error, CORE_LOCATION);
}

void listener::run() {
  do_accept();
}

void listener::stop() {
  // Set before closing, so the accept that completes with an error on close returns at the
  // m_stopped check instead of being logged and retried.
  m_stopped = true;
  boost::system::error_code ignored;
  m_acceptor.close(ignored);
  m_pause_timer.cancel();
  for (const auto& running : m_sessions) {
    if (const auto alive = running.lock()) {
      alive->stop();
    }
  }
  m_sessions.clear();
}

unsigned short listener::get_port() const {
  boost::system::error_code ignored;
  return m_acceptor.local_endpoint(ignored).port();
}

void listener::do_accept() {
  m_acceptor.async_accept(
      boost::asio::make_strand(m_ioc),
      [self = shared_from_this()](boost::system::error_code _error, boost::asio::ip::tcp::socket _socket) {
        self->on_accept(_error, std::move(_socket));
      });
}

void listener::on_accept(boost::system::error_code _error, boost::asio::ip::tcp::socket _socket) {
  if (m_stopped) {
    return;
  }
  if (!_error) {
    // Expired entries are dropped only when the vector is full, so pruning runs once per growth
    // instead of on every accept.
    if (m_sessions.size() == m_sessions.capacity()) {
      m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                      [](const std::weak_ptr<session>& _running) { return _running.expired(); }),
                       m_sessions.end());
    }
    auto accepted = std::make_shared<session>(m_logger, m_request_handler, std::move(_socket));
    m_sessions.push_back(accepted);
    accepted->run();
    do_accept();
    return;
  }
  // One failed accept (a client that gave up in the backlog, a full
  // descriptor table) must not end the REST API for good.
  m_logger.error("accept failed: %1%").location(CORE_LOCATION) % _error.message();
  if (!is_resource_shortage(_error)) {
    do_accept();
    return;
  }
  m_pause_timer.expires_after(resource_pause);
  // A wait cancelled by stop completes with an error and starts nothing.
  m_pause_timer.async_wait([self = shared_from_this()](boost::system::error_code _wait_error) {
    if (!_wait_error && !self->m_stopped) {
      self->do_accept();
    }
  });
}

}  // namespace kavo::svel
