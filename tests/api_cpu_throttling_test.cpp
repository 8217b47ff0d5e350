/*
 * Checks cpu_throttling_impl against a temporary statistics file in the kernel's format, driven by
 * a fake timers manager. The fixture keeps cumulative busy and idle counters and rewrites the file
 * after each change. Advancing fake time by 5 s makes the object read the file again and derive
 * utilization from the growth since its last good sample. Refusing starts above 80 and ends below
 * 50, both compared strictly.
 */
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_server/cpu_throttling_impl.h"
#include "core/exception.h"
#include "fake_timers_manager.h"
#include "temp_directory.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
using libs::core::testing::write_file;

// A statistics file as the kernel writes it: the summary line with ten
// columns (the last two, guest times, already counted in user and nice),
// then per-processor lines.
std::string stat_text(std::uint64_t _busy, std::uint64_t _idle) {
  // Busy time is split between user and system, idle time between iowait and idle. From the
  // fixture's start of 5000 and 20000, this writes user 2500, system 2500, idle 13334 and iowait
  // 6666.
  const std::uint64_t user = _busy / 2, system = _busy - _busy / 2;
  const std::uint64_t iowait = _idle / 3, idle = _idle - _idle / 3;
  return "cpu  " + std::to_string(user) + " 0 " + std::to_string(system) + " " + std::to_string(idle) + " " +
         std::to_string(iowait) + " 0 0 0 7777 0\n" + "cpu0 1 2 3 4 5 6 7 8 0 0\nintr 12345\n";
}

class cpu_throttling_test : public ::testing::Test {
 protected:
  // Cumulative counters, as the kernel keeps them.
  void sample(std::uint64_t _busy_delta, std::uint64_t _idle_delta) {
    m_busy += _busy_delta;
    m_idle += _idle_delta;
    write_file(m_file, stat_text(m_busy, m_idle));
  }

  libs::core::testing::temp_directory m_directory;
  std::string m_file = m_directory.file("stat");
  libs::core::testing::fake_timers_manager m_timers;
  std::uint64_t m_busy = 5000;
  std::uint64_t m_idle = 20000;
};

TEST_F(cpu_throttling_test, starts_strictly_above_the_upper_threshold_and_ends_strictly_below_the_lower_one) {
  sample(0, 0);
  cpu_throttling_impl throttling(m_timers, true, 80, 50, m_file);
  // 25000 is 2500 + 2500 + 13334 + 6666. Iowait counts as idle time, and the guest column of 7777
  // is left out of the total.
  EXPECT_EQ(throttling.get_stat().m_total_time, 25000u);
  EXPECT_EQ(throttling.get_stat().m_idle_time, 20000u);

  struct tick {
    std::uint64_t busy, idle;
    int utilization;
    bool allowed;
  };
  // Utilization is the busy share of the interval, truncated: 850 of 1000 gives 85, and 2 of 3
  // gives 66. An interval with no ticks keeps the previous value.
  const std::vector<tick> ticks = {
      {850, 150, 85, false},  // above 80: starts
      {600, 400, 60, false},  // between: stays
      {50, 50, 50, false},    // equal to the lower one: stays
      {490, 510, 49, true},   // below 50: ends
      {800, 200, 80, true},   // equal to the upper one: does not start
      {0, 0, 80, true},       // no time passed: nothing changes
      {2, 1, 66, true},       // rounded down
      {81, 19, 81, false},    // above again
      {0, 0, 81, false},
  };
  for (std::size_t k = 0; k < ticks.size(); ++k) {
    SCOPED_TRACE("tick " + std::to_string(k + 1));
    sample(ticks[k].busy, ticks[k].idle);
    m_timers.advance(4999ms);
    m_timers.advance(1ms);
    EXPECT_EQ(throttling.get_current_utilization(), ticks[k].utilization);
    EXPECT_EQ(throttling.request_allowed(), ticks[k].allowed);
  }
}

TEST_F(cpu_throttling_test, disabled_never_reads_the_file_and_always_allows) {
  cpu_throttling_impl throttling(m_timers, false, 80, 50, m_directory.file("no such file"));
  // No timer is set, so the missing file is never opened.
  EXPECT_EQ(m_timers.waiting_timers(), 0u);
  m_timers.advance(1h);
  EXPECT_TRUE(throttling.request_allowed());
}

TEST_F(cpu_throttling_test, unreadable_statistics_fail_the_construction) {
  struct case_t {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::vector<case_t> cases = {
      {"seven numbers", "cpu  1 2 3 4 5 6 7\n", "check failed: ok"},
      {"a word among the numbers", "cpu  1 2 3 x 5 6 7 8\n", "check failed: ok"},
      {"no summary line", "cpu0 1 2 3 4 5 6 7 8\n", "no \"cpu \" line in " + m_file},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    write_file(m_file, entry.content);
    try {
      cpu_throttling_impl throttling(m_timers, true, 80, 50, m_file);
      ADD_FAILURE() << "constructed";
    } catch (const libs::core::exception& _error) {
      EXPECT_EQ(_error.get_string_error(), entry.error);
    }
  }
  // A summary line with no numbers ends in std::out_of_range rather than the failed check, and a
  // missing file ends in the library's exception.
  write_file(m_file, "cpu \n");
  EXPECT_THROW(cpu_throttling_impl(m_timers, true, 80, 50, m_file), std::out_of_range);
  EXPECT_THROW(cpu_throttling_impl(m_timers, true, 80, 50, m_directory.file("missing")), libs::core::exception);
}

TEST_F(cpu_throttling_test, a_failed_sample_leaves_the_state_and_the_previous_sample_as_they_were) {
  sample(0, 0);
  cpu_throttling_impl throttling(m_timers, true, 80, 50, m_file);
  sample(900, 100);
  m_timers.advance(5s);
  ASSERT_FALSE(throttling.request_allowed());

  // Three numbers fail the check inside the timer callback. The exception leaves through advance,
  // and utilization stays at 90, from 900 busy of 1000.
  write_file(m_file, "cpu  1 2 3\n");
  EXPECT_THROW(m_timers.advance(5s), libs::core::check_failed_exception);
  EXPECT_FALSE(throttling.request_allowed());
  EXPECT_EQ(throttling.get_current_utilization(), 90);

  // Measured against the last good sample.
  sample(100, 900);
  // The interval runs from the last good counters: busy 100 of 1000 gives 10, which is below 50,
  // so refusing ends.
  m_timers.advance(5s);
  EXPECT_EQ(throttling.get_current_utilization(), 10);
  EXPECT_TRUE(throttling.request_allowed());
}

}  // namespace
}  // namespace kavo::svel
