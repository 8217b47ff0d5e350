// svel and svel-sim as real processes: the simulator plays the context API,
// the notification publisher and the anchor network; the tests look through
// svel's REST API and its database file.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "core/json.h"
#include "debug_receiver.h"
#include "support/api_client.h"
#include "support/child_process.h"
#include "support/table_rows.h"
#include "temp_directory.h"
#include "test_http_server.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
using test_doubles::child_process;
using test_doubles::describe_status;
using test_doubles::poll_until;
using test_doubles::table_rows;

const std::string svel_binary = SVEL_BINARY;
const std::string sim_binary = SVEL_SIM_BINARY;

struct http_answer {
  int status = 0;
  std::string body;
};

// One GET on a connection of its own; empty when nobody accepts it.
boost::optional<http_answer> http_get(unsigned short _port, const std::string& _target,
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

Json::Value parsed(const std::string& _text) {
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

std::string scenario_json(const std::vector<sim_anchor>& _anchors, const std::string& _events = "",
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

// The two processes, their files in one temporary directory, and what they
// log. svel's lines come through its debug endpoint; svel-sim's output is a file.
class end_to_end_test : public ::testing::Test {
 protected:
  ~end_to_end_test() override {
    m_svel.reset();
    m_sim.reset();
  }

  void start_sim(const std::string& _scenario) {
    libs::core::testing::write_file(m_directory.file("scenario.json"), _scenario);
    m_sim = std::make_unique<child_process>(
        sim_binary,
        std::vector<std::string>{"--scenario", m_directory.file("scenario.json"), "--context-port",
                                 std::to_string(m_context_port), "--publisher", m_publisher, "--gateway", m_gateway},
        m_directory.file("sim.log"));
    m_sim_started = std::chrono::steady_clock::now();
  }

  // tbr 1 s and a small history, so that a few seconds show a whole cycle.
  // The port is given 65536 too high: svel takes it modulo 65536.
  void start_svel(int _maximum_distance = 12, int _tbp = 2, int _det = 3600) {
    std::string config = R"({
  "system": {
    "pidfile": "@directory@/svel.pid",
    "debug_endpoint": "@debug@",
    "system_notifications_endpoint": "@publisher@",
    "binary_output_endpoint": "@gateway@",
    "rest_api_server": {"url": "@context_api@", "timeout": 5},
    "sqlite_db_file": "@directory@/svel.db"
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
  "debug": {"logger_debug": true}
})";
    const std::pair<std::string, std::string> values[] = {
        {"@directory@", m_directory.path()},
        {"@debug@", m_debug.endpoint()},
        {"@publisher@", m_publisher},
        {"@gateway@", m_gateway},
        {"@context_api@", m_context_api},
        {"@port@", std::to_string(m_rest_port + 65536)},
        {"@tbp@", std::to_string(_tbp)},
        {"@det@", std::to_string(_det)},
        {"@maximum_distance@", std::to_string(_maximum_distance)},
    };
    for (const auto& [name, value] : values) {
      for (auto at = config.find(name); at != std::string::npos; at = config.find(name)) {
        config.replace(at, name.size(), value);
      }
    }
    libs::core::testing::write_file(m_directory.file("svel.json"), config);
    m_svel = std::make_unique<child_process>(svel_binary, std::vector<std::string>{"-c", m_directory.file("svel.json")},
                                             m_directory.file("svel.out"));
  }

  std::string database_file() const { return m_directory.file("svel.db"); }
  double seconds_since_sim_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_sim_started).count();
  }

  std::string logs() {
    std::string text = "svel-sim output:\n" + libs::core::testing::read_file(m_directory.file("sim.log")) +
                       "\nsvel output:\n" + libs::core::testing::read_file(m_directory.file("svel.out")) +
                       "\nsvel debug lines:\n";
    for (const auto& line : m_debug.drain()) {
      m_lines.push_back(line);
    }
    for (const auto& line : m_lines) {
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
      return test_doubles::query_rows(database, _sql);
    } catch (const std::exception&) {
      return {};  // not there yet
    }
  }

  bool wait_for(const std::function<bool()>& _condition, std::chrono::milliseconds _timeout) {
    return poll_until([&] { return _condition() || (m_svel && m_svel->exited()) || (m_sim && m_sim->exited()); },
                      _timeout) &&
           _condition();
  }

  // SIGTERM to both; each ends with status 0, svel with "exit" logged.
  void stop_both() {
    ASSERT_TRUE(m_svel->signal(SIGTERM));
    ASSERT_TRUE(m_sim->signal(SIGTERM));
    for (auto* process : {m_svel.get(), m_sim.get()}) {
      const auto status = process->wait_exit();
      ASSERT_TRUE(status) << logs();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status) << "\n" << logs();
    }
    std::vector<std::string> seen;
    EXPECT_TRUE(m_debug.wait_for(
        [](const std::string& _line) {
          return _line.rfind("&svel:main ", 0) == 0 && _line.size() >= 5 &&
                 _line.compare(_line.size() - 5, 5, " exit") == 0;
        },
        seen, 5s))
        << logs();
  }

  libs::core::testing::temp_directory m_directory{"svel-e2e"};
  libs::core::testing::debug_receiver m_debug;
  std::vector<std::string> m_lines;
  unsigned short m_context_port = libs::core::testing::refused_port();
  unsigned short m_rest_port = libs::core::testing::refused_port();
  std::string m_publisher = "ipc://" + m_directory.file("notifications");
  std::string m_gateway = "ipc://" + m_directory.file("gateway");
  std::string m_context_api = "http://127.0.0.1:" + std::to_string(m_context_port);
  std::chrono::steady_clock::time_point m_sim_started;
  std::unique_ptr<child_process> m_sim;
  std::unique_ptr<child_process> m_svel;
};

