// svel and svel-sim together: a site converges, initialisation retries,
// battery and silent anchors, an anchor that moves away and back, partners
// listed in the order their pairs were made.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/svel_and_sim.h"

namespace kavo::svel::e2e {
namespace {

class end_to_end_test : public svel_and_sim {};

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

// a1 starts far away and moves next to a2 at 2 s: its pair with a2 is made
// after a2-a3, and both answers list a2's partners in that order.
TEST_F(end_to_end_test, partners_are_listed_in_the_order_their_pairs_were_made) {
  start_sim(scenario_json({{"a1", 0x401, 100000, 0, ""}, {"a2", 0x402, 0, 0, ""}, {"a3", 0x403, 5000, 0, ""}},
                          R"({"at":2,"type":"move","anchor":"a1","position":{"x":-5000,"y":0,"z":2700}})"));
  start_svel(6);
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return query("SELECT count(*) FROM measurements;") == table_rows{{"2"}}; }, 20s))
      << logs();

  const auto uids = [&](const std::string& _target, const std::function<Json::Value(const Json::Value&)>& _list) {
    std::vector<std::string> listed;
    const auto answer = get(_target);
    if (!answer || answer->status != 200) {
      ADD_FAILURE() << _target << ": " << (answer ? answer->body : "no answer");
      return listed;
    }
    for (const auto& partner : _list(parsed(answer->body))) {
      listed.push_back(partner["uid"].asString());
    }
    return listed;
  };
  const std::vector<std::string> in_order_made = {"a3", "a1"};
  EXPECT_EQ(uids("/api/anchors/neighbors/history?anchor_uid=a2",
                 [](const Json::Value& _answer) { return _answer["neighbors"]; }),
            in_order_made);
  EXPECT_EQ(uids("/api/anchors/neighbors?anchor_uid[]=a2&all_neighbors",
                 [](const Json::Value& _answer) { return _answer["anchors"][0]["neighbors"]; }),
            in_order_made);
  stop_both();
}

}  // namespace
}  // namespace kavo::svel::e2e
