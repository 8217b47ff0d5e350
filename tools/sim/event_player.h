#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/timers_manager.h"
#include "notification_publisher.h"
#include "scenario.h"
#include "world.h"

namespace kavo::svel::sim {

// Plays the scenario's timed events: each changes the world at its time and
// the context publishes the change on "notify" (ZAN_ANCHOR created, updated
// or deleted; NWK_SETTINGS when a project's service mode goes on or off).
class event_player {
 public:
  using ptr = std::unique_ptr<event_player>;
  virtual ~event_player() = default;
  // Events played so far, service mode ends included.
  virtual std::size_t played() const = 0;
};

class event_player_impl : public event_player {
 public:
  // Times count from construction.
  event_player_impl(const std::vector<event>& _events, world& _world, notification_publisher& _publisher,
                    libs::core::timers_manager& _timers, const libs::core::component_logger& _logger);

  std::size_t played() const override { return m_played; }

 private:
  void play(const event& _event);
  void end_service_mode(const std::string& _project_uid, unsigned _generation);
  void publish(const event& _event, const boost::optional<Json::Value>& _notification);

  world& m_world;
  notification_publisher& m_publisher;
  libs::core::timers_manager& m_timers;
  libs::core::component_logger::ptr m_logger;
  std::vector<libs::core::timer::ptr> m_timers_pending;
  std::map<std::string, unsigned> m_service_mode_generation;  // a later start outlives an earlier end
  std::size_t m_played = 0;
};

}  // namespace kavo::svel::sim
