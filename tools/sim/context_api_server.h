#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/logger.h"
#include "core/timers_manager.h"
#include "summary.h"
#include "world.h"

namespace kavo::svel::sim {

// The context API: GET of the sublocations, the ZAN anchors and the network
// settings, answered from the world; 503 to everything while it is still
// "starting" (the scenario's first seconds). HTTP/1.1 with keep-alive, on
// the loop thread.
class context_api_server {
 public:
  using ptr = std::unique_ptr<context_api_server>;

  static constexpr const char* sublocations_path = "/api/private/sublocations/";
  static constexpr const char* zan_anchors_path = "/api/private/zan_anchors/";
  static constexpr const char* network_settings_path = "/api/private/network_settings/";

  virtual ~context_api_server() = default;
  virtual unsigned short port() const = 0;
};

class context_api_server_impl : public context_api_server {
 public:
  struct answer {
    unsigned status = 200;
    std::string body;
  };
  using answerer = std::function<answer(const std::string& _method, const std::string& _target)>;

  // Listens on _address:_port (0: a free port, see port()).
  context_api_server_impl(boost::asio::io_context& _io_context, const std::string& _address, unsigned short _port,
                          world& _world, libs::core::timers_manager& _timers, std::chrono::milliseconds _unavailable,
                          const libs::core::component_logger& _logger, counters& _counters);
  ~context_api_server_impl() override;

  unsigned short port() const override { return m_port; }

 private:
  class session;

  void accept();
  answer answer_request(const std::string& _method, const std::string& _target);

  world& m_world;
  libs::core::timers_manager& m_timers;
  libs::core::timer::time_point m_available_from;
  libs::core::component_logger::ptr m_logger;
  counters& m_counters;
  boost::asio::ip::tcp::acceptor m_acceptor;
  unsigned short m_port = 0;
  // Sessions reach the server only through this; once it is gone they close.
  std::shared_ptr<answerer> m_answerer;
};

}  // namespace kavo::svel::sim
