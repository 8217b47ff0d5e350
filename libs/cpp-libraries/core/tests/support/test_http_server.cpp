#include "test_http_server.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kavo::libs::core::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lowers a copy in place; casting through unsigned char keeps std::tolower defined for bytes above
// 127.
std::string to_lower(std::string _text) {
  std::transform(_text.begin(), _text.end(), _text.begin(),
                 [](unsigned char _character) { return static_cast<char>(std::tolower(_character)); });
  return _text;
}

}  // namespace

// Stored keys were lowered by on_request, so lowering the query makes the match ignore case; with
// repeated names the first one wins.
boost::optional<std::string> test_http_server::request::header(const std::string& _name) const {
  const auto name = to_lower(_name);
  for (const auto& [key, value] : headers) {
    if (key == name) {
      return value;
    }
  }
  return boost::none;
}

// One connection: requests are read and answered one after another for as
// long as the client keeps the connection.
class test_http_server::session : public std::enable_shared_from_this<session> {
 public:
  session(test_http_server& _server, tcp::socket _socket)
      : m_server(_server), m_socket(std::move(_socket)), m_delay_timer(m_socket.get_executor()) {}

  // The previous message is cleared before reading into it, but m_buffer is kept because it may
  // already hold bytes of the next request. Each handler holds a shared_ptr to the session, which
  // is all that keeps it alive; on a read error, such as the client closing, nothing new is
  // started and the session goes away.
  void read() {
    m_request = {};
    http::async_read(m_socket, m_buffer, m_request,
                     [self = shared_from_this()](const boost::system::error_code& _error, std::size_t) {
                       if (!_error) {
                         self->on_request();
                       }
                     });
  }

 private:
  void on_request() {
    request recorded;
    recorded.method = std::string(m_request.method_string());
    recorded.target = std::string(m_request.target());
    for (const auto& field : m_request) {
      recorded.headers.emplace_back(to_lower(std::string(field.name_string())), std::string(field.value()));
    }
    recorded.body = m_request.body();
    const auto answer = m_server.answer_for(recorded.target);
    // Recorded before the delay, so a test can see a request that is still being answered.
    m_server.record(std::move(recorded));

    m_response = {};
    // The reply takes the client's HTTP version and keep-alive choice; prepare_payload then sets
    // Content-Length from the body.
    m_response.version(m_request.version());
    m_response.result(static_cast<unsigned>(answer.status));
    m_response.keep_alive(m_request.keep_alive());
    if (!answer.location.empty()) {
      m_response.set(http::field::location, answer.location);
    }
    m_response.body() = answer.body;
    m_response.prepare_payload();

    // A positive delay defers the write to the timer; a wait that ends with an error sends nothing
    // and drops the session.
    if (answer.delay.count() > 0) {
      m_delay_timer.expires_after(answer.delay);
      m_delay_timer.async_wait([self = shared_from_this()](const boost::system::error_code& _error) {
        if (!_error) {
          self->write();
        }
      });
    } else {
      write();
    }
  }

  void write() {
    http::async_write(m_socket, m_response,
                      [self = shared_from_this()](const boost::system::error_code& _error, std::size_t) {
                        if (_error) {
                          return;
                        }
                        // need_eof is true when the reply does not keep the connection alive: the
                        // send side is shut down and no further read starts.
                        if (self->m_response.need_eof()) {
                          boost::system::error_code ignored;
                          self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  test_http_server& m_server;
  tcp::socket m_socket;
  asio::steady_timer m_delay_timer;
  boost::beast::flat_buffer m_buffer;
  http::request<http::string_body> m_request;
  http::response<http::string_body> m_response;
};

// Port 0 lets the system choose a free port, read back into m_port. The accept is queued before
// the thread starts, so run() has work and does not return at once.
test_http_server::test_http_server() : m_acceptor(m_io_context) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  m_acceptor.open(endpoint.protocol());
  m_acceptor.set_option(tcp::acceptor::reuse_address(true));
  m_acceptor.bind(endpoint);
  m_acceptor.listen();
  m_port = m_acceptor.local_endpoint().port();
  accept();
  m_thread = std::thread([this] { m_io_context.run(); });
}

test_http_server::~test_http_server() {
  // Sessions still pending are destroyed with the context, closing their connections.
  m_io_context.stop();
  m_thread.join();
}

std::string test_http_server::address() const {
  return "http://127.0.0.1:" + std::to_string(m_port);
}

void test_http_server::script(const std::string& _target, response _response) {
  script(_target, std::vector<response>{std::move(_response)});
}

// Replaces any earlier script for the target, including answers not yet given; an empty vector
// leaves an empty deque, which answer_for treats as no script.
void test_http_server::script(const std::string& _target, std::vector<response> _responses) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_scripts[_target] =
      std::deque<response>(std::make_move_iterator(_responses.begin()), std::make_move_iterator(_responses.end()));
}

std::vector<test_http_server::request> test_http_server::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

std::size_t test_http_server::request_count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests.size();
}

bool test_http_server::wait_for_requests(std::size_t _count, std::chrono::milliseconds _timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate also covers requests recorded before the wait began and spurious wakeups; false
  // means the timeout passed first.
  return m_arrived.wait_for(lock, _timeout, [&] { return m_requests.size() >= _count; });
}

std::size_t test_http_server::accepted_connections() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_accepted_connections;
}

// Every completion except operation_aborted queues the next accept, so one failed accept does not
// end the server; a failed one counts no connection and makes no session.
void test_http_server::accept() {
  m_acceptor.async_accept([this](const boost::system::error_code& _error, tcp::socket _socket) {
    if (_error == asio::error::operation_aborted) {
      return;
    }
    if (!_error) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_accepted_connections;
      }
      std::make_shared<session>(*this, std::move(_socket))->read();
    }
    accept();
  });
}

void test_http_server::record(request _request) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(std::move(_request));
  }
  m_arrived.notify_all();
}

unsigned short refused_port() {
  // Bound and closed again without listening: free, and not handed out again soon.
  asio::io_context io_context;
  tcp::acceptor acceptor(io_context);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  return acceptor.local_endpoint().port();
}

// Called on the io thread. Several answers are used front to back, but the last is copied, not
// popped, so it repeats: with answers A and B, requests get A, B, B, B.
test_http_server::response test_http_server::answer_for(const std::string& _target) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_scripts.find(_target);
  if (found != m_scripts.end() && !found->second.empty()) {
    auto& answers = found->second;
    if (answers.size() == 1) {
      return answers.front();
    }
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
  response missing;
  missing.status = 404;
  missing.body = "no script for " + _target;
  return missing;
}

}  // namespace kavo::libs::core::testing
