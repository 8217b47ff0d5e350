/*
 * Builds and wires the service's components. The constructor makes at once what needs no network:
 * streams, socket, database, storage, the optional token verifier and the optional metrics server.
 * Each risky step goes through the start-up report, which hands back what its lambda made. A
 * one-second periodic timer then runs `initialize`, which builds the components that need the
 * context API in dependency order, skipping those already made. It stops itself and reports
 * readiness once the last one exists. `wait_telling_the_watchdog` is handed to the context
 * updater, so that its blocking waits keep the service manager told that the process is alive.
 */
#include "application.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/range/distance.hpp>

#include "api_server/api_server_impl.h"
#include "api_server/cpu_throttling_impl.h"
#include "api_server/kept_answers_impl.h"
#include "api_server/metered_handler.h"
#include "api_server/token_verifier_impl.h"
#include "internal_storage/internal_storage_impl.h"
#include "network_settings_impl.h"
#include "network_watch_impl.h"
#include "zan_messenger_impl.h"

namespace kavo::svel {

namespace {
// The interval at which `initialize` is retried until every component exists.
constexpr std::chrono::seconds initialization_period{1};

// POST is barred from the HTTP client unless the debug setting allows changing the server's state.
// The list goes to `create_http_client` below.
std::vector<libs::core::http::method> disabled_methods(const config& _config) {
  if (_config.debug.modify_server_state) {
    return {};
  }
  return {libs::core::http::method::post};
}
}  // namespace

application::application(libs::core::core& _core, libs::core::events_loop& _events_loop, const config& _config,
                         libs::core::logger& _logger, service_manager& _service_manager, start_up_report& _report)
    : m_core(_core),
      m_events_loop(_events_loop),
      m_timers_manager(_events_loop.get_timers()),
      m_config(_config),
      m_logger(_logger),
      m_service_manager(_service_manager),
      m_system_notifications_stream(
          _report.setting("system.system_notifications_endpoint", _config.system.system_notifications_endpoint, [&] {
            // The lambdas run inside the report, so a failure there is reported under the
            // setting's name and value.
            return _events_loop.create_zmq_message_stream(_config.system.system_notifications_endpoint);
          })),
      m_binary_output_socket(
          _report.setting("system.binary_output_endpoint", _config.system.binary_output_endpoint, [&] {
            return _events_loop.get_zmq().connect(libs::core::zmq::socket::type::push,
                                                  _config.system.binary_output_endpoint);
          })),
      m_database(_report.file("database file", _config.system.sqlite_db_file, start_up_report::file_use::write, [&] {
        return SQLite::Database(_config.system.sqlite_db_file, internal_storage_impl::connection_flags);
      })) {
  const auto guard = m_logger.enter_function(CORE_LOCATION);
  // Built before the messenger, which takes it by reference, along with the stream and socket made
  // above.
  m_network_watch = std::make_unique<network_watch_impl>(
      m_timers_manager, m_logger, m_config.silent_network_timeout,
      network_watch_impl::endpoints{m_config.system.system_notifications_endpoint,
                                    m_config.system.binary_output_endpoint});
  m_zan_messenger = std::make_unique<zan_messenger_impl>(*m_system_notifications_stream, *m_binary_output_socket,
                                                         m_logger, m_metrics, *m_network_watch);
  // `disabled_methods` decides here which requests the client may make to the context API.
  m_http_client = m_events_loop.create_http_client(m_config.system.rest_api_server.url,
                                                   std::chrono::seconds(m_config.system.rest_api_server.timeout),
                                                   disabled_methods(m_config), 1);
  m_internal_storage = std::make_unique<internal_storage_impl>(m_database, m_logger, m_metrics);
  // Kept answers are stored through the internal storage, which must therefore exist first.
  m_kept_answers = std::make_unique<kept_answers_impl>(*m_internal_storage, m_logger);
  // Both fail the start at once; the REST port itself waits for the context API.
  _report.setting("api_service.address", m_config.api_service.address,
                  [&] { api_server_impl::check_address(m_config.api_service.address); });
  // Built here rather than in `initialize`, so a bad key file fails the start at once instead of
  // at each retry.
  if (const auto& verification = m_config.api_service.token_verification) {
    m_token_verifier = _report.setting("api_service.token_verification.key_file", verification->key_file, [&] {
      return std::make_unique<token_verifier_impl>(verification->algorithm, verification->key, verification->leeway);
    });
    m_logger.info("REST tokens must be signed: %1% with the key of %2%, leeway %3% s") %
        name_of(verification->algorithm) % verification->key_file % verification->leeway.count();
  }
  if (m_config.metrics) {
    m_metrics_page =
        std::make_unique<metrics_page>(m_metrics, *m_internal_storage, *m_kept_answers, m_network_settings);
    // The configured port is taken modulo 65536.
    const auto port = static_cast<std::uint16_t>(m_config.metrics->port);
    auto server = _report.setting("metrics", m_config.metrics->address + ":" + std::to_string(port), [&] {
      return std::make_unique<api_server_impl>(m_events_loop, *m_internal_storage, m_logger, m_config.metrics->address,
                                               port);
    });
    m_logger.info("Metrics listening on %1%:%2%") % m_config.metrics->address % server->get_port();
    // The handler holds a raw pointer to the page. `m_metrics_server` is declared after
    // `m_metrics_page`, so the server is destroyed first and the pointer never outlives the page.
    server->do_on_request(
        [page = m_metrics_page.get()](const http_request& _request) { return page->handle_request(_request); });
    m_metrics_server = std::move(server);
  }
  m_context = std::make_unique<context::writable_context>();
  m_watchdog = std::make_unique<watchdog>(m_timers_manager, m_service_manager);
  // Captures `this`. The timer is a field, so it goes with the application.
  m_initialization_timer = m_timers_manager.create_periodic_timer(
      initialization_period, "initialization", [this](libs::core::timer::time_point) { initialize(); });
}

// A component that throws stays unbuilt, and so do those after it: the next
// tick starts again from the first one missing.
void application::initialize() {
  m_logger.debug("initializing...");
  const auto& settings = m_config.global_settings;
  // The steps that wait for the context API hold the loop, and its watchdog
  // timer with it: each says it is alive before it waits.
  if (!m_context_updater) {
    // Status and `alive` come before the constructor, which may block for a long time on the
    // context API.
    m_service_manager.status("waiting for the context API (retrying every 5 s)");
    m_service_manager.alive();
    m_context_updater = std::make_unique<context_updater>(
        *m_context, *m_http_client, *m_system_notifications_stream, m_events_loop, m_logger,
        [this](std::chrono::milliseconds _duration) { wait_telling_the_watchdog(_duration); }, m_metrics);
  }
  if (!m_network_settings) {
    m_service_manager.status("loading the network settings");
    m_service_manager.alive();
    m_network_settings = std::make_unique<network_settings_impl>(*m_system_notifications_stream, *m_http_client,
                                                                 m_timers_manager, m_logger, m_metrics);
  }
  // Needs the context filled by the updater above. The log line reports the counts loaded.
  if (!m_internal_storage_updater) {
    m_internal_storage_updater =
        std::make_unique<internal_storage_updater>(*m_context, *m_internal_storage, m_logger, settings);
    m_logger.info("Context loaded from %1%: projects %2%, areas %3%, anchors %4%") %
        m_config.system.rest_api_server.url % m_internal_storage->get_projects().size() %
        boost::distance(m_context->get_sublocations().get_range()) %
        boost::distance(m_context->get_zan_anchors().get_range());
  }
  // Needs the network settings made above and the messenger made in the constructor.
  if (!m_collector) {
    m_collector = std::make_unique<collector>(*m_internal_storage, *m_zan_messenger, m_timers_manager, m_logger,
                                              settings, *m_network_settings, m_metrics);
  }
  if (!m_api_server) {
    m_service_manager.status("opening the REST port");
    open_rest_port();
  }
  // `service` below takes the throttler by reference, so it has to exist by then.
  if (!m_cpu_throttling) {
    const auto& throttling = m_config.api_service.cpu_throttling;
    auto throttler = std::make_unique<cpu_throttling_impl>(m_events_loop.get_timers(), throttling.enabled,
                                                           throttling.upper_threshold, throttling.lower_threshold,
                                                           m_config.debug.proc_stat_file);
    // The load is the whole host's, not svel's own: a busy neighbour throttles it too.
    throttler->do_on_change([this, &throttling](bool _throttling, int _utilization) {
      if (_throttling) {
        m_logger.info(
            "CPU throttling on: the host's CPU load %1%%% is above %2%%%; REST requests get 429 until it falls "
            "below %3%%%") %
            _utilization % throttling.upper_threshold % throttling.lower_threshold;
      } else {
        m_logger.info("CPU throttling off: the host's CPU load %1%%% is below %2%%%") % _utilization %
            throttling.lower_threshold;
      }
    });
    m_cpu_throttling = std::move(throttler);
  }
  if (!m_service) {
    // The token verifier is passed as an optional reference. With none configured, the service
    // gets `boost::none`.
    m_service = std::make_unique<service>(
        *m_internal_storage, *m_cpu_throttling, *m_api_server, *m_kept_answers, m_logger, settings,
        m_config.api_service.authorization,
        m_token_verifier ? boost::optional<const token_verifier&>(*m_token_verifier) : boost::none);
    // In place of the service's own registration: the same handler, counted and timed.
    m_api_server->do_on_request(metered(
        [api = m_service.get()](const http_request& _request) { return api->handle_request(_request); }, m_metrics));
  }
  // Reached only when every step above succeeded. After this, `initialize` does not run again.
  m_initialization_timer->stop();
  m_service_manager.status("serving");
  m_service_manager.ready();
}

// `initialize` calls this while `m_api_server` is still missing. On success it sets the server,
// and on failure it throws.
void application::open_rest_port() {
  // The configured port is taken modulo 65536.
  const auto port = static_cast<std::uint16_t>(m_config.api_service.port);
  std::unique_ptr<api_server_impl> server;
  // Only the construction is guarded. The exception is logged at most once, then rethrown, so
  // `initialize` stops at this step and the next tick tries again.
  try {
    server = std::make_unique<api_server_impl>(m_events_loop, *m_internal_storage, m_logger,
                                               m_config.api_service.address, port);
  } catch (const std::exception& error) {
    // The start tries again every second: said once, not at every try.
    if (!m_rest_port_unavailable) {
      m_logger.warning("REST port %1% unavailable: %2%; trying again every second") % port %
          start_up_report::reason(error);
      m_rest_port_unavailable = true;
    }
    throw;
  }
  m_logger.info("REST API listening on %1%:%2%") % m_config.api_service.address % server->get_port();
  m_api_server = std::move(server);
}

// Sleeps in steps no longer than the service manager's alive interval, telling it after each step.
// For 12000 ms with a 5 s interval: 5000, 5000, then 2000 ms, with three `alive` calls. Without an
// interval, it sleeps once for the whole duration.
void application::wait_telling_the_watchdog(std::chrono::milliseconds _duration) {
  const auto interval = m_service_manager.alive_interval();
  // A stop signal ends the wait: the start gives up at its next try.
  while (_duration.count() > 0 && !m_events_loop.is_stopped()) {
    const auto step =
        interval ? std::min(_duration, std::chrono::duration_cast<std::chrono::milliseconds>(*interval)) : _duration;
    std::this_thread::sleep_for(step);
    _duration -= step;
    m_service_manager.alive();
  }
}

// Defined here, where the components' full types are known to their owning pointers.
application::~application() = default;

}  // namespace kavo::svel
