// svel and svel-sim as real processes: the simulator plays the context API,
// the notification publisher and the anchor network; the tests look through
// svel's REST API, its log and its database file.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "core/json.h"
#include "debug_receiver.h"
#include "support/api_client.h"
#include "support/child_process.h"
#include "support/table_rows.h"
#include "temp_directory.h"
#include "test_http_server.h"

namespace kavo::svel::e2e {

using namespace std::chrono_literals;
using test_doubles::child_process;
using test_doubles::describe_status;
using test_doubles::poll_until;
using test_doubles::table_rows;

inline const std::string svel_binary = SVEL_BINARY;
inline const std::string sim_binary = SVEL_SIM_BINARY;

struct http_answer {
  int status = 0;
  std::string body;
};

// One GET on a connection of its own; empty when nobody accepts it.
inline boost::optional<http_answer> http_get(unsigned short _port, const std::string& _target,
                                             const std::string& _project = "p") {
  try {
    test_doubles::raw_client client(_port);
    client.send(test_doubles::request_text("GET", _target, {{"X-User-Project", _project}}));
    const auto response = client.read_response();
    if (!response) {
      return boost::none;
    }
    return http_answer{static_cast<int>(response->result_int()), response->body()};
  } catch (const std::exception&) {
    return boost::none;
  }
}

inline Json::Value parsed(const std::string& _text) {
  const auto result = libs::core::json::try_parse(_text);
  EXPECT_TRUE(result.ok) << _text;
  return result.result;
}

// An anchor of a scenario: on a grid 5 m apart unless placed.
struct sim_anchor {
  std::string uid;
  int node_id;
  std::int64_t x, y;
  std::string extra;  // more members, e.g. R"(,"battery":true)"
};

inline std::string scenario_json(const std::vector<sim_anchor>& _anchors, const std::string& _events = "",
                                 double _unavailable_seconds = 0) {
  std::string text = R"({"seed":7,"context_unavailable_seconds":)" + std::to_string(_unavailable_seconds) +
                     R"(,"radio":{"noise_sigma_db":1,"hearing_range_m":25,"loss_share":0,"table_age_max_s":1},)"
                     R"("projects":[{"uid":"p","sublocations":[{"uid":"hall","floor_z":0}]}],"anchors":[)";
  for (std::size_t i = 0; i < _anchors.size(); ++i) {
    const auto& a = _anchors[i];
    char mac[13];
    std::snprintf(mac, sizeof(mac), "70b3d5%06x", a.node_id);
    text += std::string(i == 0 ? "" : ",") + R"({"uid":")" + a.uid + R"(","mac":")" + mac + R"(","node_id":)" +
            std::to_string(a.node_id) + R"(,"sublocation":"hall","position":{"x":)" + std::to_string(a.x) + R"(,"y":)" +
            std::to_string(a.y) + R"(,"z":2700})" + a.extra + "}";
  }
  return text + R"(],"events":[)" + _events + "]}";
}

// Ten anchors 5 m apart on a 5 x 2 grid; 12 m apart at most are paired.
inline std::vector<sim_anchor> ten_anchors() {
  std::vector<sim_anchor> anchors;
  for (int i = 0; i < 10; ++i) {
    anchors.push_back({"a" + std::to_string(i), 0x100 + i, (i % 5) * 5000, (i / 5) * 5000, ""});
  }
  return anchors;
}

// The two processes, their files in one temporary directory, and what they
// log. svel's lines come through its debug endpoint; svel-sim's output is a file.
class svel_and_sim : public ::testing::Test {
 protected:
  ~svel_and_sim() override {
    m_svel.reset();
    m_sim.reset();
  }

  // _arguments come after the endpoints and may override them.
  void start_sim(const std::string& _scenario, const std::vector<std::string>& _arguments = {}) {
    libs::core::testing::write_file(m_directory.file("scenario.json"), _scenario);
    std::vector<std::string> arguments{"--scenario",     m_directory.file("scenario.json"),
                                       "--context-port", std::to_string(m_context_port),
                                       "--publisher",    m_publisher,
                                       "--gateway",      m_gateway};
    arguments.insert(arguments.end(), _arguments.begin(), _arguments.end());
    // A simulator started again keeps the output of the earlier ones.
    m_sim_logs.push_back(
        m_directory.file(m_sim_logs.empty() ? "sim.log" : "sim-" + std::to_string(m_sim_logs.size() + 1) + ".log"));
    m_sim = std::make_unique<child_process>(sim_binary, arguments, m_sim_logs.back());
    m_sim_started = std::chrono::steady_clock::now();
  }

