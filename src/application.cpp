#include "application.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "api_server/api_server_impl.h"
#include "api_server/cpu_throttling_impl.h"
#include "api_server/kept_answers_impl.h"
#include "internal_storage/internal_storage_impl.h"
#include "network_settings_impl.h"
#include "zan_messenger_impl.h"

namespace kavo::svel {

namespace {
constexpr std::chrono::seconds initialization_period{1};

std::vector<libs::core::http::method> disabled_methods(const config& _config) {
  if (_config.debug.modify_server_state) {
    return {};
  }
  return {libs::core::http::method::post};
}
}  // namespace

application::application(libs::core::core& _core, libs::core::events_loop& _events_loop, const config& _config,
                         libs::core::logger& _logger)
    : m_core(_core),
      m_events_loop(_events_loop),
      m_timers_manager(_events_loop.get_timers()),
      m_config(_config),
      m_logger(_logger),
      m_system_notifications_stream(
          _events_loop.create_zmq_message_stream(_config.system.system_notifications_endpoint)),
      m_binary_output_socket(
          _events_loop.get_zmq().connect(libs::core::zmq::socket::type::push, _config.system.binary_output_endpoint)),
      m_database(_config.system.sqlite_db_file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
  const auto guard = m_logger.enter_function(CORE_LOCATION);
  m_zan_messenger =
      std::make_unique<zan_messenger_impl>(*m_system_notifications_stream, *m_binary_output_socket, m_logger);
  m_http_client = m_events_loop.create_http_client(m_config.system.rest_api_server.url,
                                                   std::chrono::seconds(m_config.system.rest_api_server.timeout),
                                                   disabled_methods(m_config), 1);
  m_internal_storage = std::make_unique<internal_storage_impl>(m_database, m_logger);
  m_kept_answers = std::make_unique<kept_answers_impl>(*m_internal_storage, m_logger);
  m_context = std::make_unique<context::writable_context>();
  m_initialization_timer = m_timers_manager.create_periodic_timer(
      initialization_period, "initialization", [this](libs::core::timer::time_point) { initialize(); });
}

// A component that throws stays unbuilt, and so do those after it: the next
// tick starts again from the first one missing.
void application::initialize() {
  m_logger.debug("initializing...");
  const auto& settings = m_config.global_settings;
  if (!m_context_updater) {
    m_context_updater = std::make_unique<context_updater>(*m_context, *m_http_client, *m_system_notifications_stream,
                                                          m_events_loop, m_logger);
  }
  if (!m_network_settings) {
    m_network_settings = std::make_unique<network_settings_impl>(*m_system_notifications_stream, *m_http_client,
                                                                 m_timers_manager, m_logger);
  }
  if (!m_internal_storage_updater) {
    m_internal_storage_updater =
        std::make_unique<internal_storage_updater>(*m_context, *m_internal_storage, m_logger, settings);
  }
  if (!m_collector) {
    m_collector = std::make_unique<collector>(*m_internal_storage, *m_zan_messenger, m_timers_manager, m_logger,
                                              settings, *m_network_settings);
  }
  if (!m_api_server) {
    // The configured port is taken modulo 65536.
    m_api_server = std::make_unique<api_server_impl>(m_events_loop, *m_internal_storage, m_logger,
                                                     static_cast<std::uint16_t>(m_config.api_service.port));
  }
  if (!m_cpu_throttling) {
    const auto& throttling = m_config.api_service.cpu_throttling;
    m_cpu_throttling = std::make_unique<cpu_throttling_impl>(m_events_loop.get_timers(), throttling.enabled,
                                                             throttling.upper_threshold, throttling.lower_threshold,
                                                             m_config.debug.proc_stat_file);
  }
  if (!m_service) {
    m_service = std::make_unique<service>(*m_internal_storage, *m_cpu_throttling, *m_api_server, *m_kept_answers,
                                          m_logger, settings, m_config.api_service.authorization);
  }
  m_initialization_timer->stop();
}

application::~application() = default;

}  // namespace kavo::svel
