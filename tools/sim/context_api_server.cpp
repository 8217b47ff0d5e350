/*
 * Serves a small HTTP API on a TCP port that answers only from the world's lists. The constructor
 * binds and listens, then accept() keeps one asynchronous accept pending, and each accepted
 * connection becomes a session that reads a request, hands method and target to the answerer,
 * writes the answer, and reads again while the client keeps the connection. answer_request answers
 * 503 until the start-up delay on the timers has passed, then 405 for anything but GET, 404 for
 * unknown paths, and otherwise the world's JSON. Sessions and the accept handler hold the answerer
 * only by weak_ptr, so once the server is destroyed pending handlers stop without touching it.
 */
#include "context_api_server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/json.h"

namespace kavo::svel::sim {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One connection: requests are read and answered in turn while the client keeps it.
class context_api_server_impl::session : public std::enable_shared_from_this<session> {
 public:
  // Holds the answerer only weakly, so a session never keeps the server's callback alive.
  session(tcp::socket _socket, std::weak_ptr<answerer> _answerer)
      : m_socket(std::move(_socket)), m_answerer(std::move(_answerer)) {}

  // The request is reset because one session reads every request of a keep-alive connection. The
  // handler's shared_ptr keeps the session alive while the read is pending; on any error,
  // including the client closing, nothing more is queued, the last reference drops and the socket
  // closes.
  void read() {
    m_request = {};
    http::async_read(m_socket, m_buffer, m_request,
                     [self = shared_from_this()](const boost::system::error_code& _error, std::size_t) {
                       if (!_error) {
                         self->respond();
                       }
                     });
  }

 private:
  void respond() {
    const auto answer_request = m_answerer.lock();
    if (!answer_request) {
      return;  // the server is gone: the connection closes with this session
    }
    const auto answer = (*answer_request)(std::string(m_request.method_string()), std::string(m_request.target()));
    m_response = {};
    // Version and keep-alive follow the request's, so a client asking to close gets a response
    // that needs EOF.
    m_response.version(m_request.version());
    m_response.result(answer.status);
    m_response.keep_alive(m_request.keep_alive());
    // Only a 200 carries a JSON body; refusals are plain text.
    m_response.set(http::field::content_type, answer.status == 200 ? "application/json" : "text/plain");
    m_response.body() = answer.body;
    // prepare_payload sets the body's length headers from the body just assigned.
    m_response.prepare_payload();
    http::async_write(m_socket, m_response,
                      [self = shared_from_this()](const boost::system::error_code& _error, std::size_t) {
                        if (_error) {
                          return;
                        }
                        // When the response needs EOF, the send side is shut down and no further
                        // read is queued; otherwise the next request is read on the same
                        // connection.
                        if (self->m_response.need_eof()) {
                          boost::system::error_code ignored;
                          self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  tcp::socket m_socket;
  std::weak_ptr<answerer> m_answerer;
  boost::beast::flat_buffer m_buffer;
  http::request<http::string_body> m_request;
  http::response<http::string_body> m_response;
};

// m_available_from is the timers' current time plus _unavailable; requests before it get 503. The
// answerer's lambda captures this, and only the weak_ptrs to it let handlers outlive the server.
context_api_server_impl::context_api_server_impl(asio::io_context& _io_context, const std::string& _address,
                                                 unsigned short _port, world& _world,
                                                 libs::core::timers_manager& _timers,
                                                 std::chrono::milliseconds _unavailable,
                                                 const libs::core::component_logger& _logger, counters& _counters)
    : m_world(_world),
      m_timers(_timers),
      m_available_from(_timers.current_time_point() + _unavailable),
      m_logger(_logger.component("context_api")),
      m_counters(_counters),
      m_acceptor(_io_context),
      m_answerer(std::make_shared<answerer>([this](const std::string& _method, const std::string& _target) {
        return answer_request(_method, _target);
      })) {
  const tcp::endpoint endpoint(asio::ip::make_address(_address), _port);
  m_acceptor.open(endpoint.protocol());
  m_acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_acceptor.bind(endpoint);
  m_acceptor.listen();
  // Read back from the acceptor, so port 0 reports the port the system chose.
  m_port = m_acceptor.local_endpoint().port();
  accept();
  m_logger->info("context API on http://%1%:%2%, unavailable (503) for the first %3% ms") % _address % m_port %
      _unavailable.count();
}

// Closing the acceptor ends a pending accept with operation_aborted; m_answerer goes with the
// server, so sessions' lock() then fails.
context_api_server_impl::~context_api_server_impl() {
  boost::system::error_code ignored;
  m_acceptor.close(ignored);
}

void context_api_server_impl::accept() {
  m_acceptor.async_accept([this, alive = std::weak_ptr<answerer>(m_answerer)](const boost::system::error_code& _error,
                                                                              tcp::socket _socket) {
    // `this` is used only after this check, since the handler can run after the server is gone.
    if (alive.expired() || _error == asio::error::operation_aborted) {
      return;
    }
    // A failed accept skips that connection but still queues the next accept.
    if (!_error) {
      std::make_shared<session>(std::move(_socket), alive)->read();
    }
    accept();
  });
}

context_api_server_impl::answer context_api_server_impl::answer_request(const std::string& _method,
                                                                        const std::string& _target) {
  ++m_counters.context_requests;
  // Matching ignores the query: "/x?a=1" is matched as "/x", and a target without '?' is kept
  // whole.
  const std::string path = _target.substr(0, _target.find('?'));
  // context_requests counts every request, refused ones included; context_unavailable counts only
  // the early 503s.
  if (m_timers.current_time_point() < m_available_from) {
    ++m_counters.context_unavailable;
    m_logger->info("%1% %2%: 503, still starting") % _method % _target;
    return {503, "service unavailable"};
  }
  if (_method != "GET") {
    m_logger->info("%1% %2%: 405") % _method % _target;
    return {405, "only GET is served"};
  }
  Json::Value body;
  const char* key = nullptr;
  if (path == sublocations_path) {
    body = m_world.sublocations_answer();
    key = "sublocations";
  } else if (path == zan_anchors_path) {
    body = m_world.zan_anchors_answer();
    key = "zan_anchors";
  } else if (path == network_settings_path) {
    body = m_world.network_settings_answer(m_timers.current_timestamp());
    key = "network_settings";
  } else {
    m_logger->info("%1% %2%: 404") % _method % _target;
    return {404, "no such list"};
  }
  // Logs the number of elements under the list's key in the body.
  m_logger->info("%1% %2%: 200, %3% %4%") % _method % _target % body[key].size() % key;
  return {200, libs::core::json::to_string(body)};
}

}  // namespace kavo::svel::sim
