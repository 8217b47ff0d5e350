/*
 * Arms a periodic timer calling alive() at the service manager's interval, or none without one;
 * the timer holds the service manager by reference.
 */
#include "watchdog.h"

namespace kavo::svel {

watchdog::watchdog(libs::core::timers_manager& _timers_manager, service_manager& _service_manager) {
  if (const auto interval = _service_manager.alive_interval()) {
    m_timer = _timers_manager.create_periodic_timer(
        *interval, "watchdog", [&_service_manager](libs::core::timer::time_point) { _service_manager.alive(); });
  }
}

}  // namespace kavo::svel
