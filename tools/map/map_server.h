#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "live_projects.h"

namespace kavo::svel::map {

// svel-map --serve over HTTP:
//   GET /                                 the projects with svel's measurement
//                                         state of each (HTML, reloads itself)
//   GET /projects/<uid>                   the project's live page
//   GET /projects/<uid>/data              page_data() of the project (JSON)
//   GET /projects/<uid>/history?anchor=U  history_data() of anchor U (JSON)
// A project not served or another target is answered 404, a request svel
// (or its database) does not answer 502 with the error.
class map_server {
 public:
  using ptr = std::unique_ptr<map_server>;
  virtual ~map_server() = default;
  // Where it listens.
  virtual boost::asio::ip::tcp::endpoint endpoint() const = 0;
  // Answers requests until SIGTERM or SIGINT arrives.
  virtual void run() = 0;
};

// One thread: connections are read and written asynchronously, each within
// a time limit, and each request is answered at once, the loop waiting for
// svel meanwhile.
class map_server_impl : public map_server {
 public:
  // Listens, and catches the stop signals, at once; throws
  // std::runtime_error naming the address and the reason it cannot listen.
  map_server_impl(const boost::asio::ip::tcp::endpoint& _endpoint, live_projects& _projects, int _refresh_seconds);
  boost::asio::ip::tcp::endpoint endpoint() const override;
  void run() override;

 private:
  void accept();

  // Declared first, so destroyed last: the connections its pending
  // operations own go with it, never to run again.
  boost::asio::io_context m_context;
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::signal_set m_signals;
  // Holds the next accept back after a failed one (out of descriptors).
  boost::asio::steady_timer m_accept_pause;
  live_projects& m_projects;
  int m_refresh_seconds;
};

}  // namespace kavo::svel::map
