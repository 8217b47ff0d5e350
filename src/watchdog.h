#pragma once

#include <memory>

#include "core/periodic_timer.h"
#include "core/timers_manager.h"
#include "service_manager.h"

namespace kavo::svel {

// Tells the service manager the service is alive from a timer of the loop,
// so that a loop that sticks stops telling it. Does nothing when the
// service manager's watchdog is off.
class watchdog {
 public:
  watchdog(libs::core::timers_manager& _timers_manager, service_manager& _service_manager);

 private:
  libs::core::periodic_timer::ptr m_timer;
};

}  // namespace kavo::svel
