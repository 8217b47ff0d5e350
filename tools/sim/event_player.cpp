/*
 * Schedules every scenario event as a timer when the player is constructed, each offset from that
 * moment. When a timer fires, the event is applied to the world and whatever notification the
 * world returns is published on "notify". A service mode start also schedules its own end, and a
 * per-project generation counter lets only the end of the latest start take effect. All timers
 * stay in m_timers_pending for the player's lifetime. The played count rises for every applied
 * event, including those whose change produced no notification.
 */
#include "event_player.h"

#include <cmath>

namespace kavo::svel::sim {

namespace {

// Rounds to the nearest nanosecond rather than truncating, so 1.5 s gives 1500000000 ns and
// sub-nanosecond fractions round.
std::chrono::nanoseconds after(double _seconds) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(_seconds * 1e9)));
}

}  // namespace

event_player_impl::event_player_impl(const std::vector<event>& _events, world& _world,
                                     notification_publisher& _publisher, libs::core::timers_manager& _timers,
                                     const libs::core::component_logger& _logger)
    : m_world(_world), m_publisher(_publisher), m_timers(_timers), m_logger(_logger.component("events")) {
  // The start is read once before the loop, so every event is offset from the same instant rather
  // than from when its own timer was created.
  const auto start = m_timers.current_time_point();
  for (const auto& scheduled : _events) {
    // The event is captured by value, so the callback does not need _events to outlive the
    // constructor.
    m_timers_pending.push_back(m_timers.create_timer(
        start + std::chrono::duration_cast<libs::core::timer::time_point::duration>(after(scheduled.at)),
        "scenario event", [this, scheduled](libs::core::timer::time_point) { play(scheduled); }));
  }
}

void event_player_impl::publish(const event& _event, const boost::optional<Json::Value>& _notification) {
  // Counted before the check, so played() counts applied events, not notifications sent.
  ++m_played;
  if (!_notification) {
    m_logger->info("event at %1% s: %2% of %3% changes nothing the context shows") % _event.at %
        to_string(_event.what) % _event.target;
    return;
  }
  m_logger->info("event at %1% s: %2% of %3%, %4% %5% notified") % _event.at % to_string(_event.what) % _event.target %
      (*_notification)["object"].asString() % (*_notification)["action"].asString();
  m_publisher.publish("notify", *_notification);
}

void event_player_impl::play(const event& _event) {
  const auto now = m_timers.current_timestamp();
  switch (_event.what) {
    case event::kind::move:
      publish(_event, m_world.move(_event.target, _event.where, now));
      break;
    case event::kind::add:
      publish(_event, m_world.add(_event.target, now));
      break;
    case event::kind::remove:
      publish(_event, m_world.remove(_event.target, now));
      break;
    case event::kind::battery:
      publish(_event, m_world.set_battery(_event.target, _event.battery, now));
      break;
    case event::kind::service_mode: {
      publish(_event, m_world.start_service_mode(_event.target, _event.seconds, now));
      const std::string project = _event.target;
      // Each start bumps the project's generation and the end timer remembers it. Example: a 10 s
      // start at t=0 is generation 1 and another 10 s start at t=5 is generation 2. The end firing
      // at t=10 sees 2, not 1, and returns; the end at t=15 switches service mode off.
      const unsigned generation = ++m_service_mode_generation[project];
      m_timers_pending.push_back(m_timers.create_timer(
          after(_event.seconds), "service mode end",
          [this, project, generation](libs::core::timer::time_point) { end_service_mode(project, generation); }));
      break;
    }
  }
}

void event_player_impl::end_service_mode(const std::string& _project_uid, unsigned _generation) {
  if (m_service_mode_generation[_project_uid] != _generation) {
    return;  // switched on again meanwhile: that one ends it
  }
  const auto now = m_timers.current_timestamp();
  // A service mode end counts toward played() as an event of its own.
  ++m_played;
  m_logger->info("service mode of %1% ends, NWK_SETTINGS notified") % _project_uid;
  m_publisher.publish("notify", m_world.end_service_mode(_project_uid, now));
}

}  // namespace kavo::svel::sim
