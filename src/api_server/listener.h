#pragma once

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "api_server/api_server.h"
#include "core/logger.h"

namespace kavo::svel {

class session;

// Accepts connections and starts one session for each. Owned by the server
// and by its pending accept.
class listener : public std::enable_shared_from_this<listener> {
 public:
  // Opens, binds and listens; throws the system's text of the step that fails.
  listener(const libs::core::component_logger& _logger, const boost::optional<request_handler>& _request_handler,
           boost::asio::io_context& _ioc, const boost::asio::ip::tcp::endpoint& _endpoint);

  void run();
  // Accepts nothing more; sessions already running finish the answer they
  // are writing and close.
  void stop();
  unsigned short get_port() const;

 private:
  void do_accept();
  void on_accept(boost::system::error_code _error, boost::asio::ip::tcp::socket _socket);

  const libs::core::component_logger& m_logger;
  const boost::optional<request_handler>& m_request_handler;
  boost::asio::io_context& m_ioc;
  boost::asio::ip::tcp::acceptor m_acceptor;
  // Holds the next accept back while the process is out of descriptors or memory.
  boost::asio::steady_timer m_pause_timer;
  bool m_stopped = false;
  // Those still running are stopped with the listener.
  std::vector<std::weak_ptr<session>> m_sessions;
};

}  // namespace kavo::svel