  // tbr 1 s and a small history, so that a few seconds show a whole cycle.
  // The port is given 65536 too high: svel takes it modulo 65536.
  // m_svel_launcher, when set, runs svel: its arguments, then svel's command line.
  // m_svel_config_members, when set, is written after the other sections;
  // m_svel_config_changes replace members of the configuration as written here.
  void start_svel(int _maximum_distance = 12, int _tbp = 2, int _det = 3600) {
    std::string config = R"({
  "system": {
    "pidfile": "@directory@/svel.pid",
    "debug_endpoint": "@debug@",
    "system_notifications_endpoint": "@publisher@",
    "binary_output_endpoint": "@gateway@",
    "rest_api_server": {"url": "@context_api@", "timeout": 5},
    "sqlite_db_file": "@database@"
  },
  "api_service": {
    "port": @port@,
    "authorization": false,
    "cpu_throttling": {"enabled": false, "upper_threshold": 90, "lower_threshold": 80}
  },
  "collection_settings": {
    "timeout_between_requests": 1,
    "timeout_between_parameter_requests": @tbp@,
    "number_of_anchors_in_request": 40,
    "data_expiration_timeout": @det@,
    "history_size": 20,
    "maximum_distance": @maximum_distance@
  },
  "debug": {"logger_debug": true}@members@
})";
    for (const auto& [member, replacement] : m_svel_config_changes) {
      const auto at = config.find(member);
      EXPECT_NE(at, std::string::npos) << member;
      if (at != std::string::npos) {
        config.replace(at, member.size(), replacement);
      }
    }
    const std::pair<std::string, std::string> values[] = {
        {"@directory@", m_directory.path()},
        {"@database@", m_database_file},
        {"@debug@", m_debug.endpoint()},
        {"@publisher@", m_publisher},
        {"@gateway@", m_gateway},
        {"@context_api@", m_context_api},
        {"@port@", std::to_string(m_rest_port + 65536)},
        {"@tbp@", std::to_string(_tbp)},
        {"@det@", std::to_string(_det)},
        {"@maximum_distance@", std::to_string(_maximum_distance)},
        {"@members@", m_svel_config_members.empty() ? "" : ",\n  " + m_svel_config_members},
    };
    for (const auto& [name, value] : values) {
      for (auto at = config.find(name); at != std::string::npos; at = config.find(name)) {
        config.replace(at, name.size(), value);
      }
    }
    libs::core::testing::write_file(m_directory.file("svel.json"), config);
    std::vector<std::string> command = m_svel_launcher;
    command.insert(command.end(), {svel_binary, "-c", m_directory.file("svel.json")});
    const std::string program = command.front();
    command.erase(command.begin());
    m_svel = std::make_unique<child_process>(program, command, m_directory.file("svel.out"));
  }

  const std::string& database_file() const { return m_database_file; }
  double seconds_since_sim_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_sim_started).count();
  }

  // svel's debug lines so far, those not yet collected taken from the endpoint.
  const std::vector<std::string>& debug_lines() {
    for (auto& line : m_debug.drain()) {
      m_lines.push_back(std::move(line));
    }
    return m_lines;
  }

  // The first of svel's lines so far that contains the text; npos when none does.
  std::size_t index_of_line(const std::string& _fragment) {
    const auto& lines = debug_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(_fragment) != std::string::npos) {
        return i;
      }
    }
    return std::string::npos;
  }

  // Until a line with _text has come through the debug endpoint, which may
  // trail what svel already does (answer requests, for one).
  bool wait_for_line(const std::string& _text, std::chrono::milliseconds _timeout = std::chrono::seconds(20)) {
    return wait_for([&] { return index_of_line(_text) != std::string::npos; }, _timeout);
  }

  std::size_t count_lines(const std::string& _fragment) {
    std::size_t count = 0;
    for (const auto& line : debug_lines()) {
      count += line.find(_fragment) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  std::string logs() {
    std::string text;
    for (const auto& log : m_sim_logs) {
      text += "svel-sim output (" + log + "):\n" + libs::core::testing::read_file(log) + "\n";
    }
    text += "svel output:\n" + libs::core::testing::read_file(m_directory.file("svel.out")) + "\nsvel debug lines:\n";
    for (const auto& line : debug_lines()) {
      text += line + "\n";
    }
    return text;
  }

  boost::optional<http_answer> get(const std::string& _target) { return http_get(m_rest_port, _target); }

  boost::optional<Json::Value> state() {
    const auto answer = get("/api/svel/state");
    if (!answer || answer->status != 200) {
      return boost::none;
    }
    return parsed(answer->body);
  }

  // The REST API answers: the storage and everything else exist by then.
  void wait_until_serving() {
    ASSERT_TRUE(wait_for([&] { return state().has_value(); }, 30s)) << logs();
  }

  // A query of the database file, read by a connection of our own. Only
  // once svel serves: a reader while it sets up the file could refuse its start.
  table_rows query(const std::string& _sql) {
    try {
      SQLite::Database database(database_file(), SQLite::OPEN_READONLY);
      // svel may hold the file's locks for a moment while it commits.
      database.setBusyTimeout(2000);
      return test_doubles::query_rows(database, _sql);
    } catch (const std::exception&) {
      return {};  // not there yet
    }
  }

  // The condition's own last outcome: asking it again after it held could
  // see a passing moment (a query meeting a commit) and fail a test that passed.
  bool wait_for(const std::function<bool()>& _condition, std::chrono::milliseconds _timeout) {
    bool met = false;
    poll_until(
        [&] {
          met = _condition();
          return met || (m_svel && m_svel->exited()) || (m_sim && m_sim->exited());
        },
        _timeout);
    // A process that ended may have left the condition true as it went.
    return met || _condition();
  }

  // SIGTERM to a child: it ends with status 0.
  void terminate(child_process& _child) {
    ASSERT_TRUE(_child.signal(SIGTERM));
    const auto status = _child.wait_exit();
    ASSERT_TRUE(status) << logs();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status) << "\n" << logs();
  }

  // SIGTERM to svel: it ends with status 0 and "exit" logged.
  void stop_svel() {
    // Room for the last lines: svel drops what its debug endpoint cannot take.
    debug_lines();
    ASSERT_NO_FATAL_FAILURE(terminate(*m_svel));
    EXPECT_TRUE(poll_until(
        [&] {
          for (const auto& line : debug_lines()) {
            if (line.rfind("&svel:main ", 0) == 0 && line.size() >= 5 &&
                line.compare(line.size() - 5, 5, " exit") == 0) {
              return true;
            }
          }
          return false;
        },
        5s))
        << logs();
  }

  // SIGTERM to both; each ends with status 0, svel with "exit" logged.
  void stop_both() {
    stop_svel();
    terminate(*m_sim);
  }

  libs::core::testing::temp_directory m_directory{"svel-e2e"};
  libs::core::testing::debug_receiver m_debug;
  std::vector<std::string> m_lines;
  unsigned short m_context_port = libs::core::testing::refused_port();
  unsigned short m_rest_port = libs::core::testing::refused_port();
  std::string m_publisher = "ipc://" + m_directory.file("notifications");
  std::string m_gateway = "ipc://" + m_directory.file("gateway");
  std::string m_context_api = "http://127.0.0.1:" + std::to_string(m_context_port);
  std::string m_database_file = m_directory.file("svel.db");
  std::vector<std::string> m_svel_launcher;
  std::string m_svel_config_members;  // e.g. R"("metrics": {"port": 9464})"
  // e.g. {R"("history_size": 20,)", R"("history_size": 20, "silent_network_timeout": 3,)"}
  std::vector<std::pair<std::string, std::string>> m_svel_config_changes;
  std::vector<std::string> m_sim_logs;
  std::chrono::steady_clock::time_point m_sim_started;
  std::unique_ptr<child_process> m_sim;
  std::unique_ptr<child_process> m_svel;
};

}  // namespace kavo::svel::e2e
