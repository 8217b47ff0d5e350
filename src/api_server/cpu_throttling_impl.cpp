/*
 * Decides whether REST requests may run by sampling the aggregate CPU counters of a proc-stat
 * style file every five seconds. Each timer tick compares the new sample with the previous one and
 * turns the difference into a utilization percent. That percent moves a throttling flag with
 * hysteresis; request_allowed reads the flag, and a registered callback hears each change.
 */
#include "api_server/cpu_throttling_impl.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/exception.h"

namespace kavo::svel {

namespace {
constexpr std::chrono::seconds sampling_period{5};
}

cpu_throttling_impl::cpu_throttling_impl(libs::core::timers_manager& _timers_manager, bool _enabled,
                                         int _upper_threshold, int _lower_threshold, const std::string& _proc_stat_file)
    : m_upper_threshold(_upper_threshold), m_lower_threshold(_lower_threshold), m_proc_stat_file(_proc_stat_file) {
  // Disabled, no sample is taken and no timer is created, so the flag stays false and every
  // request is allowed.
  if (!_enabled) {
    return;
  }
  // Taken before the timer starts so that the first tick already has a sample to compare with.
  m_previous_measurment = get_stat();
  m_timer = _timers_manager.create_periodic_timer(
      sampling_period, "cpu_throttling_timer", [this](libs::core::timer::time_point) { on_timer(); }, CORE_LOCATION);
}

cpu_throttling_impl::stat cpu_throttling_impl::get_stat() const {
  std::ifstream file(m_proc_stat_file);
  if (!file) {
    throw libs::core::exception("cannot open " + m_proc_stat_file, CORE_LOCATION);
  }
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, 4, "cpu ") != 0) {
      continue;
    }
    // "cpu" and two blanks; a shorter line throws std::out_of_range here.
    std::istringstream numbers(line.substr(5));
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    const bool ok = static_cast<bool>(numbers >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal);
    CORE_CHECK(ok);
    // Utilization counts iowait as idle time, and the total is the sum of all eight fields.
    return stat{user + nice + system + idle + iowait + irq + softirq + steal, idle + iowait};
  }
  throw libs::core::exception("no \"cpu \" line in " + m_proc_stat_file, CORE_LOCATION);
}

void cpu_throttling_impl::on_timer() {
  const stat current = get_stat();
  const std::uint64_t total = current.m_total_time - m_previous_measurment.m_total_time;
  const std::uint64_t idle = current.m_idle_time - m_previous_measurment.m_idle_time;
  m_previous_measurment = current;
  if (total == 0) {
    return;
  }
  // For example, 500 ticks in the period with 100 of them idle give (400 * 100) / 500 = 80
  // percent, rounded down.
  m_current_utilization = static_cast<int>(((total - idle) * 100) / total);
  const bool was_triggered = m_throttling_triggered;
  // The comparisons are strict. With thresholds 80 and 60, a reading of 85 starts throttling, 70
  // keeps it, and 55 ends it. A reading of exactly 80 or 60 changes nothing.
  if (m_throttling_triggered && m_current_utilization < m_lower_threshold) {
    m_throttling_triggered = false;
  } else if (!m_throttling_triggered && m_current_utilization > m_upper_threshold) {
    m_throttling_triggered = true;
  }
  if (m_throttling_triggered != was_triggered && m_on_change) {
    m_on_change(m_throttling_triggered, m_current_utilization);
  }
}

}  // namespace kavo::svel