// Ten anchors 5 m apart on a 5 x 2 grid; 12 m apart at most are paired.
std::vector<sim_anchor> ten_anchors() {
  std::vector<sim_anchor> anchors;
  for (int i = 0; i < 10; ++i) {
    anchors.push_back({"a" + std::to_string(i), 0x100 + i, (i % 5) * 5000, (i / 5) * 5000, ""});
  }
  return anchors;
}

TEST_F(end_to_end_test, rest_opens_after_the_context_answers_and_a_small_site_converges_then_both_stop_cleanly) {
  start_sim(scenario_json(ten_anchors(), "", 2));
  start_svel();

  // While the context API answers 503, svel builds nothing that needs it.
  while (seconds_since_sim_start() < 1.5) {
    EXPECT_FALSE(get("/api/svel/state")) << "the REST port opened before the context API answered\n" << logs();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wait_for([&] { return state().has_value(); }, 20s)) << logs();
  EXPECT_GE(seconds_since_sim_start(), 2.0);

  // Every pair within 12 m: in a row 1 or 2 columns apart (14), across the
  // rows 0, 1 or 2 columns apart (5 + 8 + 6).
  ASSERT_TRUE(wait_for(
      [&] {
        const auto now = state();
        return now && (*now)["measurement_progress"].isUInt() && (*now)["measurement_progress"].asUInt() == 100;
      },
      40s))
      << logs();
  const auto now = state();
  EXPECT_EQ((*now)["anchors"].asUInt(), 10u);
  EXPECT_FALSE(now->isMember("estimated_time_remaining"));
  EXPECT_EQ(query("SELECT count(*) FROM measurements WHERE flags = 0;"), (table_rows{{"33"}}));
  EXPECT_EQ(query("SELECT count(*) FROM measurements WHERE flags = 0 AND (lqi IS NULL OR lqi = 0);"),
            (table_rows{{"0"}}));

  // Through the REST API: every anchor lists its in-range partners with an LQI.
  const auto neighbours = get("/api/anchors/neighbors");
  ASSERT_TRUE(neighbours);
  ASSERT_EQ(neighbours->status, 200) << neighbours->body;
  const auto document = parsed(neighbours->body);
  std::size_t listed = 0;
  for (const auto& anchor : document["anchors"]) {
    for (const auto& neighbour : anchor["neighbors"]) {
      EXPECT_TRUE(neighbour["lqi"].isUInt()) << neighbours->body;
      ++listed;
    }
  }
  // Neighbour tables add the pairs out of range as temporary ones: every
  // pair with an LQI is listed, from both sides.
  const auto with_lqi = query("SELECT count(*) FROM measurements WHERE lqi IS NOT NULL;");
  ASSERT_EQ(with_lqi.size(), 1u);
  EXPECT_EQ(listed, 2 * std::stoul(with_lqi[0][0]));
  EXPECT_GE(listed, 66u);

  stop_both();
}

