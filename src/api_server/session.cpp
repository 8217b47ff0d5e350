#include "api_server/session.h"

#include <chrono>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace kavo::svel {

namespace {

namespace http = boost::beast::http;

// Bounds the wait for a request and the writing of its answer.
constexpr std::chrono::seconds time_limit{30};
// Bounds the wait for a client to close once the server has stopped.
constexpr std::chrono::seconds closing_limit{2};

http_response default_response(const http_request& _request) {
  return make_response(_request, http::status::service_unavailable, "text/html", std::string());
}

http_response internal_error_response(const http_request& _request) {
  return make_response(_request, http::status::internal_server_error, "text/html", std::string());
}

}  // namespace

session::session(const libs::core::component_logger& _logger, const boost::optional<request_handler>& _request_handler,
                 boost::asio::ip::tcp::socket&& _socket)
    : m_logger(_logger), m_request_handler(_request_handler), m_stream(std::move(_socket)) {}

void session::run() {
  boost::asio::dispatch(m_stream.get_executor(),
                        boost::beast::bind_front_handler(&session::do_read, shared_from_this()));
}

void session::stop() {
  m_stopped = true;
  if (!m_writing) {
    m_stream.cancel();  // on_read closes
  }
}

void session::do_read() {
  // Stopped before the first read was started: nothing to cancel then.
  if (m_stopped) {
    close_after_stop();
    return;
  }
  m_req = {};
  m_stream.expires_after(time_limit);
  http::async_read(m_stream, m_buffer, m_req, boost::beast::bind_front_handler(&session::on_read, shared_from_this()));
}

void session::on_read(boost::system::error_code _error, std::size_t _bytes) {
  if (m_stopped) {
    close_after_stop();
    return;
  }
  if (_error == http::error::end_of_stream) {
    do_close();
    return;
  }
  if (_error) {
    m_logger.debug("read: %1%").location(CORE_LOCATION) % _error.message();
    return;
  }
  if (!m_request_handler) {
    send_response(default_response(m_req));
    return;
  }
  http_response response;
  try {
    response = (*m_request_handler)(m_req);
  } catch (...) {
    m_logger.log_exception(CORE_LOCATION);
    response = internal_error_response(m_req);
  }
  send_response(std::move(response));
}

void session::send_response(http_response _response) {
  const bool keep_alive = _response.keep_alive();
  m_writing = true;
  boost::beast::async_write(m_stream, http::message_generator(std::move(_response)),
                            boost::beast::bind_front_handler(&session::on_write, shared_from_this(), keep_alive));
}

void session::on_write(bool _keep_alive, boost::system::error_code _error, std::size_t _bytes) {
  m_writing = false;
  if (m_stopped) {
    close_after_stop();
    return;
  }
  if (_error) {
    m_logger.debug("write: %1%").location(CORE_LOCATION) % _error.message();
    return;
  }
  if (_keep_alive) {
    do_read();
    return;
  }
  do_close();
}

void session::do_close() {
  boost::system::error_code ignored;
  m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

void session::close_after_stop() {
  do_close();
  m_stream.expires_after(closing_limit);
  drop_input();
}

// Bytes left unread at close (pipelined requests) would make the kernel reset
// the connection and drop answers the client has not read yet: they are read
// and dropped until the client closes too.
void session::drop_input() {
  m_stream.async_read_some(m_buffer.prepare(4096),
                           [self = shared_from_this()](boost::system::error_code _error, std::size_t) {
                             if (!_error) {
                               self->drop_input();
                             }
                           });
}

}  // namespace kavo::svel
