/*
 * Runs service end to end over HTTP. It uses a real api_server_impl on an events loop, and a
 * SQLite file in a temporary directory filled with two projects of anchors and measurement pairs.
 * kept_answers_impl holds built answers, and cpu_throttling_impl reads a statistics file on fake
 * timers. Each test calls start to build the throttling object and the service with its own
 * authorization, throttling and token verifier choices, then sends requests through
 * test_doubles::exchange. Refusals are checked for their exact text, successes for byte-exact
 * compact JSON, and the kept answers for their hit and miss counts.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/beast/http/field.hpp>

#include "api_server/api_server_impl.h"
#include "api_server/cpu_throttling_impl.h"
#include "api_server/kept_answers_impl.h"
#include "api_server/service.h"
#include "api_server/token_verifier_impl.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/logger.h"
#include "fake_timers_manager.h"
#include "internal_storage/history.h"
#include "internal_storage/internal_storage_impl.h"
#include "support/api_client.h"
#include "support/signed_tokens.h"
#include "temp_directory.h"

namespace kavo::svel {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test_doubles::client_response;
using test_doubles::header_list;
using test_doubles::request_text;
using ::testing::Matcher;
using ::testing::StartsWith;
using entry = history::measurement;
using libs::core::testing::write_file;

constexpr std::int64_t t0 = 1700000000;  // 2023-11-14T22:13:20Z

// An unsigned token: only the middle part carries data, the base64 of the payload, and the first
// and last parts are fixed words. It is read when start gets no verifier, and refused as malformed
// when start gets one.
std::string token(const std::string& _payload) {
  return "header." + libs::core::base64_encode(_payload) + ".signature";
}
std::string role_token(const std::string& _role) {
  return token(R"({"user":{"name":"someone","role":")" + _role + R"("}})");
}

// Of these two roles, only the first may delete; a viewer's DELETE is refused.
const std::string admin = role_token("company admin");
const std::string viewer = role_token("viewer");

// The site of every test. Project p1: a1, a2, a3 in area-1, a4 in area-2;
// pairs a1-a2 (five entries, adjusted 150), a1-a3 (one unanswered entry, no
// adjusted value), a2-a4 (adjusted 90) and the temporary a3-a4. Project p2:
// b1 and b2, their one pair measured.
class api_service_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Turns off syncing to disk on each write, which only speeds up a database that is thrown away
    // with the directory.
    m_database.exec("PRAGMA synchronous = OFF;");
    add_project("p1", {"area-1", "area-2"});
    add_project("p2", {"area-3"});
    add_anchor("a1", "p1", 1, "area-1");
    add_anchor("a2", "p1", 2, "area-1");
    add_anchor("a3", "p1", 3, "area-1");
    add_anchor("a4", "p1", 4, "area-2");
    add_anchor("b1", "p2", 5, "area-3");
    add_anchor("b2", "p2", 6, "area-3");
    // a1-a2 holds five entries, the second unanswered (no LQI), and an adjusted value of 150 at t0
    // + 40.
    add_pair("a1", "a2", {{100, t0}, {boost::none, t0 + 10}, {120, t0 + 20}, {140, t0 + 30}, {160, t0 + 40}},
             {150, t0 + 40});
    add_pair("a1", "a3", {{boost::none, t0 + 50}}, {});
    add_pair("a2", "a4", {{90, t0 + 60}}, {90, t0 + 60});
    // The temporary pair has no entries and is left out of the progress count.
    add_pair("a3", "a4", {}, {}, true);
    add_pair("b1", "b2", {{70, t0}}, {70, t0});
    // Eight zero counters, so the statistics file exists for every start.
    write_file(m_stat_file, "cpu  0 0 0 0 0 0 0 0\n");
  }

  void add_project(const std::string& _uid, const std::vector<std::string>& _areas) {
    ASSERT_TRUE(m_storage.add_project(_uid));
    for (const auto& area : _areas) {
      ASSERT_TRUE(m_storage.add_area(area, _uid));
    }
  }

  void add_anchor(const std::string& _uid, const std::string& _project, std::uint32_t _node_id,
                  const std::string& _area) {
    internal_storage::anchor anchor;
    anchor.anchor_uid = _uid;
    anchor.project_uid = _project;
    // Each MAC is a1b2c300000 followed by the node id, which the neighbor and anchor helpers below
    // rebuild.
    anchor.mac = "a1b2c300000" + std::to_string(_node_id);
    anchor.node_id = _node_id;
    anchor.area_uid = _area;
    ASSERT_TRUE(m_storage.add_anchor(anchor));
  }

  void add_pair(const std::string& _first, const std::string& _second, const std::vector<entry>& _entries,
                internal_storage::lqi_measurment _adjusted, bool _temporary = false) {
    // history wraps the byte vector, and push_back encodes each entry into it; the filled bytes
    // become the stored history of the pair.
    std::vector<std::uint8_t> data;
    history view(data);
    for (const auto& item : _entries) {
      view.push_back(item);
    }
    // Both anchors are looked up by uid for their row ids. The pair is stored with its temporary
    // flag, its encoded history and its adjusted value.
    ASSERT_TRUE(m_storage.add_measurement(internal_storage::measurement(
        m_storage.get_anchor(_first)->id, m_storage.get_anchor(_second)->id, _temporary, false, {}, data, _adjusted)));
  }

  void start(bool _authorization, bool _throttling = false,
             boost::optional<const token_verifier&> _token_verifier = boost::none) {
    // The old service is released first, because it was built over the throttling object that the
    // next line replaces.
    m_service.reset();
    m_throttling = std::make_unique<cpu_throttling_impl>(m_timers, _throttling, 80, 50, m_stat_file);
    // The verifier is held through an optional reference, so the one passed must outlive every
    // request this service answers.
    m_service = std::make_unique<service>(m_storage, *m_throttling, m_server, m_kept, m_log, m_settings, _authorization,
                                          _token_verifier);
  }

  client_response ask(const std::string& _method, const std::string& _target, const header_list& _headers) {
    // A missing answer records a failure and returns an empty response, so the test goes on to
    // report its other mismatches.
    const auto answer = test_doubles::exchange(*m_loop, m_server.get_port(), request_text(_method, _target, _headers));
    if (!answer) {
      ADD_FAILURE() << _method << " " << _target << ": no answer";
      return {};
    }
    return *answer;
  }

  // As the part of the location system in front of the service sends them.
  client_response get(const std::string& _target, const std::string& _project = "p1") {
    // A viewer's token is enough for every read.
    return ask("GET", _target, {{"X-User-Project", _project}, {"X-User-Token", viewer}});
  }

  libs::core::logger m_log{"svel_tests", "api_service"};
  libs::core::core::ptr m_core = libs::core::core::create(m_log);
  libs::core::events_loop::ptr m_loop = m_core->create_events_loop("test");
  libs::core::testing::temp_directory m_directory;
  std::string m_stat_file = m_directory.file("stat");
  SQLite::Database m_database{m_directory.file("svel.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  internal_storage_impl m_storage{m_database, m_log};
  kept_answers_impl m_kept{m_storage, m_log};
  // 2 anchors in a request, 3 requests, 5 s between requests.
  settings m_settings{3, 1, 5, 60, 2, 3600, 200, 100};
  libs::core::testing::fake_timers_manager m_timers;
  api_server_impl m_server{*m_loop, m_storage, m_log, 0};
  std::unique_ptr<cpu_throttling_impl> m_throttling;
  // Declared after the server, storage, kept answers and throttling it uses, so the service is
  // destroyed before any of them.
  service::ptr m_service;
};

TEST_F(api_service_test, every_refusal_names_its_cause) {
  start(true);
  struct case_t {
    std::string method;
    std::string target;
    header_list headers;
    http::status status;
    Matcher<std::string> body;
  };
  const header_list project{{"X-User-Project", "p1"}};
  // These tokens are not verified, since start gets no verifier. Only their dot-separated shape,
  // base64 middle part and JSON payload are read, and the errors name the payload <payload>.
  const auto with_token = [](const std::string& _token) {
    return header_list{{"X-User-Project", "p1"}, {"X-User-Token", _token}};
  };
  const auto as_viewer = with_token(viewer);
  const auto as_admin = with_token(admin);
  const auto bad = http::status::bad_request;
  const auto unauthorized = http::status::unauthorized;
  const std::string neighbors = "/api/anchors/neighbors";
  const std::string history = "/api/anchors/neighbors/history";
  // The cases pin down the order of checks. The project header comes first, even when it is empty
  // or the route is unknown. The URL's syntax comes before the route, the route before its
  // parameters, and the lookup last. Header names match in any case, so x-user-project passes, but
  // role names do not: Company admin is refused. Percent-encoded names are decoded before
  // matching, so anchor_uid%5B%5D counts as anchor_uid[] and x%20y is reported as x y.
  const std::vector<case_t> cases = {
      // Headers and token, before the target is looked at.
      {"GET", neighbors, {}, bad, "\"X-User-Project\" header is required"},
      {"GET", "/no/route", {{"X-User-Project", ""}}, bad, "\"X-User-Project\" header is required"},
      {"GET", neighbors, {{"x-user-project", "p1"}}, unauthorized, "\"X-User-Token\" header is required"},
      {"GET", neighbors, with_token("no-dots"), unauthorized, "\"X-User-Token\" format error"},
      {"GET", neighbors, with_token("a.b"), unauthorized, StartsWith("\"X-User-Token\" decoding error: ")},
      {"GET", neighbors, with_token("a.!!!!.c"), unauthorized,
       "\"X-User-Token\" decoding error: Input is not valid base64-encoded data."},
      {"GET", neighbors, with_token(token("not json")), unauthorized,
       StartsWith("X-User-Token: Can not parse json: <payload>, error: ")},
      {"GET", neighbors, with_token(token("{}")), unauthorized,
       "X-User-Token: could not find 'user' in object '<payload>'\n"},
      {"GET", neighbors, with_token(token("5")), unauthorized,
       "X-User-Token: could not find 'user' in object '<payload>'\n"},
      {"GET", neighbors, with_token(token(R"({"user":"admin"})")), unauthorized,
       "X-User-Token: 'user' in '<payload>' is not an object\n"},
      {"GET", neighbors, with_token(token(R"({"user":{"name":"x"}})")), unauthorized,
       "X-User-Token: could not find 'role' in object '<payload>.user'\n"},
      {"DELETE", neighbors, with_token(token(R"({"user":{"role":1}})")), unauthorized,
       "X-User-Token: 'role' in '<payload>.user' is not a string\n"},
      // The target.
      {"GET", neighbors + "?x=%zz", as_viewer, bad, StartsWith("URL string parsing error: ")},
      {"GET", "/api/anchors/neighbors|x", as_viewer, bad, StartsWith("URL string parsing error: ")},
      {"GET", "/api/svel/state?x=1", as_viewer, bad, "Unknown parameters:x=1"},
      {"GET", "/api/svel/state/?a=1&b", as_viewer, bad, "Unknown parameters:a=1&b"},
      {"DELETE", neighbors + "?anchor_uid[]=a1", as_viewer, unauthorized,
       "You are not authorized to perform this operation"},
      {"DELETE", neighbors, with_token(role_token("Company admin")), unauthorized,
       "You are not authorized to perform this operation"},
      {"GET", "/", as_viewer, bad, "Illegal request-target"},
      {"GET", "/api/anchors", as_viewer, bad, "Illegal request-target"},
      {"GET", "/api/anchors/neighbors/", as_viewer, bad, "Illegal request-target"},
      {"GET", "/api/anchors/others", as_viewer, bad, "Illegal request-target"},
      {"GET", "/api/anchors/neighbors/histories", as_viewer, bad, "Illegal request-target"},
      {"GET", "/api/anchors/neighbors/history/x", as_viewer, bad, "Illegal request-target"},
      {"DELETE", history + "?anchor_uid=a1", as_admin, bad, "Illegal request-target"},
      {"GET", "/api/svel/status", as_viewer, bad, "Illegal request-target"},
      {"GET", "/api/svel/state/x", as_viewer, bad, "Illegal request-target"},
      {"GET", "/api/other/state", as_viewer, bad, "Illegal request-target"},
      {"GET", "/v1/anchors/neighbors", as_viewer, bad, "Illegal request-target"},
      {"POST", neighbors, as_admin, bad, "Illegal request-target"},
      {"PUT", "/api/svel/state", as_admin, bad, "Illegal request-target"},
      // The endpoints' parameters.
      {"GET", neighbors + "?area_uid", as_viewer, bad, "\"area_uid\" Has no value"},
      {"GET", neighbors + "?area_uid=area-1&area_uid=area-2", as_viewer, bad, "Repetition of \"area_uid\""},
      {"GET", neighbors + "?anchor_uid[]=a1&anchor_uid[]", as_viewer, bad, "\"anchor_uid[]\" Has no value"},
      {"GET", neighbors + "?anchor_uid%5B%5D", as_viewer, bad, "\"anchor_uid[]\" Has no value"},
      {"GET", neighbors + "?anchor_uid=a1", as_viewer, bad, "Unknown parameter:anchor_uid"},
      {"GET", neighbors + "?all_neighbors&x%20y=1", as_viewer, bad, "Unknown parameter:x y"},
      {"DELETE", neighbors + "?area_uid", as_admin, bad, "\"area_uid\" Has no value"},
      {"DELETE", neighbors + "?area_uid=x&area_uid=", as_admin, bad, "Repetition of \"area_uid\""},
      {"DELETE", neighbors + "?anchor_uid[]", as_admin, bad, "\"anchor_uid[]\" Has no value"},
      {"DELETE", neighbors + "?all_neighbors", as_admin, bad, "Unknown parameter:all_neighbors"},
      {"GET", history + "?anchor_uid", as_viewer, bad, "\"anchor_uid\" Has no value"},
      {"GET", history + "?anchor_uid=a1&anchor_uid=a2", as_viewer, bad, "Repetition of \"anchor_uid\""},
      {"GET", history + "?anchor_uid=a1&history", as_viewer, bad, "\"history\" Has no value"},
      {"GET", history + "?anchor_uid=a1&history=x", as_viewer, bad, "Invalid argument of \"history\""},
      {"GET", history + "?anchor_uid=a1&history=", as_viewer, bad, "Invalid argument of \"history\""},
      {"GET", history + "?anchor_uid=a1&history=0", as_viewer, bad, "\"history\" Out of range"},
      {"GET", history + "?anchor_uid=a1&history=-1", as_viewer, bad, "\"history\" Out of range"},
      {"GET", history + "?anchor_uid=a1&history=65536", as_viewer, bad, "\"history\" Out of range"},
      {"GET", history + "?anchor_uid=a1&history=99999999999", as_viewer, bad, "\"history\" Out of range"},
      {"GET", history + "?anchor_uid=a1&days=2", as_viewer, bad, "Unknown parameter:days"},
      {"GET", history, as_viewer, bad, "\"anchor_uid\" is required"},
      {"GET", history + "?anchor_uid=&history=2", as_viewer, bad, "\"anchor_uid\" is required"},
      {"GET", history + "?anchor_uid=b1", as_viewer, http::status::not_found, ""},
      {"GET", history + "?anchor_uid=zz", as_viewer, http::status::not_found, ""},
  };
  // The cases also fix the parameter rules. history accepts 1 to 65535, and an empty or
  // non-numeric value is an invalid argument. A repeated parameter is refused even when its second
  // value is empty. An anchor of another project is not found, exactly like an unknown uid, and
  // the answer has an empty body.
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.method + " " + entry.target);
    const auto answer = ask(entry.method, entry.target, entry.headers);
    EXPECT_EQ(answer.result(), entry.status);
    // StartsWith is used where the text ends in a parser's own message.
    EXPECT_THAT(answer.body(), entry.body);
    EXPECT_EQ(answer[http::field::content_type], "text/html");
    EXPECT_EQ(answer[http::field::server], "svel_2.6.0-0");
    EXPECT_EQ(answer[http::field::content_length], std::to_string(answer.body().size()));
  }
}

// "N" is the anchor aN of the site.
std::string neighbor(int _n, const std::string& _lqi, const std::string& _ts) {
  // Keys come in alphabetical order, as the service writes them. _lqi and _ts go in unquoted, so
  // callers pass null or a time that is already quoted.
  const std::string n = std::to_string(_n);
  return R"({"lqi":)" + _lqi + R"(,"mac":"a1b2c300000)" + n + R"(","node_id":)" + n + R"(,"ts":)" + _ts +
         R"(,"uid":"a)" + n + R"("})";
}
std::string anchor(int _n, const std::string& _area, const std::string& _neighbors) {
  const std::string n = std::to_string(_n);
  // _neighbors is pasted between the brackets as it is, so an empty string gives an anchor without
  // neighbors.
  return R"({"area_uid":")" + _area + R"(","mac":"a1b2c300000)" + n + R"(","neighbors":[)" + _neighbors +
         R"(],"node_id":)" + n + R"(,"uid":"a)" + n + R"("})";
}
std::string anchors(const std::string& _list) {
  return R"({"anchors":[)" + _list + "]}";
}

TEST_F(api_service_test, answers_are_compact_json_with_sorted_keys_and_utc_times) {
  start(true);
  // t0 + 40 s and t0 + 60 s are the times of the adjusted values of a1-a2 and a2-a4.
  const std::string at_40 = R"("2023-11-14T22:14:00.000Z")";
  const std::string at_60 = R"("2023-11-14T22:14:20.000Z")";
  const std::string a1_a2 = neighbor(2, "150", at_40);
  const std::string a2_a1 = neighbor(1, "150", at_40);
  const std::string a2_a4 = neighbor(4, "90", at_60);
  const std::string a4_a2 = neighbor(2, "90", at_60);
  // With history=3, a1-a2 gives its last three entries and a1-a3 its one unanswered entry. a4,
  // which shares no pair with a1, gives an empty list.
  const std::string history_of_a1 =
      R"({"history":[{"lqi":120,"ts":"2023-11-14T22:13:40.000Z"},{"lqi":140,"ts":"2023-11-14T22:13:50.000Z"},)"
      R"({"lqi":160,"ts":"2023-11-14T22:14:00.000Z"}],"uid":"a2"},)"
      R"({"history":[{"lqi":null,"ts":"2023-11-14T22:14:10.000Z"}],"uid":"a3"},{"history":[],"uid":"a4"})";
  const std::string full_history_of_a1 =
      R"({"history":[{"lqi":100,"ts":"2023-11-14T22:13:20.000Z"},{"lqi":null,"ts":"2023-11-14T22:13:30.000Z"},)"
      R"({"lqi":120,"ts":"2023-11-14T22:13:40.000Z"},{"lqi":140,"ts":"2023-11-14T22:13:50.000Z"},)"
      R"({"lqi":160,"ts":"2023-11-14T22:14:00.000Z"}],"uid":"a2"},)"
      R"({"history":[{"lqi":null,"ts":"2023-11-14T22:14:10.000Z"}],"uid":"a3"},{"history":[],"uid":"a4"})";
  struct case_t {
    std::string target;
    std::string project;
    std::string body;
  };
  // A duplicated anchor_uid[], once plain and once encoded, is listed once, and the unknown zz is
  // skipped. all_neighbors counts by its presence alone, so =no still turns it on. Partners come
  // from the anchor's pairs first and then from the rest of the scope, as a3 shows with a1 and a4
  // before a2. An empty area_uid before area-2 is accepted, unlike an empty one after a value.
  const std::vector<case_t> cases = {
      // Only partners with an adjusted LQI.
      {"/api/anchors/neighbors", "p1",
       anchors(anchor(1, "area-1", a1_a2) + "," + anchor(2, "area-1", a2_a1 + "," + a2_a4) + "," +
               anchor(3, "area-1", "") + "," + anchor(4, "area-2", a4_a2))},
      {"/api/anchors/neighbors?anchor_uid[]=a4&anchor_uid[]=a2&anchor_uid%5B%5D=a4&anchor_uid[]=zz", "p1",
       anchors(anchor(2, "area-1", a2_a1 + "," + a2_a4) + "," + anchor(4, "area-2", a4_a2))},
      // Every pair, with nulls where nothing was measured, then the rest of the scope.
      {"/api/anchors/neighbors?anchor_uid[]=a1&all_neighbors", "p1",
       anchors(anchor(1, "area-1", a1_a2 + "," + neighbor(3, "null", "null") + "," + neighbor(4, "null", "null")))},
      {"/api/anchors/neighbors?all_neighbors=no&anchor_uid[]=a3", "p1",
       anchors(anchor(
           3, "area-1",
           neighbor(1, "null", "null") + "," + neighbor(4, "null", "null") + "," + neighbor(2, "null", "null")))},
      // The area limits the listed anchors and the scope, not their partners.
      {"/api/anchors/neighbors?area_uid=area-2&all_neighbors", "p1",
       anchors(anchor(4, "area-2", a4_a2 + "," + neighbor(3, "null", "null")))},
      {"/api/anchors/neighbors?area_uid=&area_uid=area-2", "p1", anchors(anchor(4, "area-2", a4_a2))},
      {"/api/anchors/neighbors?area_uid=area-1&anchor_uid[]=a4", "p1", anchors("")},
      {"/api/anchors/neighbors?anchor_uid[]=b1", "p1", anchors("")},
      {"/api/anchors/neighbors/history?anchor_uid=a1&history=3", "p1", "{\"neighbors\":[" + history_of_a1 + "]}"},
      {"/api/anchors/neighbors/history/?history=12abc&anchor_uid=a1&history=+3", "p1",
       "{\"neighbors\":[" + history_of_a1 + "]}"},
      {"/api/anchors/neighbors/history?anchor_uid=a1", "p1", "{\"neighbors\":[" + full_history_of_a1 + "]}"},
      {"/api/anchors/neighbors/history?anchor_uid=a4&history=65535", "p1",
       R"({"neighbors":[{"history":[{"lqi":90,"ts":"2023-11-14T22:14:20.000Z"}],"uid":"a2"},)"
       R"({"history":[],"uid":"a3"},{"history":[],"uid":"a1"}]})"},
      // 2 of 3 pairs measured (the temporary one does not count): 5 s x ((3 + 1) x (1 / 2 + 1) / 2).
      {"/api/svel/state", "p1", R"({"anchors":4,"estimated_time_remaining":"00:00:10","measurement_progress":66})"},
      {"/api/svel/state/", "p2", R"({"anchors":2,"measurement_progress":100})"},
      {"/api/svel/state", "p9", R"({"anchors":0})"},
  };
  // In the state cases, p1 has 2 of its 3 lasting pairs measured, which truncates to 66, and the
  // one pair left gives 10 s. p2 is complete, so no estimate is written. The unknown p9 reports
  // only a count of zero.
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.target);
    const auto answer = get(entry.target, entry.project);
    EXPECT_EQ(answer.result(), http::status::ok);
    EXPECT_EQ(answer.body(), entry.body);
    EXPECT_EQ(answer[http::field::content_type], "application/json");
    EXPECT_EQ(answer[http::field::server], "svel_2.6.0-0");
  }
}

TEST_F(api_service_test, deleting_clears_what_was_measured_for_the_selected_anchors_only) {
  start(true);
  const header_list as_admin{{"X-User-Project", "p1"}, {"X-User-Token", admin}};
  // Each of these four roles may delete, spelled with spaces or with underscores. An unknown
  // anchor still gives 204, without a Content-Length.
  for (const std::string role : {"company admin", "company_admin", "project system admin", "project_system_admin"}) {
    const auto answer = ask("DELETE", "/api/anchors/neighbors?anchor_uid[]=zz",
                            {{"X-User-Project", "p1"}, {"X-User-Token", role_token(role)}});
    EXPECT_EQ(answer.result(), http::status::no_content) << role;
    EXPECT_EQ(answer.count(http::field::content_length), 0u) << role;
    EXPECT_EQ(answer.body(), "");
  }
  // Another project's anchor is out of reach.
  EXPECT_EQ(ask("DELETE", "/api/anchors/neighbors?anchor_uid[]=b1", as_admin).result(), http::status::no_content);
  EXPECT_EQ(get("/api/svel/state", "p2").body(), R"({"anchors":2,"measurement_progress":100})");
  EXPECT_EQ(get("/api/svel/state").body(),
            R"({"anchors":4,"estimated_time_remaining":"00:00:10","measurement_progress":66})");

  // Clearing a1 clears a1-a2, leaving 1 of 3 pairs measured, which gives 33. The 2 pairs left give
  // 5 × ((3 + 1) × (2 / 2 + 1) / 2) = 20 s.
  EXPECT_EQ(ask("DELETE", "/api/anchors/neighbors?anchor_uid[]=a1", as_admin).result(), http::status::no_content);
  EXPECT_EQ(get("/api/svel/state").body(),
            R"({"anchors":4,"estimated_time_remaining":"00:00:20","measurement_progress":33})");
  // a1 has no neighbors left, yet a4 keeps a2, which was not selected.
  EXPECT_EQ(
      get("/api/anchors/neighbors?anchor_uid[]=a1&anchor_uid[]=a4").body(),
      anchors(anchor(1, "area-1", "") + "," + anchor(4, "area-2", neighbor(2, "90", R"("2023-11-14T22:14:20.000Z")"))));
  // The entries of a1-a3 are gone too, not only the adjusted values, so every history of a3 is
  // empty.
  EXPECT_EQ(get("/api/anchors/neighbors/history?anchor_uid=a3").body(),
            R"({"neighbors":[{"history":[],"uid":"a1"},{"history":[],"uid":"a4"},{"history":[],"uid":"a2"}]})");
}

// Answers are kept between requests while nothing changed in the file; each
// of these changes shows in the next answer to the same request.
TEST_F(api_service_test, kept_answers_follow_every_change_of_the_stored_rows) {
  start(true);
  const std::string neighbors = "/api/anchors/neighbors?anchor_uid[]=a3&all_neighbors";
  const std::string history_of_a3 = "/api/anchors/neighbors/history?anchor_uid=a3";
  const std::string state = "/api/svel/state";
  const auto answers = [&] {
    return get(neighbors).body() + "\n" + get(history_of_a3).body() + "\n" + get(state).body();
  };
  // The first round builds three answers, and the second finds all three kept.
  auto last = answers();
  EXPECT_EQ(answers(), last);
  EXPECT_EQ(m_kept.get_counts().misses, 3u);
  EXPECT_EQ(m_kept.get_counts().hits, 3u);

  struct change_t {
    std::string name;
    std::function<void()> make;
  };
  const auto a1 = m_storage.get_anchor("a1")->id;
  const auto a3 = m_storage.get_anchor("a3")->id;
  // Changes made through the storage object, by raw SQL on the same connection, and by another
  // connection all show up. So kept answers are dropped on changes the storage object never sees,
  // not only on its own calls.
  const std::vector<change_t> changes = {
      {"a pair measured by the collector",
       [&] {
         auto pair = *m_storage.get_measurement(a1, a3);
         history(pair.data).push_back({77, t0 + 70});
         pair.adjusted_average_measurement = {std::uint8_t{77}, t0 + 70};
         ASSERT_TRUE(m_storage.update_measurement(pair));
       }},
      {"an anchor renamed by the context",
       [&] { m_database.exec("UPDATE anchors SET mac = 'ff' WHERE anchor_id = 1;"); }},
      {"a pair made permanent", [&] { m_database.exec("UPDATE measurements SET flags = 0;"); }},
      {"a write by another connection",
       [&] {
         // A separate connection to the same file, so this change passes through none of the
         // fixture's objects.
         SQLite::Database other(m_directory.file("svel.db"), SQLite::OPEN_READWRITE);
         other.exec("UPDATE measurements SET lqi = 11, timestamp = 1700000100;");
       }},
      {"an anchor removed", [&] { ASSERT_TRUE(m_storage.delete_anchor("a4")); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    // Each change brings a new answer, then the same answer again, so each question costs one
    // build and one hit.
    const auto now = answers();
    EXPECT_NE(now, last);
    EXPECT_EQ(answers(), now);
    last = now;
  }
  // Each change cost one build per question, and nothing more.
  EXPECT_EQ(m_kept.get_counts().misses, 3u * (1 + changes.size()));
  EXPECT_EQ(m_kept.get_counts().hits, 3u * (1 + changes.size()));
  // Nothing kept is handed to another project, and refusals are never kept.
  EXPECT_EQ(get(state, "p2").body(), R"({"anchors":2,"measurement_progress":100})");
  EXPECT_EQ(get("/api/anchors/neighbors/history?anchor_uid=zz").result(), http::status::not_found);
  EXPECT_EQ(get("/api/anchors/neighbors?anchor_uid=a3").result(), http::status::bad_request);
}

// Wall-clock seconds, since exp and nbf are compared with real time, not with the fake timers.
std::int64_t seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string role_claims(const std::string& _role, const std::string& _more = "") {
  // _more is inserted after the user object, so it must begin with a comma.
  return R"({"user":{"name":"someone","role":")" + _role + R"("})" + _more + "}";
}

// With verification on, the token must be signed with the configured key and
// be within its times before its role is read; the role rules then apply as
// before.
TEST_F(api_service_test, signed_tokens_are_verified_before_the_role_is_read) {
  using test_doubles::base64url;
  using test_doubles::token_signer;
  const auto unauthorized = http::status::unauthorized;
  const std::string state = "/api/svel/state";
  const std::string neighbors = "/api/anchors/neighbors?anchor_uid[]=zz";
  for (const auto algorithm : {token_algorithm::hs256, token_algorithm::rs256, token_algorithm::es256}) {
    const std::string name = name_of(algorithm);
    SCOPED_TRACE(name);
    const token_signer own(algorithm);
    const token_signer other_key(algorithm);
    // Always differs from own: es256 when own is hs256, and hs256 otherwise.
    const token_signer other_algorithm(algorithm == token_algorithm::hs256 ? token_algorithm::es256
                                                                           : token_algorithm::hs256);
    // 60 s of leeway, enough for the case with exp 30 s past and nbf 30 s ahead.
    const token_verifier_impl verifier(algorithm, own.verification_key(), 60s);
    // Rebuilt for each algorithm, with the verifier of this round.
    start(true, false, verifier);
    const auto now = seconds_now();
    const std::string viewer_claims = role_claims("viewer");
    const std::string signed_viewer = own.token(viewer_claims);
    // The header and payload parts, everything before the last dot, over which the signature is
    // taken.
    const std::string signing_input = signed_viewer.substr(0, signed_viewer.rfind('.'));
    struct case_t {
      std::string name;
      std::string method;
      std::string target;
      std::string token;  // "<none>": no header
      http::status status;
      Matcher<std::string> body;
    };
    // An alg of none with an empty signature is refused for its algorithm, and a header containing
    // + and / is not base64url. A valid signature taken over the viewer's parts, attached to admin
    // claims, does not verify, so swapping the payload cannot raise the role. Once a token
    // verifies, the role rules apply as they do without a verifier.
    const std::vector<case_t> cases = {
        {"valid", "GET", state, signed_viewer, http::status::ok, StartsWith(R"({"anchors":4,)")},
        {"within the leeway", "GET", state,
         own.token(
             role_claims("viewer", ",\"exp\":" + std::to_string(now - 30) + ",\"nbf\":" + std::to_string(now + 30))),
         http::status::ok, StartsWith(R"({"anchors":4,)")},
        {"no token", "GET", state, "<none>", unauthorized, "\"X-User-Token\" header is required"},
        {"another key", "GET", state, other_key.token(viewer_claims), unauthorized,
         "\"X-User-Token\" signature does not verify with the configured " + name + " key"},
        {"another algorithm", "GET", state, other_algorithm.token(viewer_claims), unauthorized,
         "\"X-User-Token\" algorithm \"" + std::string(name_of(other_algorithm.algorithm())) +
             "\" is not the configured " + name},
        {"alg none", "GET", state, base64url(R"({"alg":"none"})") + "." + base64url(viewer_claims) + ".", unauthorized,
         "\"X-User-Token\" algorithm \"none\" is not the configured " + name},
        {"expired", "GET", state, own.token(role_claims("viewer", ",\"exp\":" + std::to_string(now - 3600))),
         unauthorized, StartsWith("\"X-User-Token\" expired: exp " + std::to_string(now - 3600) + ", now ")},
        {"not yet valid", "GET", state, own.token(role_claims("viewer", ",\"nbf\":" + std::to_string(now + 3600))),
         unauthorized, StartsWith("\"X-User-Token\" not yet valid: nbf " + std::to_string(now + 3600) + ", now ")},
        {"two parts", "GET", state, signing_input, unauthorized,
         "\"X-User-Token\" malformed: not three parts separated by \".\""},
        {"a header in the standard alphabet", "GET", state, "a+b/" + signed_viewer.substr(signed_viewer.find('.')),
         unauthorized, "\"X-User-Token\" malformed: the header is not base64url"},
        {"the unsigned token of before", "GET", state, viewer, unauthorized,
         StartsWith("\"X-User-Token\" malformed: the header is not ")},
        {"a signature over other bytes", "DELETE", neighbors,
         base64url(R"({"alg":")" + name + R"("})") + "." + base64url(role_claims("company admin")) + "." +
             own.signature(signing_input),
         unauthorized, "\"X-User-Token\" signature does not verify with the configured " + name + " key"},
        // Verified, then read as before.
        {"a signed token without a role", "GET", state, own.token(R"({"user":{"name":"x"}})"), unauthorized,
         "X-User-Token: could not find 'role' in object '<payload>.user'\n"},
        {"a reader's valid token deletes", "DELETE", neighbors, signed_viewer, unauthorized,
         "You are not authorized to perform this operation"},
        {"an admin's valid token deletes", "DELETE", neighbors, own.token(role_claims("company admin")),
         http::status::no_content, ""},
        {"an admin's token of another key deletes", "DELETE", neighbors, other_key.token(role_claims("company admin")),
         unauthorized, "\"X-User-Token\" signature does not verify with the configured " + name + " key"},
    };
    for (const auto& entry : cases) {
      SCOPED_TRACE(entry.name);
      header_list headers{{"X-User-Project", "p1"}};
      if (entry.token != "<none>") {
        headers.emplace_back("X-User-Token", entry.token);
      }
      const auto answer = ask(entry.method, entry.target, headers);
      EXPECT_EQ(answer.result(), entry.status);
      EXPECT_THAT(answer.body(), entry.body);
      // Content type is checked only on refusals, since the successes are JSON or an empty 204.
      if (answer.result() == unauthorized) {
        EXPECT_EQ(answer[http::field::content_type], "text/html");
      }
    }
  }
}

// Kept answers save the building, never the checks.
TEST_F(api_service_test, a_kept_answer_is_refused_to_a_token_that_fails_verification) {
  // Both signers use es256 but different keys; only own's key is configured.
  const test_doubles::token_signer own(token_algorithm::es256);
  const test_doubles::token_signer other_key(token_algorithm::es256);
  const token_verifier_impl verifier(token_algorithm::es256, own.verification_key(), 60s);
  start(true, false, verifier);
  const auto as = [](const std::string& _token) {
    return header_list{{"X-User-Project", "p1"}, {"X-User-Token", _token}};
  };
  const std::string valid = own.token(role_claims("viewer"));
  // The first request builds the answer, and the second finds it kept.
  const auto built = ask("GET", "/api/svel/state", as(valid));
  ASSERT_EQ(built.result(), http::status::ok);
  EXPECT_EQ(ask("GET", "/api/svel/state", as(valid)).body(), built.body());
  ASSERT_EQ(m_kept.get_counts().hits, 1u);

  // Another key, an expired token, and the fixture's unsigned token.
  const std::vector<std::string> refused = {
      other_key.token(role_claims("viewer")),
      own.token(role_claims("viewer", ",\"exp\":" + std::to_string(seconds_now() - 3600))),
      viewer,
  };
  for (const auto& token : refused) {
    const auto answer = ask("GET", "/api/svel/state", as(token));
    EXPECT_EQ(answer.result(), http::status::unauthorized) << token;
    EXPECT_THAT(answer.body(), StartsWith("\"X-User-Token\" ")) << token;
  }
  // No refusal was served from the kept answer or built a new one. The counts stay at 1 and 1, so
  // verification comes before the lookup.
  EXPECT_EQ(m_kept.get_counts().hits, 1u);
  EXPECT_EQ(m_kept.get_counts().misses, 1u);
}

TEST_F(api_service_test, without_authorization_no_token_is_read) {
  start(false);
  // With authorization off, even a malformed token is ignored.
  const header_list project_only{{"X-User-Project", "p1"}, {"X-User-Token", "not a token"}};
  EXPECT_EQ(ask("GET", "/api/svel/state", project_only).result(), http::status::ok);
  // A DELETE with no token at all succeeds. area-2 selects a4, which clears a2-a4 and leaves 1 of
  // 3 pairs measured: 33, and 20 s for the 2 pairs left.
  EXPECT_EQ(ask("DELETE", "/api/anchors/neighbors?area_uid=area-2", {{"X-User-Project", "p1"}}).result(),
            http::status::no_content);
  EXPECT_EQ(get("/api/svel/state").body(),
            R"({"anchors":4,"estimated_time_remaining":"00:00:20","measurement_progress":33})");
  // The project header is still required, and it is checked before the unknown route.
  EXPECT_EQ(ask("GET", "/nowhere", {}).body(), "\"X-User-Project\" header is required");
}

TEST_F(api_service_test, a_busy_cpu_refuses_every_request_until_it_calms_down) {
  // The columns are user, nice, system, idle and the rest, so busy starts at 200 and idle at 800.
  write_file(m_stat_file, "cpu  100 0 100 800 0 0 0 0\n");
  start(true, true);
  // 93 is above the upper threshold of 80, so every request is refused from here on.
  write_file(m_stat_file, "cpu  1030 0 100 870 0 0 0 0\n");  // 930 of 1000 ticks busy
  m_timers.advance(5s);
  // A bad target and no headers at all still give 429, so throttling is checked before anything
  // else.
  const auto refused = ask("POST", "/%zz|", {});
  EXPECT_EQ(refused.result(), http::status::too_many_requests);
  EXPECT_EQ(refused.body(), "Too many requests. Current CPU utilization is 93%");
  EXPECT_EQ(refused[http::field::content_type], "text/html");

  write_file(m_stat_file, "cpu  1030 0 200 1770 0 0 0 0\n");  // 100 of 1000
  // 10 is below the lower threshold of 50, so refusing ends.
  m_timers.advance(5s);
  EXPECT_EQ(get("/api/svel/state", "p2").result(), http::status::ok);
}

// 5 s x (((3 + 1) x (u / 2 + 1)) / 2), in whole numbers.
TEST_F(api_service_test, the_estimate_counts_rounds_of_requests_over_the_unmeasured_pairs) {
  start(false);
  // Traced: u = 3 gives 3 / 2 = 1, then (3 + 1) × (1 + 1) / 2 = 4, and 5 × 4 = 20 s. u = 1000
  // gives 4 × 501 / 2 = 1002, and 5 × 1002 = 5010 s, which is 01:23:30.
  const std::vector<std::pair<std::uint32_t, std::string>> estimates = {
      {1, "00:00:10"}, {2, "00:00:20"}, {3, "00:00:20"}, {7, "00:00:40"}, {1000, "01:23:30"}};
  for (const auto& [uncompleted, text] : estimates) {
    EXPECT_EQ(m_service->calculate_estimated_time_remaining(uncompleted), text) << uncompleted;
  }
}

TEST(api_service_texts, durations_and_url_encoding) {
  // Hours are not wrapped at 24, so 360000 s is 100:00:00, and a negative value takes a leading
  // minus.
  const std::vector<std::pair<std::int64_t, std::string>> durations = {{0, "00:00:00"},    {65, "00:01:05"},
                                                                       {3725, "01:02:05"}, {360000, "100:00:00"},
                                                                       {-65, "-00:01:05"}, {86399, "23:59:59"}};
  for (const auto& [seconds, text] : durations) {
    EXPECT_EQ(service::duration_to_string(seconds), text) << seconds;
  }
  // The brackets become %5B and %5D, while the ?, = and & of the query stay as they are.
  EXPECT_EQ(service::finalize_url_encoding("/a?anchor_uid[]=x&b[0]=1"), "/a?anchor_uid%5B%5D=x&b%5B0%5D=1");
}

}  // namespace
}  // namespace kavo::svel
