// svel given an endpoint that leads nowhere, with svel-sim as the anchor
// network: the warning that tells the operator which endpoints to check, and
// the line when the traffic is back.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/svel_and_sim.h"

namespace kavo::svel::e2e {
namespace {

using ::testing::HasSubstr;

const std::string no_report = "No report from the anchor network for 3 s while ";
const std::string reports_again = "Reports from the anchor network again after ";
const std::string queue_refuses = "The binary output queue has refused every command for 3 s (";
const std::string queue_takes = "The binary output queue takes commands again after ";
const std::string sent = "To ZAN: ";

class network_watch_end_to_end_test : public svel_and_sim {
 protected:
  network_watch_end_to_end_test() {
    m_svel_config_changes = {{R"("history_size": 20,)", R"("history_size": 20, "silent_network_timeout": 3,)"}};
  }

  // Measurements expire after 3 s: collection never runs out of commands to send.
  void start_svel_collecting() { start_svel(12, 2, 3); }

  std::string line_with(const std::string& _fragment) {
    const auto at = index_of_line(_fragment);
    return at == std::string::npos ? "" : debug_lines()[at];
  }

  // The simulator again, its sockets where svel looks for them.
  void restart_sim() {
    ASSERT_TRUE(m_sim->signal(SIGKILL));
    ASSERT_TRUE(m_sim->wait_exit());
    m_sim.reset();
    start_sim(scenario_json(ten_anchors()));
  }

  std::string elsewhere() { return "ipc://" + m_directory.file("elsewhere"); }
};

TEST_F(network_watch_end_to_end_test,
       notifications_from_nowhere_warn_once_naming_both_endpoints_and_progress_still_climbs) {
  // svel-sim publishes elsewhere: svel's commands reach it, its anchors' reports never reach svel.
  start_sim(scenario_json(ten_anchors()), {"--publisher", elsewhere()});
  start_svel_collecting();
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return count_lines(no_report) == 1; }, 30s)) << logs();
  EXPECT_THAT(line_with(no_report),
              HasSubstr(" commands went out: check system.system_notifications_endpoint '" + m_publisher +
                        "' (reports arrive there) and system.binary_output_endpoint '" + m_gateway +
                        "' (commands leave there)"))
      << logs();
  EXPECT_EQ(count_lines(queue_refuses), 0u) << logs();

  // Every request ends without an answer, and that counts as visited.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto now = state();
        return now && (*now)["measurement_progress"].asUInt() > 0;
      },
      20s))
      << logs();
  // More commands go out unanswered: still the one warning.
  const auto sent_so_far = count_lines(sent);
  ASSERT_TRUE(wait_for([&] { return count_lines(sent) >= sent_so_far + 5; }, 20s)) << logs();
  EXPECT_EQ(count_lines(no_report), 1u) << logs();

  // Reports come again: one line says so.
  restart_sim();
  ASSERT_TRUE(wait_for([&] { return count_lines(reports_again) == 1; }, 20s)) << logs();
  EXPECT_EQ(count_lines(no_report), 1u) << logs();

  stop_both();
}

TEST_F(network_watch_end_to_end_test, an_output_nobody_reads_warns_naming_it_and_commands_taken_again_end_the_episode) {
  // svel-sim reads commands elsewhere: nobody takes svel's, so nothing goes out and no report is awaited.
  start_sim(scenario_json(ten_anchors()), {"--gateway", elsewhere()});
  start_svel_collecting();
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return count_lines(queue_refuses) == 1; }, 30s)) << logs();
  EXPECT_THAT(line_with(queue_refuses), HasSubstr("): nothing reads system.binary_output_endpoint '" + m_gateway + "'"))
      << logs();
  EXPECT_EQ(count_lines(sent), 0u) << logs();
  EXPECT_EQ(count_lines(no_report), 0u) << logs();

  restart_sim();
  ASSERT_TRUE(wait_for([&] { return count_lines(queue_takes) == 1 && count_lines(sent) > 0; }, 20s)) << logs();
  EXPECT_EQ(count_lines(queue_refuses), 1u) << logs();

  stop_both();
}

}  // namespace
}  // namespace kavo::svel::e2e
