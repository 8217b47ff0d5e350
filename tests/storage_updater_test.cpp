/*
 * Tests the storage updater, which mirrors sublocations and zan anchors into SQLite tables of
 * projects, areas, anchors and measurement pairs. The fixture scripts both context endpoints on a
 * test HTTP server with serve(). start() then loads a writable context through a context
 * synchronizer and builds the updater over that context and the storage, so serve() must come
 * before start(). Later changes go in as JSON notifications through the synchronizer, and the
 * tests check the resulting rows with SQL. The last test compares every measurement row with a
 * plain all-pairs algorithm that runs on its own database file.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "context_utils/context_synchronizer.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "debug_receiver.h"
#include "internal_storage/context.h"
#include "internal_storage/context_updater.h"
#include "internal_storage/history.h"
#include "internal_storage/internal_storage_impl.h"
#include "internal_storage/internal_storage_updater.h"
#include "loop_runner.h"
#include "settings.h"
#include "support/table_rows.h"
#include "temp_directory.h"
#include "test_http_server.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
using libs::core::testing::test_http_server;
using test_doubles::table_rows;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// serve() scripts a reply on these two paths, and start() loads the context from them.
const std::string sublocations_path = "/api/private/sublocations/";
const std::string zan_anchors_path = "/api/private/zan_anchors/";

// One anchor as the context API lists it. Without a node when _node_id is 0,
// without a position when _position is empty.
struct anchor_text {
  std::string uid;
  std::string project = "p1";
  std::string area = "s1";
  // With 0, json() writes no "node" object.
  std::uint32_t node_id = 0;
  // Either empty or three coordinates: json() reads indexes 0 to 2.
  std::vector<std::int64_t> position;
  bool battery = false;
  std::string mac;  // from the node id unless given

  // Builds the anchor object with a fixed company and update time; node_id 3 with no mac gives
  // "mac_address":"AA:BB:CC:00:3".
  std::string json() const {
    std::string text = R"({"uid":")" + uid + R"(","name":"n-)" + uid + R"(","sublocation_uid":")" + area +
                       R"(","project_uid":")" + project + R"(","company_uid":"c1","updated_at":"2024-01-02T03:04:05Z")";
    if (node_id != 0) {
      const std::string node_mac = mac.empty() ? "AA:BB:CC:00:" + std::to_string(node_id) : mac;
      text += R"(,"node":{"responsive":true,"mac_address":")" + node_mac + R"(","node_id":)" + std::to_string(node_id) +
              "}";
    }
    if (!position.empty()) {
      text += R"(,"position":{"x":)" + std::to_string(position[0]) + R"(,"y":)" + std::to_string(position[1]) +
              R"(,"z":)" + std::to_string(position[2]) + "}";
    }
    text += R"(,"device_config":{"battery":)" + std::string(battery ? "true" : "false") + "}}";
    return text;
  }
};

// An empty _project or _name leaves that key out, which is how the tests build a sublocation
// without a project.
std::string sublocation_json(const std::string& _uid, const std::string& _project, const std::string& _name = "") {
  std::string text = R"({"uid":")" + _uid + R"(","updated_at":"2024-01-02T03:04:05Z")";
  if (!_project.empty()) {
    text += R"(,"project_uid":")" + _project + "\"";
  }
  if (!_name.empty()) {
    text += R"(,"name":")" + _name + "\"";
  }
  return text + "}";
}

// Joins the texts of the items into {"<key>":[...]} with commas between them; list("k", {"x",
// "y"}, identity) gives {"k":[x,y]}.
template <typename Items, typename Text>
std::string list(const std::string& _key, const Items& _items, Text _text) {
  std::string body = "{\"" + _key + "\":[";
  bool first = true;
  for (const auto& item : _items) {
    body += (first ? "" : ",") + _text(item);
    first = false;
  }
  return body + "]}";
}

// The measurement rows of a project as "<uid>-<uid> flags", both uids in
// ascending order, and the history as hex.
class storage_updater_test : public ::testing::Test {
 protected:
  // The logger is connected to the debug receiver before anything logs, so errors() can read every
  // line the updater writes.
  storage_updater_test() {
    m_logger.connect(m_receiver.endpoint());
    m_database =
        std::make_unique<SQLite::Database>(m_directory.file("svel.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    m_storage = std::make_unique<internal_storage_impl>(*m_database, m_logger);
  }

  // Releases the updater and context while the storage and database they work on still exist.
  ~storage_updater_test() override { stop(); }

  // The updater is built over *m_context, so it goes first; the synchronizer that filled the
  // context goes last.
  void stop() {
    m_updater.reset();
    m_context.reset();
    m_synchronizer.reset();
  }

  // Calling it again before restart() gives the next start() the new lists.
  void serve(const std::vector<std::string>& _sublocations, const std::vector<anchor_text>& _anchors) {
    m_server.script(sublocations_path, ok(list("sublocations", _sublocations, [](const std::string& s) { return s; })));
    m_server.script(zan_anchors_path,
                    ok(list("zan_anchors", _anchors, [](const anchor_text& _a) { return _a.json(); })));
  }

  // The context loaded from the context API, then the updater over it.
  void start(unsigned _maximum_distance = 5) {
    // Only the eighth argument, the maximum distance, varies; restart() reads it back.
    m_settings = settings(1, 1, 1, 1, 1, 1, 1, _maximum_distance);
    m_synchronizer = libs::context_utils::context_synchronizer::create(*m_client, *m_loop, m_logger);
    m_context = std::make_unique<context::writable_context>();
    m_context->set_sublocations(m_synchronizer->make_sublocations(3h));
    m_context->set_zan_anchors(m_synchronizer->make_zan_anchors(3h));
    // The constructor already brings the storage in line with the context: tests read the pairs
    // straight after start().
    m_updater = std::make_unique<internal_storage_updater>(*m_context, *m_storage, m_logger, m_settings);
  }

  // The restart of a service: a new storage updater over the same file.
  void restart() {
    // The database and m_storage survive, so the rows written before the restart are what the new
    // updater starts from.
    stop();
    start(m_settings.get_maximum_distance());
  }

  void notify(const std::string& _object, const std::string& _action, const std::string& _plist) {
    // Each call carries a ts one higher than the last, starting at 1704164646.
    m_synchronizer->handle_notify(R"({"object":")" + _object + R"(","action":")" + _action + R"(","plist":)" + _plist +
                                  R"(,"ts":)" + std::to_string(1704164645 + ++m_notifications) + R"(,"ms":0})");
  }
  void anchor_changed(const anchor_text& _anchor) { notify("ZAN_ANCHOR", "updated", _anchor.json()); }

  // "<uid>-<uid> <flags>", the uid of the larger id first, in key order.
  std::vector<std::string> pairs() {
    // Flag 1 in the expected strings marks a pair out of range and flag 2 a pair with a battery
    // anchor, as the tests below check.
    std::vector<std::string> texts;
    // Both anchors are joined to turn ids into uids; ordering by anchor_id_1 then anchor_id_2
    // gives a stable order to compare against.
    for (const auto& row : query(
             "SELECT a1.anchor_uid, a2.anchor_uid, m.flags FROM measurements m JOIN anchors a1 ON a1.anchor_id = "
             "m.anchor_id_1 JOIN anchors a2 ON a2.anchor_id = m.anchor_id_2 ORDER BY m.anchor_id_1, m.anchor_id_2;")) {
      texts.push_back(row[0] + "-" + row[1] + " " + row[2]);
    }
    return texts;
  }
  table_rows query(const std::string& _sql) { return test_doubles::query_rows(*m_database, _sql); }
  // Only the first column, as a set: duplicates collapse and row order is lost.
  std::set<std::string> column(const std::string& _sql) {
    std::set<std::string> values;
    for (const auto& row : query(_sql)) {
      values.insert(row[0]);
    }
    return values;
  }
  // value() throws when no anchor with that uid is stored.
  int id_of(const std::string& _uid) { return m_storage->get_anchor(_uid).value().id; }

  // Error lines of the updater since the last call.
  std::vector<std::string> errors() {
    // A new marker per call, logged and awaited for up to 10 s, ensures that every line logged
    // before it has arrived.
    const std::string marker = "log marker " + std::to_string(++m_markers);
    m_logger.info("%1%") % marker;
    std::vector<std::string> seen;
    EXPECT_TRUE(m_receiver.wait_for([&](const std::string& _line) { return _line.find(marker) != std::string::npos; },
                                    seen, 10s));
    std::vector<std::string> lines;
    for (const auto& line : seen) {
      // Without the prefix and the time: the function, no indentation, the text.
      static const std::regex prefix(R"(&svel_test:updater \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (.*))");
      std::smatch match;
      // Keeps only the missing-project lines that carry the expected prefix, stripped to the part
      // after the time.
      if (line.find("has no project_uid") != std::string::npos && std::regex_match(line, match, prefix)) {
        lines.push_back(match[1]);
      }
    }
    return lines;
  }

  // Only the body is set; every other field of the response keeps its default.
  static test_http_server::response ok(std::string _body) {
    test_http_server::response response;
    response.body = std::move(_body);
    return response;
  }

  // Declaration order matters: m_client is built from m_server's address and from m_loop, which
  // comes from m_core, which needs m_logger.
  test_http_server m_server;
  libs::core::testing::temp_directory m_directory{"svel-updater"};
  libs::core::testing::debug_receiver m_receiver;
  libs::core::logger m_logger{"svel_test", "updater"};
  libs::core::core::ptr m_core = libs::core::core::create(m_logger);
  libs::core::events_loop::ptr m_loop = m_core->create_events_loop("test");
  libs::core::http::client::ptr m_client = m_loop->create_http_client(m_server.address(), 10s, {}, 1);
  // Declared before m_storage, so the storage is destroyed first.
  std::unique_ptr<SQLite::Database> m_database;
  std::unique_ptr<internal_storage_impl> m_storage;
  settings m_settings;
  libs::context_utils::context_synchronizer::ptr m_synchronizer;
  std::unique_ptr<context::writable_context> m_context;
  internal_storage_updater::ptr m_updater;
  // Counts notifications, to derive each ts.
  int m_notifications = 0;
  // Counts markers, to keep each one unique.
  int m_markers = 0;
};

// --- which pairs ---

TEST_F(storage_updater_test, pairs_within_the_maximum_distance_and_one_project) {
  // maximum_distance 5: the limit is 5000 coordinate units, inclusive.
  serve({sublocation_json("s1", "p1"), sublocation_json("s2", "p1"), sublocation_json("t1", "p2")},
        {
            {"a", "p1", "s1", 1, {0, 0, 0}},
            {"b", "p1", "s1", 2, {4999, 0, 0}},      // a-b 4999: in range
            {"c", "p1", "s2", 3, {0, 5001, 0}},      // a-c 5001: out; another area of the project
            {"d", "p1", "s2", 4, {-3000, 0, 4000}},  // a-d exactly 5000: in range
            {"e", "p2", "t1", 5, {1, 1, 0}},         // another project: never paired
            {"f", "p1", "s1", 6, {}},                // no position: at 0, 0, 0
        });
  start(5);
  // a-b is 4999, a-d is sqrt(3000² + 4000²) = 5000, and f at the origin pairs like a: f-a, f-b and
  // f-d are in range, but f-c at 5001 is not. b-c (about 7071) and b-d (dx 7999) are out. Every
  // pair is listed larger id first.
  EXPECT_THAT(pairs(), ElementsAre("b-a 0", "d-a 0", "f-a 0", "f-b 0", "f-d 0"));
  // p2 is stored even though its one anchor has no pair.
  EXPECT_EQ(column("SELECT project_uid FROM projects;"), (std::set<std::string>{"p1", "p2"}));
}

TEST_F(storage_updater_test, exact_limit_and_rounding_in_extended_precision) {
  struct distance_case {
    std::vector<std::int64_t> position;
    unsigned maximum_distance;
    bool paired;
  };
  const distance_case cases[] = {
      {{4999, 0, 0}, 5, true},
      {{5000, 0, 0}, 5, true},
      {{5001, 0, 0}, 5, false},
      {{3000, 4000, 0}, 5, true},
      {{0, 0, 0}, 0, true},  // a distance of 0 is within any limit
      {{1, 0, 0}, 0, false},
      // 2^32 / 1000 rounds the product down to 32 bits: 4294968 * 1000 mod 2^32 = 704
      {{704, 0, 0}, 4294968, true},
      {{705, 0, 0}, 4294968, false},
  };
  // Each case gets new uids and a new database file, so no rows from an earlier case remain.
  int k = 0;
  for (const auto& c : cases) {
    const std::string a = "a" + std::to_string(++k);
    const std::string b = "b" + std::to_string(k);
    SCOPED_TRACE(std::to_string(c.position[0]) + "," + std::to_string(c.position[1]) + " within " +
                 std::to_string(c.maximum_distance));
    // The old storage is destroyed while its database still exists, and before the next one
    // replaces it.
    m_storage = nullptr;
    m_database =
        std::make_unique<SQLite::Database>(m_directory.file(a + ".db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    m_storage = std::make_unique<internal_storage_impl>(*m_database, m_logger);
    serve({sublocation_json("s1", "p1")}, {{a, "p1", "s1", 1, {0, 0, 0}}, {b, "p1", "s1", 2, c.position}});
    // stop() discards the previous case's updater and context so start() builds them over the new
    // storage.
    stop();
    start(c.maximum_distance);
    EXPECT_EQ(pairs().size(), c.paired ? 1u : 0u);
  }
}

// --- changes ---

TEST_F(storage_updater_test, moving_out_of_range_marks_the_pair_temporary_and_back_unmarks_it_with_its_history) {
  anchor_text a{"a", "p1", "s1", 1, {0, 0, 0}};
  anchor_text b{"b", "p1", "s1", 2, {3000, 0, 0}};
  serve({sublocation_json("s1", "p1")}, {a, b});
  start(5);
  // Gives the pair a history and an adjusted average, so later checks can show that the flag
  // change keeps them.
  auto pair = m_storage->get_measurement(id_of("a"), id_of("b")).value();
  history(pair.data).push_back({100, 1700000000});
  pair.adjusted_average_measurement = {std::uint8_t{100}, 1700000000};
  ASSERT_TRUE(m_storage->update_measurement(pair));
  const auto with_history = [&] { return query("SELECT quote(data), lqi, timestamp FROM measurements;"); };
  const auto before = with_history();

  // 9000 is past the 5000 limit: the pair stays with flag 1 instead of being deleted.
  b.position = {9000, 0, 0};
  anchor_changed(b);
  EXPECT_THAT(pairs(), ElementsAre("b-a 1"));
  EXPECT_EQ(with_history(), before);

  // Exactly 5000 counts as in range again, and the flag goes back to 0 with the data unchanged.
  b.position = {0, 5000, 0};
  anchor_changed(b);
  EXPECT_THAT(pairs(), ElementsAre("b-a 0"));
  EXPECT_EQ(with_history(), before);
}

TEST_F(storage_updater_test, battery_flag_follows_either_anchor) {
  anchor_text mains{"m", "p1", "s1", 1, {0, 0, 0}};
  anchor_text battery{"b", "p1", "s1", 2, {1000, 0, 0}, true};
  serve({sublocation_json("s1", "p1")}, {mains});
  start(5);
  // The battery anchor arrives by notification after start(), and its new pair gets flag 2 at
  // once.
  notify("ZAN_ANCHOR", "created", battery.json());
  EXPECT_THAT(pairs(), ElementsAre("b-m 2"));

  battery.battery = false;
  anchor_changed(battery);
  EXPECT_THAT(pairs(), ElementsAre("b-m 0"));
  // The flag follows the other anchor too: only a battery on either side sets it.
  mains.battery = true;
  anchor_changed(mains);
  EXPECT_THAT(pairs(), ElementsAre("b-m 2"));
}

TEST_F(storage_updater_test, anchors_without_a_node_are_not_stored_and_losing_the_node_removes_anchor_and_pairs) {
  anchor_text a{"a", "p1", "s1", 1, {0, 0, 0}};
  anchor_text b{"b", "p1", "s1", 2, {1000, 0, 0}};
  anchor_text c{"c", "p1", "s1", 3, {2000, 0, 0}};
  const anchor_text nodeless{"n", "p1", "s1", 0, {500, 0, 0}};
  serve({sublocation_json("s1", "p1")}, {a, b, c, nodeless});
  start(5);
  // A nodeless anchor is not stored, whether it comes in the initial lists or in a later
  // notification.
  notify("ZAN_ANCHOR", "created", anchor_text{"m", "p1", "s1", 0, {0, 0, 0}}.json());
  EXPECT_EQ(column("SELECT anchor_uid FROM anchors;"), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_THAT(pairs(), ElementsAre("b-a 0", "c-a 0", "c-b 0"));

  // An update that drops the node deletes the stored anchor along with its pairs.
  b.node_id = 0;
  anchor_changed(b);
  EXPECT_EQ(column("SELECT anchor_uid FROM anchors;"), (std::set<std::string>{"a", "c"}));
  EXPECT_THAT(pairs(), ElementsAre("c-a 0"));

  notify("ZAN_ANCHOR", "deleted", c.json());
  EXPECT_EQ(column("SELECT anchor_uid FROM anchors;"), (std::set<std::string>{"a"}));
  EXPECT_THAT(pairs(), IsEmpty());
}

// Only a move or a battery change checks the pairs again: a pair left in a
// wrong state shows whether they were checked.
TEST_F(storage_updater_test, mac_node_id_area_or_project_alone_update_the_row_but_not_the_pairs) {
  anchor_text a{"a", "p1", "s1", 1, {0, 0, 0}};
  anchor_text b{"b", "p1", "s1", 2, {1000, 0, 0}};
  serve({sublocation_json("s1", "p1"), sublocation_json("s2", "p1")}, {a, b});
  start(5);
  // Sets every pair to flag 1 although both anchors are in range; a check of the pairs would reset
  // it to 0.
  m_database->exec("UPDATE measurements SET flags = 1;");

  b.mac = "DE:AD:BE:EF:00:01";
  b.node_id = 77;
  b.area = "s2";
  anchor_changed(b);
  // The mac is stored in lower case.
  EXPECT_EQ(query("SELECT mac, node_id, area_uid FROM anchors WHERE anchor_uid = 'b';"),
            (table_rows{{"de:ad:be:ef:00:01", "77", "s2"}}));
  EXPECT_THAT(pairs(), ElementsAre("b-a 1"));

  // Moving by a single unit is enough to trigger the check, which puts the flag back to 0.
  b.position = {1001, 0, 0};
  anchor_changed(b);
  EXPECT_THAT(pairs(), ElementsAre("b-a 0"));
}

// --- start-up ---

TEST_F(storage_updater_test, start_up_removes_what_the_context_no_longer_lists_and_keeps_nodeless_anchors) {
  serve({sublocation_json("s1", "p1"), sublocation_json("s2", "p2"), sublocation_json("s3", "p3")},
        {{"a", "p1", "s1", 1, {0, 0, 0}},
         {"b", "p1", "s1", 2, {1000, 0, 0}},
         {"c", "p2", "s2", 3, {0, 0, 0}},
         {"d", "p2", "s2", 4, {10, 0, 0}},
         {"e", "p3", "s3", 5, {0, 0, 0}}});
  start(5);
  ASSERT_THAT(pairs(), ElementsAre("b-a 0", "d-c 0"));

  // Gone: area s3, anchors b and e with their pairs, and project p3 with its
  // last anchor. Listed without a node: d, kept as stored.
  serve({sublocation_json("s1", "p1"), sublocation_json("s2", "p2")},
        {{"a", "p1", "s1", 1, {0, 0, 0}}, {"c", "p2", "s2", 3, {0, 0, 0}}, {"d", "p2", "s2", 0, {}}});
  restart();
  EXPECT_EQ(column("SELECT area_uid FROM areas;"), (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(column("SELECT anchor_uid FROM anchors;"), (std::set<std::string>{"a", "c", "d"}));
  EXPECT_EQ(column("SELECT project_uid FROM projects;"), (std::set<std::string>{"p1", "p2"}));
  // On restart a nodeless listing keeps d and its pair with c; a notification that drops the node
  // deletes the anchor instead, as the nodeless-anchor test shows.
  EXPECT_THAT(pairs(), ElementsAre("d-c 0"));
  // The listing of d has no position, yet the stored x stays 10.
  EXPECT_EQ(query("SELECT x FROM anchors WHERE anchor_uid = 'd';"), (table_rows{{"10"}}));
}

TEST_F(storage_updater_test, sublocation_without_a_project_is_logged_and_not_stored) {
  serve({sublocation_json("s1", "", "Hall"), sublocation_json("s2", ""), sublocation_json("s3", "p1")}, {});
  start(5);
  const std::string function = "kavo::svel::internal_storage_updater::internal_storage_updater: ";
  // The expected text has a space before the name and "--" for a sublocation without a name.
  EXPECT_THAT(errors(), ElementsAre(function + "sublocation ' Hall' ('s1') has no project_uid",
                                    function + "sublocation '--' ('s2') has no project_uid"));
  EXPECT_EQ(column("SELECT area_uid FROM areas;"), (std::set<std::string>{"s3"}));
}

TEST_F(storage_updater_test, sublocation_events_add_and_delete_areas_only) {
  serve({sublocation_json("s1", "p1")}, {{"a", "p1", "s1", 1, {0, 0, 0}}});
  start(5);
  notify("SUBLOCATION", "created", sublocation_json("s2", "p1"));
  // An update does not move an area to another project: s2 stays under p1.
  notify("SUBLOCATION", "updated", sublocation_json("s2", "p9"));
  EXPECT_EQ(query("SELECT area_uid, project_uid FROM areas ORDER BY area_uid;"),
            (table_rows{{"s1", "p1"}, {"s2", "p1"}}));
  notify("SUBLOCATION", "deleted", sublocation_json("s1", "p1"));
  EXPECT_EQ(column("SELECT area_uid FROM areas;"), (std::set<std::string>{"s2"}));
  EXPECT_EQ(column("SELECT anchor_uid FROM anchors;"), (std::set<std::string>{"a"})) << "anchors stay";
  // A created sublocation without a project throws out of handle_notify and stores nothing.
  EXPECT_THROW(notify("SUBLOCATION", "created", sublocation_json("s3", "")), std::exception);
  EXPECT_EQ(column("SELECT area_uid FROM areas;"), (std::set<std::string>{"s2"}));
}

// --- the service's context updater ---

// The context comes from the context API and its changes from the "notify"
// topic of a real publisher; the storage follows both.
TEST_F(storage_updater_test, context_updater_loads_the_context_and_follows_the_notify_topic) {
  ::zmq::context_t zmq_context;
  ::zmq::socket_t publisher(zmq_context, ::zmq::socket_type::pub);
  // With linger 0, closing the socket at the end of the test does not wait on unsent messages.
  publisher.set(::zmq::sockopt::linger, 0);
  // The port is picked by the system; last_endpoint gives the address to subscribe to.
  publisher.bind("tcp://127.0.0.1:*");
  const auto stream = m_loop->create_zmq_message_stream(publisher.get(::zmq::sockopt::last_endpoint));
  serve({sublocation_json("s1", "p1")}, {{"a", "p1", "s1", 1, {0, 0, 0}}});

  context::writable_context filled;
  // The constructor loads the context from the server: the checks right after it find s1 and a.
  const context_updater updater(filled, *m_client, *stream, *m_loop, m_logger);
  EXPECT_TRUE(filled.get_sublocations().try_get("s1"));
  EXPECT_TRUE(filled.get_zan_anchors().try_get("a"));
  m_settings = settings(1, 1, 1, 1, 1, 1, 1, 5);
  const internal_storage_updater mirror(filled, *m_storage, m_logger, m_settings);

  // The subscriber joins in the background: the notification is repeated until it lands.
  const std::string created = R"({"object":"zan_anchor","action":"CREATED","ts":1704164646,"ms":0,"plist":)" +
                              anchor_text{"b", "p1", "s1", 2, {1000, 0, 0}}.json() + "}";
  const std::string network_settings = R"({"object":"NWK_SETTINGS","plist":{"project_uid":"p1"}})";
  // run_until turns the loop and repeats the sends until a pair appears; dontwait keeps a send
  // from blocking the loop.
  EXPECT_TRUE(libs::core::testing::run_until(
      *m_loop, [&] { return !pairs().empty(); },
      [&] {
        // Each message starts with the "#notify " topic.
        publisher.send(::zmq::buffer("#notify " + network_settings), ::zmq::send_flags::dontwait);
        publisher.send(::zmq::buffer("#notify " + created), ::zmq::send_flags::dontwait);
      }));
  EXPECT_THAT(pairs(), ElementsAre("b-a 0"));
}

// --- the same rows as the plain algorithm ---

// Every two anchors of every project, one stored pair at a time.
void plain_update_measurements(internal_storage& _storage, unsigned _maximum_distance) {
  // The product is computed in unsigned int, so 4294968 wraps to 704, as in the limit cases above.
  const double limit = static_cast<double>(_maximum_distance * 1000u);
  for (const auto& project : _storage.get_projects_uids()) {
    auto anchors = _storage.get_anchors(project, {}, boost::none);
    // Taking a from the back and pairing it with the rest visits each unordered pair once, with a
    // as the later anchor.
    while (!anchors.empty()) {
      const auto a = anchors.back();
      anchors.pop_back();
      for (const auto& b : anchors) {
        const bool battery = a.body.battery || b.body.battery;
        const long double dx = a.body.x - b.body.x, dy = a.body.y - b.body.y, dz = a.body.z - b.body.z;
        const double d = static_cast<double>(std::sqrt(dx * dx + dy * dy + dz * dz));
        if (auto pair = _storage.get_measurement(a.id, b.id)) {
          // A stored pair is only rewritten when its temporary or battery flag differs from the
          // computed one.
          if ((d > limit) != pair->temporary || battery != pair->includes_battery_anchor) {
            pair->temporary = d > limit;
            pair->includes_battery_anchor = battery;
            _storage.update_measurement(*pair);
          }
        } else if (d <= limit) {
          _storage.add_measurement(internal_storage::measurement(a.id, b.id, false, battery, {0, 0}, {}, {}));
        }
      }
    }
  }
}

TEST_F(storage_updater_test, rows_equal_those_of_the_plain_algorithm_on_a_seeded_site) {
  // A fixed seed makes the same site on every run.
  std::mt19937 random(4711);
  const auto uniform = [&](int _low, int _high) { return std::uniform_int_distribution<int>(_low, _high)(random); };
  std::vector<anchor_text> anchors;
  std::vector<std::string> sublocations;
  std::uint32_t node_id = 0;
  for (int p = 0; p < 4; ++p) {
    const std::string project = "p" + std::to_string(p);
    sublocations.push_back(sublocation_json("s" + std::to_string(p), project));
    for (int i = 0; i < 75; ++i) {
      anchor_text a;
      a.uid = project + "-" + std::to_string(1000 + i);
      a.project = project;
      a.area = "s" + std::to_string(p);
      a.node_id = ++node_id;
      // A grid of 2500: every second neighbour stands on, just inside or just outside the limit.
      a.position = {(i % 9) * 2500 + uniform(-1, 1), (i / 9) * 2500 + uniform(-1, 1), uniform(0, 1) * 100};
      // About one anchor in ten has a battery.
      a.battery = uniform(0, 9) == 0;
      anchors.push_back(a);
    }
  }
  serve(sublocations, anchors);
  start(5);

  // The same anchors in a file of their own, paired by the plain algorithm.
  SQLite::Database plain_file(m_directory.file("plain.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  internal_storage_impl plain(plain_file, m_logger);
  // The rows are compared including anchor ids, so both files must number the anchors alike; here
  // the anchors are added in uid order.
  auto sorted = anchors;
  std::sort(sorted.begin(), sorted.end(), [](const auto& _a, const auto& _b) { return _a.uid < _b.uid; });
  for (const auto& a : sorted) {
    plain.add_project(a.project);
    // The mac comes from the updater's storage, so both files hold the same stored form.
    plain.add_anchor(internal_storage::anchor{a.uid, a.project, m_storage->get_anchor(a.uid)->body.mac, a.node_id,
                                              a.area, a.position[0], a.position[1], a.position[2], a.battery});
  }
  plain_update_measurements(plain, 5);
  const std::string rows_sql = "SELECT * FROM measurements ORDER BY anchor_id_1, anchor_id_2;";
  // Ensures the comparison covers a real number of pairs, not two empty tables.
  ASSERT_GT(query(rows_sql).size(), 500u);
  EXPECT_EQ(query(rows_sql), test_doubles::query_rows(plain_file, rows_sql));

  // Then a third of the anchors move by up to a few units and some change
  // battery; the restart's check must match the plain one again.
  for (std::size_t k = 0; k < anchors.size(); k += 3) {
    anchors[k].position[0] += uniform(-2, 2);
    anchors[k].battery = !anchors[k].battery;
    const auto& a = anchors[k];
    ASSERT_TRUE(plain.update_anchor(internal_storage::anchor{a.uid, a.project, m_storage->get_anchor(a.uid)->body.mac,
                                                             a.node_id, a.area, a.position[0], a.position[1],
                                                             a.position[2], a.battery}));
  }
  serve(sublocations, anchors);
  // The new updater runs its check at construction, against the changed lists.
  restart();
  plain_update_measurements(plain, 5);
  EXPECT_EQ(query(rows_sql), test_doubles::query_rows(plain_file, rows_sql));
  // Ensures the moves pushed some pairs out of range, so the temporary flag was compared as well.
  EXPECT_FALSE(query("SELECT 1 FROM measurements WHERE flags & 1 = 1;").empty()) << "some pairs moved out of range";
}

}  // namespace
}  // namespace kavo::svel
