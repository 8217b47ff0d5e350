#pragma once

#include <string>
#include <vector>

#include "context_api_server.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "event_player.h"
#include "gateway.h"
#include "notification_publisher.h"
#include "options.h"
#include "radio_model.h"
#include "scenario.h"
#include "summary.h"
#include "world.h"

namespace kavo::svel::sim {

// The scenario with the command line's overrides applied (and its site
// generated when asked); throws scenario_error.
scenario load_scenario(const options& _options, std::vector<std::string>& _dropped_events);

// Everything the simulator plays, wired on one events loop: built in the
// order context API, publisher, gateway, events; destroyed in reverse.
class simulator {
 public:
  simulator(libs::core::events_loop& _loop, const scenario& _scenario, const options& _options,
            const libs::core::component_logger& _logger);

  const counters& get_counters() const { return m_counters; }
  unsigned short context_port() const { return m_context_api->port(); }
  const world& get_world() const { return m_world; }

 private:
  counters m_counters;
  world m_world;
  radio_model m_radio;
  context_api_server::ptr m_context_api;
  notification_publisher::ptr m_publisher;
  gateway::ptr m_gateway;
  event_player::ptr m_events;
};

}  // namespace kavo::svel::sim
