// svel's metrics listener scraped by a real Prometheus server while svel
// measures the ten-anchor site that svel-sim plays; what Prometheus stores is
// read back through its HTTP API.
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>
#include <boost/optional.hpp>
#include <boost/optional/optional_io.hpp>

#include "e2e/svel_and_sim.h"
#include "support/promtool.h"

namespace kavo::svel::e2e {
namespace {

const std::string prometheus_binary = PROMETHEUS_BINARY;

std::string percent_encoded(const std::string& _text) {
  std::string encoded;
  for (const unsigned char c : _text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

class metrics_end_to_end_test : public svel_and_sim {
 protected:
  metrics_end_to_end_test() {
    m_svel_config_members = R"("metrics": {"port": )" + std::to_string(m_metrics_port) + R"(, "address": "127.0.0.1"})";
  }
  ~metrics_end_to_end_test() override { m_prometheus.reset(); }

  // Prometheus scraping svel every second, its data in the test's directory;
  // returns once it is ready to answer queries.
  void start_prometheus() {
    libs::core::testing::write_file(m_directory.file("prometheus.yml"),
                                    "global:\n"
                                    "  scrape_interval: 1s\n"
                                    "  scrape_timeout: 1s\n"
                                    "  evaluation_interval: 1s\n"
                                    "scrape_configs:\n"
                                    "  - job_name: svel\n"
                                    "    static_configs:\n"
                                    "      - targets: ['127.0.0.1:" +
                                        std::to_string(m_metrics_port) + "']\n");
    m_prometheus = std::make_unique<child_process>(
        prometheus_binary,
        std::vector<std::string>{"--config.file=" + m_directory.file("prometheus.yml"),
                                 "--storage.tsdb.path=" + m_directory.file("prometheus-data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(m_prometheus_port)},
        m_directory.file("prometheus.log"));
    ASSERT_TRUE(poll_until(
        [&] {
          const auto ready = http_get(m_prometheus_port, "/-/ready");
          return (ready && ready->status == 200) || m_prometheus->exited();
        },
        30s));
    ASSERT_FALSE(m_prometheus->exited()) << prometheus_log();
  }

  std::string prometheus_log() const {
    return "prometheus output:\n" + libs::core::testing::read_file(m_directory.file("prometheus.log"));
  }

  // The value of an instant query that yields one sample; none while it yields none.
  boost::optional<double> query(const std::string& _promql) {
    const auto answer = http_get(m_prometheus_port, "/api/v1/query?query=" + percent_encoded(_promql));
    if (!answer || answer->status != 200) {
      return boost::none;
    }
    const auto result = parsed(answer->body)["data"]["result"];
    if (result.size() != 1) {
      return boost::none;
    }
    return std::stod(result[0]["value"][1].asString());
  }

  // Polls the query until _holds accepts its value; the last value seen, if
  // any. Prometheus learns something new once a second: a few asks a second do.
  boost::optional<double> query_until(const std::string& _promql, const std::function<bool(double)>& _holds,
                                      std::chrono::milliseconds _timeout) {
    boost::optional<double> value;
    wait_for(
        [&] {
          value = query(_promql);
          if (value && _holds(*value)) {
            return true;
          }
          std::this_thread::sleep_for(100ms);
          return false;
        },
        _timeout);
    return value;
  }

  std::string all_logs() { return logs() + prometheus_log(); }

  unsigned short m_metrics_port = libs::core::testing::refused_port();
  unsigned short m_prometheus_port = libs::core::testing::refused_port();
  std::unique_ptr<child_process> m_prometheus;
};

TEST_F(metrics_end_to_end_test, prometheus_sees_commands_and_history_rise_and_the_project_reach_full_progress) {
  ASSERT_NO_FATAL_FAILURE(start_prometheus());
  start_sim(scenario_json(ten_anchors()));
  start_svel();

  // The listener opens at once; the first scrapes come before svel has sent anything.
  const auto always = [](double) { return true; };
  const auto commands_first = query_until("sum(svel_commands_sent_total)", always, 20s);
  const auto history_first = query_until("sum(svel_history_entries_total)", always, 20s);
  ASSERT_TRUE(commands_first && history_first) << all_logs();
  EXPECT_EQ(query("up{job=\"svel\"}"), 1.0);

  const auto progress = query_until(
      "svel_project_measurement_progress_ratio{project=\"p\"}", [](double _ratio) { return _ratio == 1; }, 40s);
  EXPECT_EQ(progress, 1.0) << all_logs();
  const auto commands = query_until(
      "sum(svel_commands_sent_total)", [&](double _count) { return _count > *commands_first; }, 10s);
  const auto history = query_until(
      "sum(svel_history_entries_total)", [&](double _count) { return _count > *history_first; }, 10s);
  ASSERT_TRUE(commands && history) << all_logs();
  EXPECT_GT(*commands, *commands_first) << all_logs();
  EXPECT_GT(*history, *history_first) << all_logs();
  // Every one of the 33 pairs within range has had an answered entry.
  EXPECT_GE(query("sum(svel_history_entries_total{answered=\"true\"})").value_or(0), 33.0) << all_logs();
  EXPECT_EQ(query("svel_project_anchors{project=\"p\"}"), 10.0);
  EXPECT_EQ(query("svel_project_pairs{project=\"p\",kind=\"permanent\"}"), 33.0);

  // What Prometheus reads, its linter finds nothing to say about.
  const auto page = http_get(m_metrics_port, "/metrics");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const auto verdict = test_doubles::check_metrics(page->body, m_directory.path());
  EXPECT_EQ(verdict.status, "exit status 0") << verdict.output;
  EXPECT_EQ(verdict.output, "") << page->body;

  stop_both();
  ASSERT_TRUE(m_prometheus->signal(SIGTERM));
  const auto status = m_prometheus->wait_exit();
  ASSERT_TRUE(status) << prometheus_log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status) << "\n" << prometheus_log();
}

}  // namespace
}  // namespace kavo::svel::e2e
