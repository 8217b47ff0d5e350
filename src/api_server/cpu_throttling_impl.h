#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "api_server/cpu_throttling.h"
#include "core/periodic_timer.h"
#include "core/timers_manager.h"

namespace kavo::svel {

// Samples the kernel's CPU statistics every five seconds; throttling starts
// above the upper threshold and ends below the lower one. Disabled, it never
// reads the file and always allows.
class cpu_throttling_impl : public cpu_throttling {
 public:
  struct stat {
    std::uint64_t m_total_time = 0;  // clock ticks since boot
    std::uint64_t m_idle_time = 0;
  };

  // Enabled, takes a first sample at once and throws when it cannot.
  cpu_throttling_impl(libs::core::timers_manager& _timers_manager, bool _enabled, int _upper_threshold,
                      int _lower_threshold, const std::string& _proc_stat_file);

  bool request_allowed() const override { return !m_throttling_triggered; }
  int get_current_utilization() const override { return m_current_utilization; }

  stat get_stat() const;

  // Told when throttling starts (true) or ends, with the utilization that made it.
  using change_callback = std::function<void(bool _throttling, int _utilization)>;
  void do_on_change(change_callback _callback) { m_on_change = std::move(_callback); }

 private:
  void on_timer();

  int m_upper_threshold;
  int m_lower_threshold;
  std::string m_proc_stat_file;
  libs::core::periodic_timer::ptr m_timer;
  bool m_throttling_triggered = false;
  int m_current_utilization = 0;
  stat m_previous_measurment;
  change_callback m_on_change;
};

}  // namespace kavo::svel
