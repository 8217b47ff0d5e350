/*
 * Turns the messenger's three events into two episodes, each logged once when it has lasted the
 * timeout and once more when it ends. A sent command ends any run of refusals and starts or
 * extends a silence; a received report ends the silence; a refusal starts or extends a run of
 * refusals. An episode keeps state only while under way, with one timer armed at its first event,
 * so nothing runs while traffic is normal. no_network_watch, returned by none(), ignores every
 * event.
 */
#include "network_watch_impl.h"

#include <utility>

namespace kavo::svel {

namespace {

class no_network_watch : public network_watch {
 public:
  void command_sent() override {}
  void command_refused() override {}
  void report_received() override {}
};

std::string commands(std::size_t _count) {
  // Picks the noun by count: 1 gives "1 command", while 0 and 3 give "0 commands" and "3
  // commands".
  return std::to_string(_count) + (_count == 1 ? " command" : " commands");
}

}  // namespace

network_watch& network_watch::none() {
  static no_network_watch instance;
  return instance;
}

network_watch_impl::episode::episode(libs::core::timers_manager& _timers_manager, std::chrono::seconds _timeout,
                                     const char* _timer_name, on_lasted _warn, on_over _recovered)
    : m_timers_manager(_timers_manager),
      m_timeout(_timeout),
      m_timer_name(_timer_name),
      m_warn(std::move(_warn)),
      m_recovered(std::move(_recovered)) {}

void network_watch_impl::episode::shown() {
  // Only the first event of an episode records the start and arms the timer; later ones only add
  // to the count.
  if (!m_under_way) {
    m_under_way.emplace();
    auto& started = *m_under_way;
    started.start = m_timers_manager.current_time_point();
    // One timer per episode, at its start plus the timeout: exact, and
    // nothing runs while all is well.
    started.deadline = m_timers_manager.create_timer(m_timeout, m_timer_name, [this](libs::core::timer::time_point) {
      // Marks the warning so ended() knows a recovery line is owed; an episode that ends before
      // the timeout logs nothing at all.
      m_under_way->warned = true;
      m_warn(lasted(), m_under_way->events);
    });
  }
  ++m_under_way->events;
}

void network_watch_impl::episode::ended() {
  if (m_under_way && m_under_way->warned) {
    m_recovered(lasted());
  }
  // Clearing drops the start, the count and the deadline timer together, so the next event begins
  // a fresh episode.
  m_under_way.reset();
}

std::chrono::seconds network_watch_impl::episode::lasted() const {
  // Whole seconds, truncated: 89.7 s gives 89. Valid only while an episode is under way.
  return std::chrono::duration_cast<std::chrono::seconds>(m_timers_manager.current_time_point() - m_under_way->start);
}

network_watch_impl::network_watch_impl(libs::core::timers_manager& _timers_manager,
                                       const libs::core::component_logger& _logger, std::chrono::seconds _timeout,
                                       endpoints _endpoints)
    : m_logger(_logger),
      m_endpoints(std::move(_endpoints)),
      m_silence(
          _timers_manager, _timeout, "silent_anchor_network",
          [this](std::chrono::seconds _lasted, std::size_t _sent) {
            // With a 60 s timeout, commands at 0, 20 and 40 s and no report, this fires at 60 s
            // naming 60 s and 3 commands.
            m_logger.warning(
                "No report from the anchor network for %1% s while %2% went out: check "
                "system.system_notifications_endpoint '%3%' (reports arrive there) and "
                "system.binary_output_endpoint '%4%' (commands leave there)") %
                _lasted.count() % commands(_sent) % m_endpoints.system_notifications % m_endpoints.binary_output;
          },
          [this](std::chrono::seconds _lasted) {
            m_logger.info("Reports from the anchor network again after %1% s without any") % _lasted.count();
          }),
      m_refusals(
          _timers_manager, _timeout, "refusing_output_queue",
          [this](std::chrono::seconds _lasted, std::size_t _refused) {
            m_logger.warning(
                "The binary output queue has refused every command for %1% s (%2%): nothing reads "
                "system.binary_output_endpoint '%3%'") %
                _lasted.count() % commands(_refused) % m_endpoints.binary_output;
          },
          [this](std::chrono::seconds _lasted) {
            m_logger.info("The binary output queue takes commands again after %1% s of refusals") % _lasted.count();
          }) {}

void network_watch_impl::command_sent() {
  m_refusals.ended();
  m_silence.shown();
}

void network_watch_impl::command_refused() {
  m_refusals.shown();
}

void network_watch_impl::report_received() {
  m_silence.ended();
}

}  // namespace kavo::svel
