#pragma once

#include <memory>

#include <SQLiteCpp/Database.h>

#include "api_server/api_server.h"
#include "api_server/cpu_throttling.h"
#include "api_server/kept_answers.h"
#include "api_server/metrics_page.h"
#include "api_server/service.h"
#include "api_server/token_verifier.h"
#include "collector.h"
#include "config.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "core/message_stream.h"
#include "core/periodic_timer.h"
#include "core/timers_manager.h"
#include "core/zmq/socket.h"
#include "internal_storage/context.h"
#include "internal_storage/context_updater.h"
#include "internal_storage/internal_storage.h"
#include "internal_storage/internal_storage_updater.h"
#include "metrics_impl.h"
#include "network_settings.h"
#include "network_watch.h"
#include "service_manager.h"
#include "start_up_report.h"
#include "watchdog.h"
#include "zan_messenger.h"

namespace kavo::svel {

// Owns every component of the service and wires them together. What needs
// nothing from the network is built at once; what needs the context API is
// built by a one-second "initialization" timer that retries from the first
// missing component until all exist. Fields are destroyed in reverse order,
// so every component goes before what it refers to.
class application {
 public:
  application(libs::core::core& _core, libs::core::events_loop& _events_loop, const config& _config,
              libs::core::logger& _logger, service_manager& _service_manager, start_up_report& _report);
  ~application();

  application(const application&) = delete;
  application& operator=(const application&) = delete;

 private:
  void initialize();
  // Waits while the start blocks the loop for the context API, telling the
  // watchdog meanwhile that the service still works.
  void wait_telling_the_watchdog(std::chrono::milliseconds _duration);
  // Throws while the port cannot be opened; the start tries again at its next tick.
  void open_rest_port();

  libs::core::core& m_core;
  libs::core::events_loop& m_events_loop;
  libs::core::timers_manager& m_timers_manager;
  const config& m_config;
  libs::core::logger& m_logger;
  service_manager& m_service_manager;
  metrics_impl m_metrics;
  libs::core::message_stream::ptr m_system_notifications_stream;
  libs::core::zmq::socket::ptr m_binary_output_socket;
  network_watch::ptr m_network_watch;
  zan_messenger::ptr m_zan_messenger;
  libs::core::http::client::ptr m_http_client;
  libs::core::periodic_timer::ptr m_initialization_timer;
  std::unique_ptr<watchdog> m_watchdog;
  SQLite::Database m_database;
  internal_storage::ptr m_internal_storage;
  kept_answers::ptr m_kept_answers;
  // None unless the configuration asks for signed tokens.
  token_verifier::ptr m_token_verifier;
  std::unique_ptr<context::writable_context> m_context;
  context_updater::ptr m_context_updater;
  internal_storage_updater::ptr m_internal_storage_updater;
  network_settings::ptr m_network_settings;
  collector::ptr m_collector;
  api_server::ptr m_api_server;
  cpu_throttling::ptr m_cpu_throttling;
  service::ptr m_service;
  // Made at once when configured, so that a start that keeps failing (the
  // context API answering errors, the REST port taken) can be watched between
  // its tries; they read components made later.
  std::unique_ptr<metrics_page> m_metrics_page;
  api_server::ptr m_metrics_server;
  bool m_rest_port_unavailable = false;
};

}  // namespace kavo::svel
