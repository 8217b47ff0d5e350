#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cerrno>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>

#include "core/events_loop.h"
#include "loop_runner.h"

namespace kavo::svel::test_doubles {

using header_list = std::vector<std::pair<std::string, std::string>>;
using client_response = boost::beast::http::response<boost::beast::http::string_body>;

// The bytes of one request, as a client would write them.
inline std::string request_text(const std::string& _method, const std::string& _target,
                                const header_list& _headers = {}, const std::string& _version = "HTTP/1.1",
                                const std::string& _body = std::string()) {
  std::string text = _method + " " + _target + " " + _version + "\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : _headers) {
    text += name + ": " + value + "\r\n";
  }
  if (!_body.empty()) {
    text += "Content-Length: " + std::to_string(_body.size()) + "\r\n";
  }
  return text + "\r\n" + _body;
}

// A blocking client connection to 127.0.0.1. Reads give up after a few
// seconds, so a server that never answers fails the test instead of hanging it.
class raw_client {
 public:
  explicit raw_client(unsigned short _port) : m_socket(m_io_context) {
    m_socket.connect({boost::asio::ip::address_v4::loopback(), _port});
    const timeval limit{10, 0};
    ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(const std::string& _bytes) { boost::asio::write(m_socket, boost::asio::buffer(_bytes)); }
  // False when the server closed the connection before taking all the bytes.
  bool try_send(const std::string& _bytes) {
    boost::system::error_code error;
    boost::asio::write(m_socket, boost::asio::buffer(_bytes), error);
    return !error;
  }

  // None when the connection ends (or errs, or stays silent) before a whole response.
  boost::optional<client_response> read_response() {
    client_response response;
    boost::system::error_code error;
    boost::beast::http::read(*this, m_buffer, response, error);
    if (error) {
      return boost::none;
    }
    return response;
  }

  // Whatever arrives until the server closes its side; empty when it sends nothing.
  std::string read_until_closed() {
    std::string bytes(static_cast<const char*>(m_buffer.data().data()), m_buffer.size());
    m_buffer.clear();
    char chunk[4096];
    for (;;) {
      boost::system::error_code error;
      const auto count = read_some(boost::asio::buffer(chunk), error);
      bytes.append(chunk, count);
      if (error) {
        m_closed_cleanly = error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
        return bytes;
      }
    }
  }
  bool closed_cleanly() const { return m_closed_cleanly; }

  // The reads of a synchronous stream, straight on the descriptor: Asio's own
  // would wait past the receive time limit.
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& _buffers, boost::system::error_code& _error) {
    const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(_buffers);
    const ssize_t count = ::recv(m_socket.native_handle(), buffer.data(), buffer.size(), 0);
    if (count < 0) {
      _error = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    _error = count == 0 ? boost::system::error_code(boost::asio::error::eof) : boost::system::error_code();
    return static_cast<std::size_t>(count);
  }
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& _buffers) {
    boost::system::error_code error;
    const auto count = read_some(_buffers, error);
    if (error) {
      throw boost::system::system_error(error);
    }
    return count;
  }

 private:
  boost::asio::io_context m_io_context;
  boost::asio::ip::tcp::socket m_socket;
  boost::beast::flat_buffer m_buffer;
  bool m_closed_cleanly = false;
};

// Runs _client on a thread of its own while this thread turns the loop that
// the server lives on. Rethrows what the client threw.
inline void while_serving(libs::core::events_loop& _loop, const std::function<void()>& _client) {
  std::atomic_bool finished{false};
  std::exception_ptr failure;
  std::thread client([&] {
    try {
      _client();
    } catch (...) {
      failure = std::current_exception();
    }
    finished = true;
  });
  libs::core::testing::run_until(_loop, [&] { return finished.load(); });
  client.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// One request on a connection of its own.
inline boost::optional<client_response> exchange(libs::core::events_loop& _loop, unsigned short _port,
                                                 const std::string& _request) {
  boost::optional<client_response> response;
  while_serving(_loop, [&] {
    raw_client client(_port);
    client.send(_request);
    response = client.read_response();
  });
  return response;
}

}  // namespace kavo::svel::test_doubles
