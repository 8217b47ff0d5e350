#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "api_server/api_server.h"
#include "core/logger.h"

namespace kavo::svel {

// One connection: reads a request, hands it to the handler, writes the
// answer, and reads the next one while the connection is kept alive. Owned
// only by its pending operation.
class session : public std::enable_shared_from_this<session> {
 public:
  session(const libs::core::component_logger& _logger, const boost::optional<request_handler>& _request_handler,
          boost::asio::ip::tcp::socket&& _socket);

  void run();
  // The server is going away: an answer being written is finished, then the
  // connection closes; nothing more is read and the server is not used again.
  void stop();

 private:
  void do_read();
  void on_read(boost::system::error_code _error, std::size_t _bytes);
  void send_response(http_response _response);
  void on_write(bool _keep_alive, boost::system::error_code _error, std::size_t _bytes);
  void do_close();
  void close_after_stop();
  void drop_input();

  const libs::core::component_logger& m_logger;
  const boost::optional<request_handler>& m_request_handler;
  boost::beast::tcp_stream m_stream;
  // Bytes read past one request belong to the next one.
  boost::beast::flat_buffer m_buffer;
  http_request m_req;
  bool m_writing = false;
  bool m_stopped = false;
};

}  // namespace kavo::svel
