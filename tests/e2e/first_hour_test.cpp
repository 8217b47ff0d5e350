// What an operator reads in svel's log in the first hour: the milestones of a
// start, and the usual mistakes named once, with what to look at.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/svel_and_sim.h"

namespace kavo::svel::e2e {
namespace {

// Another program listening on a port, on every address.
class port_holder {
 public:
  // Not inherited: svel and svel-sim would keep the port open.
  explicit port_holder(unsigned short _port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(_port);
    m_listening = m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                  listen(m_fd, 1) == 0;
  }
  ~port_holder() { release(); }
  port_holder(const port_holder&) = delete;
  port_holder& operator=(const port_holder&) = delete;

  bool listening() const { return m_listening; }
  void release() {
    if (m_fd >= 0) {
      close(m_fd);
      m_fd = -1;
    }
  }

 private:
  int m_fd;
  bool m_listening = false;
};

class first_hour_test : public svel_and_sim {};

TEST_F(first_hour_test, a_start_logs_its_listeners_and_what_the_context_gave_in_order) {
  const unsigned short metrics_port = libs::core::testing::refused_port();
  m_svel_config_members = R"("metrics": {"port": )" + std::to_string(metrics_port) + "}";
  start_sim(scenario_json(ten_anchors()));
  start_svel();
  wait_until_serving();

  // The version and configuration file come before the debug endpoint is
  // connected: the system log has them (the process tests).
  const std::vector<std::string> milestones = {
      "Metrics listening on 127.0.0.1:" + std::to_string(metrics_port),
      "Context loaded from " + m_context_api + ": projects 1, areas 1, anchors 10",
      "REST API listening on 0.0.0.0:" + std::to_string(m_rest_port),
  };
  std::size_t previous = 0;
  for (const auto& milestone : milestones) {
    ASSERT_TRUE(wait_for_line(milestone, 5s)) << milestone << "\n" << logs();
    const auto at = index_of_line(milestone);
    EXPECT_GE(at, previous) << milestone << " came before an earlier milestone\n" << logs();
    previous = at;
  }
  stop_both();
}

TEST_F(first_hour_test, a_taken_rest_port_is_named_once_per_episode_and_the_api_opens_once_it_is_free) {
  port_holder holder(m_rest_port);
  ASSERT_TRUE(holder.listening());
  start_sim(scenario_json(ten_anchors()));
  start_svel();

  const std::string unavailable = "REST port " + std::to_string(m_rest_port) +
                                  " unavailable: Address already in use; trying again every second";
  ASSERT_TRUE(wait_for_line(unavailable)) << logs();
  // The start goes on trying (the generic lines of each try stay); the port is named once.
  const auto tries = [&] { return count_lines("Address already in use"); };
  ASSERT_TRUE(wait_for([&] { return tries() >= 4; }, 10s)) << logs();
  EXPECT_EQ(count_lines(unavailable), 1u) << logs();

  holder.release();
  ASSERT_TRUE(wait_for_line("REST API listening on 0.0.0.0:" + std::to_string(m_rest_port), 10s)) << logs();
  wait_until_serving();
  EXPECT_EQ(count_lines(unavailable), 1u) << logs();
  stop_both();
}

// /proc/stat as the throttling reads it: the total and idle ticks of all CPUs.
std::string stat_text(unsigned long _busy, unsigned long _idle) {
  return "cpu  " + std::to_string(_busy) + " 0 0 " + std::to_string(_idle) + " 0 0 0 0\n";
}

TEST_F(first_hour_test, throttling_is_logged_when_it_starts_with_the_load_and_thresholds_and_when_it_ends) {
  const std::string stat_file = m_directory.file("stat");
  libs::core::testing::write_file(stat_file, stat_text(1000, 1000));
  m_svel_config_changes = {
      {R"("cpu_throttling": {"enabled": false, "upper_threshold": 90, "lower_threshold": 80})",
       R"("cpu_throttling": {"enabled": true, "upper_threshold": 90, "lower_threshold": 80})"},
      {R"("debug": {"logger_debug": true})", R"("debug": {"logger_debug": true, "proc_stat_file": ")" + stat_file + "\"}"},
  };
  start_sim(scenario_json(ten_anchors()));
  start_svel();
  wait_until_serving();

  // A host busy with something else: every tick busy since the first sample.
  libs::core::testing::write_file(stat_file, stat_text(2000, 1000));
  const std::string on =
      "CPU throttling on: the host's CPU load 100% is above 90%; REST requests get 429 until it falls below 80%";
  ASSERT_TRUE(wait_for_line(on, 15s)) << logs();
  const auto throttled = get("/api/svel/state");
  ASSERT_TRUE(throttled);
  EXPECT_EQ(throttled->status, 429);

  libs::core::testing::write_file(stat_file, stat_text(2000, 2000));
  ASSERT_TRUE(wait_for_line("CPU throttling off: the host's CPU load 0% is below 80%", 15s)) << logs();
  wait_until_serving();
  EXPECT_EQ(count_lines("CPU throttling on"), 1u) << logs();
  stop_both();
}

}  // namespace
}  // namespace kavo::svel::e2e
