/*
 * Turns the options and the scenario file into a ready scenario, then builds the simulator's parts
 * on one events loop. All the parts share the same world and counters.
 */
#include "simulator.h"

#include <cmath>

namespace kavo::svel::sim {

// Overrides are applied before generation, so --seed also changes the generated layout. --anchors,
// when given, replaces the scenario's count, and a count of 0 leaves the listed anchors in place.
scenario load_scenario(const options& _options, std::vector<std::string>& _dropped_events) {
  auto loaded = read_scenario_file(_options.scenario_file);
  if (_options.seed) {
    loaded.seed = *_options.seed;
  }
  if (_options.loss_share) {
    loaded.radio.loss_share = *_options.loss_share;
  }
  if (_options.unavailable_seconds) {
    loaded.context_unavailable_seconds = *_options.unavailable_seconds;
  }
  const std::size_t generated = _options.anchors.value_or(loaded.generated_anchors);
  if (generated > 0) {
    _dropped_events = generate_anchors(loaded, generated);
  }
  return loaded;
}

// The unavailable window is rounded to whole milliseconds, so 0.5 s becomes 500 ms. The publisher
// is built before the gateway and the event player because both take a reference to it.
simulator::simulator(libs::core::events_loop& _loop, const scenario& _scenario, const options& _options,
                     const libs::core::component_logger& _logger)
    : m_world(_scenario, _loop.get_timers().current_timestamp()), m_radio(_scenario.radio, _scenario.seed) {
  auto& timers = _loop.get_timers();
  m_context_api = std::make_unique<context_api_server_impl>(
      _loop.get_io_context(), _options.context_address, _options.context_port, m_world, timers,
      std::chrono::milliseconds(std::llround(_scenario.context_unavailable_seconds * 1000)), _logger, m_counters);
  m_publisher =
      std::make_unique<notification_publisher_impl>(_loop.get_zmq(), _options.publisher_endpoint, _logger, m_counters);
  m_gateway = std::make_unique<gateway_impl>(_loop.get_zmq(), _options.gateway_endpoint, m_world, m_radio, *m_publisher,
                                             timers, _logger, m_counters);
  m_events = std::make_unique<event_player_impl>(_scenario.events, m_world, *m_publisher, timers, _logger);
}

}  // namespace kavo::svel::sim