// The context API played by a test server whose network settings fail
// twice: each second's initialisation starts again from the network
// settings, the context is loaded only once, and the REST API opens after.
TEST_F(end_to_end_test, initialization_retries_from_the_first_missing_component) {
  libs::core::testing::test_http_server context_api;
  const auto answer = [](int _status, std::string _body) {
    libs::core::testing::test_http_server::response response;
    response.status = _status;
    response.body = std::move(_body);
    return response;
  };
  context_api.script("/api/private/sublocations/",
                     answer(200, R"({"sublocations":[{"uid":"hall","updated_at":"2024-01-02T03:04:05Z",)"
                                 R"("project_uid":"p"}]})"));
  context_api.script("/api/private/zan_anchors/", answer(200, R"({"zan_anchors":[]})"));
  context_api.script("/api/private/network_settings/",
                     {answer(500, "down"), answer(500, "down"), answer(200, R"({"network_settings":[]})")});
  m_context_api = context_api.address();
  start_svel();
  wait_until_serving();

  std::map<std::string, int> asked;
  for (const auto& request : context_api.requests()) {
    ++asked[request.target];
  }
  EXPECT_EQ(asked["/api/private/sublocations/"], 1) << logs();
  EXPECT_EQ(asked["/api/private/zan_anchors/"], 1) << logs();
  EXPECT_EQ(asked["/api/private/network_settings/"], 3) << logs();
  std::vector<std::string> seen;
  int initializing = 0;
  m_debug.wait_for([&](const std::string& _line) { return false; }, seen, 200ms);
  for (const auto& line : seen) {
    m_lines.push_back(line);
    initializing += line.find("initializing...") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(initializing, 3) << logs();
  EXPECT_EQ(query("SELECT area_uid FROM areas;"), (table_rows{{"hall"}}));

  ASSERT_TRUE(m_svel->signal(SIGTERM));
  const auto status = m_svel->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
}

TEST_F(end_to_end_test, silent_anchor_gets_unanswered_entries_and_battery_pairs_come_from_tables_then_multicast) {
  const int service_mode_at = 12;
  start_sim(scenario_json(
      {{"m0", 0x200, 0, 0, ""},
       {"m1", 0x201, 5000, 0, ""},
       {"quiet", 0x202, 0, 5000, R"(,"silent":true)"},
       {"cell", 0x203, 5000, 5000, R"(,"battery":true)"}},
      R"({"at":)" + std::to_string(service_mode_at) + R"(,"type":"service_mode","project":"p","seconds":600})"));
  start_svel(12, 2, 3);
  wait_until_serving();

  // Before service mode the battery anchor's pair is measured from neighbour
  // tables only: an LQI, and not one multicast request counted for it.
  const std::string battery_pair =
      "SELECT lqi, req_ts, length(data) / 9 FROM measurements WHERE (flags & 2) = 2"
      " AND anchor_id_1 = (SELECT max(anchor_id) FROM anchors WHERE anchor_uid IN ('cell', 'm1'))"
      " AND anchor_id_2 = (SELECT min(anchor_id) FROM anchors WHERE anchor_uid IN ('cell', 'm1'));";
  const auto before_service_mode =
      std::chrono::milliseconds(static_cast<int>((service_mode_at - 1 - seconds_since_sim_start()) * 1000));
  ASSERT_TRUE(wait_for(
      [&] {
        const auto rows = query(battery_pair);
        return rows.size() == 1 && rows[0][0] != "NULL";
      },
      before_service_mode))
      << "no LQI from a neighbour table before service mode\n"
      << logs();
  const auto from_tables = query(battery_pair);
  EXPECT_EQ(from_tables[0][1], "0") << "a multicast request before service mode\n" << logs();

  // The silent anchor's pairs: requested three times unanswered, then an
  // entry without LQI.
  ASSERT_TRUE(wait_for(
      [&] {
        return query(
                   "SELECT 1 FROM measurements m JOIN anchors a ON a.anchor_id IN (m.anchor_id_1, m.anchor_id_2) "
                   "WHERE a.anchor_uid = 'quiet' AND m.data IS NOT NULL AND hex(substr(m.data, 2, 1)) = '00';")
                   .size() > 0;
      },
      40s))
      << logs();
  const auto quiet_history = get("/api/anchors/neighbors/history?anchor_uid=quiet");
  ASSERT_TRUE(quiet_history);
  EXPECT_THAT(quiet_history->body, ::testing::HasSubstr(R"("lqi":null)"));

  // In service mode the battery anchor transmits and answers multicasts:
  // the simulator tells of raw_msg answers to a multicast by it, the pair has
  // been requested by multicast and its history has grown.
  const std::regex multicast_by_cell(R"(multicast #(\d+) by cell )");
  const auto cell_multicast_answered = [&] {
    const auto log = libs::core::testing::read_file(m_directory.file("sim.log"));
    for (std::sregex_iterator it(log.begin(), log.end(), multicast_by_cell), end; it != end; ++it) {
      if (std::regex_search(log, std::regex("multicast #" + (*it)[1].str() + ": [1-9][0-9]* raw_msg sent"))) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(wait_for(
      [&] {
        const auto rows = query(battery_pair);
        return cell_multicast_answered() && rows.size() == 1 && rows[0][1] != "0" &&
               std::stoi(rows[0][2]) > std::stoi(from_tables[0][2]);
      },
      40s))
      << logs();
  EXPECT_GE(seconds_since_sim_start(), service_mode_at - 0.5);

  stop_both();
}

TEST_F(end_to_end_test, anchor_moved_out_of_range_turns_temporary_and_back_in_range_is_measured_again) {
  // a2 leaves for 100 m away at 6 s and comes back at 12 s.
  start_sim(scenario_json({{"a0", 0x300, 0, 0, ""}, {"a1", 0x301, 5000, 0, ""}, {"a2", 0x302, 10000, 0, ""}},
                          R"({"at":6,"type":"move","anchor":"a2","position":{"x":100000,"y":0,"z":2700}},)"
                          R"({"at":12,"type":"move","anchor":"a2","position":{"x":10000,"y":0,"z":2700}})"));
  start_svel(12, 2, 2);
  wait_until_serving();
  const std::string pairs_of_a2 =
      "SELECT m.flags, length(m.data) / 9 FROM measurements m JOIN anchors a ON a.anchor_id IN (m.anchor_id_1, "
      "m.anchor_id_2) WHERE a.anchor_uid = 'a2' ORDER BY m.anchor_id_1, m.anchor_id_2;";
  // Waits until both pairs of a2, as (flags, number of history entries), pass the check.
  const auto both_pairs = [&](const std::function<bool(const std::string&, const std::string&, std::size_t)>& _check) {
    return wait_for(
        [&] {
          const auto rows = query(pairs_of_a2);
          return rows.size() == 2 && _check(rows[0][0], rows[0][1], 0) && _check(rows[1][0], rows[1][1], 1);
        },
        20s);
  };
  ASSERT_TRUE(both_pairs([](const std::string&, const std::string& _entries, std::size_t) {
    return _entries != "NULL";
  })) << logs();

  ASSERT_TRUE(both_pairs([](const std::string& _flags, const std::string&, std::size_t) { return _flags == "1"; }))
      << logs();
  const auto while_away = query(pairs_of_a2);

  ASSERT_TRUE(both_pairs([](const std::string& _flags, const std::string&, std::size_t) { return _flags == "0"; }))
      << logs();
  // Measured again: the histories grow once more.
  ASSERT_TRUE(both_pairs([&](const std::string&, const std::string& _entries, std::size_t _k) {
    return _entries != "NULL" && std::stoi(_entries) > std::stoi(while_away[_k][1]);
  })) << logs();

  stop_both();
}

}  // namespace
}  // namespace kavo::svel
