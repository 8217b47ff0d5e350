// The metrics listener as the service wires it: its page over real HTTP on a
// real SQLite file, beside the REST API it reports on; the events counted
// where they happen (the storage's guarded writes, the metered REST handler);
// and Prometheus's own linter on what the page serves.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <boost/beast/http/field.hpp>
#include <boost/optional.hpp>

#include "api_server/api_server_impl.h"
#include "api_server/cpu_throttling_impl.h"
#include "api_server/kept_answers_impl.h"
#include "api_server/metered_handler.h"
#include "api_server/metrics_page.h"
#include "api_server/service.h"
#include "core/core.h"
#include "core/exception.h"
#include "core/json.h"
#include "core/logger.h"
#include "fake_timers_manager.h"
#include "internal_storage/history.h"
#include "internal_storage/internal_storage_impl.h"
#include "metrics_impl.h"
#include "network_settings.h"
#include "support/api_client.h"
#include "support/promtool.h"
#include "temp_directory.h"

namespace kavo::svel {
namespace {

namespace http = boost::beast::http;
using test_doubles::client_response;
using test_doubles::header_list;
using test_doubles::request_text;

constexpr std::int64_t t0 = 1700000000;  // 2023-11-14T22:13:20Z

using labels = std::map<std::string, std::string>;
using samples = std::map<std::string, double>;

// A series as name{labels}, its labels in name order whatever order the
// exposition wrote them in.
std::string series(const std::string& _name, const labels& _labels = {}) {
  // Labels come from a std::map, so they are always written in key order. For example, series("x",
  // {{"project", "p1"}, {"kind", "permanent"}}) gives x{kind="permanent",project="p1"}. That is
  // the same key parse_samples builds from a page line, whatever order the page wrote its labels
  // in.
  std::string text = _name;
  if (!_labels.empty()) {
    const char* separator = "{";
    for (const auto& [name, value] : _labels) {
      text += separator + name + "=\"" + value + "\"";
      separator = ",";
    }
    text += "}";
  }
  return text;
}

// Every sample of an exposition in the text format, by series; a series
// written twice fails the test.
samples parse_samples(const std::string& _text) {
  samples parsed;
  std::istringstream lines(_text);
  for (std::string line; std::getline(lines, line);) {
    // Comment lines hold # HELP and # TYPE, and they carry no sample.
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The metric name ends at the first '{' when there are labels, or at the first space when
    // there are none.
    auto at = line.find_first_of("{ ");
    const auto name = line.substr(0, at);
    labels read;
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const auto equals = line.find("=\"", at);
        if (equals == std::string::npos) {
          ADD_FAILURE() << "no label value: " << line;
          return parsed;
        }
        const auto key = line.substr(at, equals - at);
        std::string value;
        // This reads one label value up to its closing quote. A backslash takes the next character
        // as it is, which covers \" and \\, except that \n becomes a newline, as the text format
        // escapes them.
        for (at = equals + 2; at < line.size() && line[at] != '"'; ++at) {
          if (line[at] == '\\' && at + 1 < line.size()) {
            ++at;
            value += line[at] == 'n' ? '\n' : line[at];
          } else {
            value += line[at];
          }
        }
        read[key] = value;
        // Here `at` sits on the closing quote. Trace `a{k="v",l="w"} 1`: after v, the next
        // character is ',', so `at` moves 2 and lands on l. After w, the next character is '}', so
        // `at` moves 1 and the loop ends on '}'.
        at += line.compare(at + 1, 1, ",") == 0 ? 2 : 1;
      }
      // This steps past '}' so that `at` points at the space before the value, as it does for a
      // line without labels.
      ++at;
    }
    // The value runs from after that space to the next space. An optional timestamp after it is
    // dropped, and without one the rest of the line is taken.
    const auto value = line.substr(at + 1, line.find(' ', at + 1) - (at + 1));
    // emplace reports false when the key already exists, so a series the page writes twice fails
    // here instead of overwriting the first value.
    EXPECT_TRUE(parsed.emplace(series(name, read), std::stod(value)).second) << "written twice: " << line;
  }
  return parsed;
}

// The series of one family (with its labels), and their values.
samples family_of(const samples& _samples, const std::string& _name) {
  samples found;
  for (const auto& [key, value] : _samples) {
    // A match is the bare name or the name followed by '{'. So "svel_project_pairs" does not pick
    // up a longer name that only starts with it, such as a _count or _bucket series.
    if (key == _name || key.rfind(_name + "{", 0) == 0) {
      found.emplace(key, value);
    }
  }
  return found;
}

// Service mode as the network settings hold it once the context API told them.
class service_mode_of : public network_settings {
 public:
  explicit service_mode_of(std::string _project_uid) : m_project_uid(std::move(_project_uid)) {}
  // Only the one project given at construction is in service mode. Every other uid answers false.
  bool is_in_service_mode(const std::string& _project_uid) const override { return _project_uid == m_project_uid; }

 private:
  std::string m_project_uid;
};

// The site of every test. p1: a1 to a4, the permanent pairs a1-a2 and a2-a3
// with an adjusted LQI and a1-a3 without one (66 % measured), the temporary
// a3-a4. p2: b1-b2 measured (100 %). p3: c1 and c2, only their temporary
// pair. p4: no anchors.
// The metrics page listens on 127.0.0.1 beside the REST API, both metered
// into one metrics_impl as the application wires them.
class metrics_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite then does not wait for the disk after each write. The database still lives in a real
    // file.
    m_database.exec("PRAGMA synchronous = OFF;");
    add_project("p1", {"a1", "a2", "a3", "a4"});
    add_project("p2", {"b1", "b2"});
    add_project("p3", {"c1", "c2"});
    add_project("p4", {});
    // Arguments are first, second, answered, temporary. p1's permanent pairs are a1-a2, a1-a3 and
    // a2-a3, and only a1-a3 is unanswered. That leaves 2 of 3 measured, which the tests expect as
    // 66 in the REST state.
    for (const auto& added : {pair("a1", "a2", true), pair("a1", "a3", false), pair("a2", "a3", true),
                              pair("a3", "a4", false, true), pair("b1", "b2", true), pair("c1", "c2", true, true)}) {
      // ASSERT inside SetUp only leaves SetUp; gtest then skips the test body because the fixture
      // failed.
      ASSERT_TRUE(m_storage.add_measurement(added));
    }
    // The stat file needs content before the throttling object below is built on its path.
    libs::core::testing::write_file(m_stat_file, "cpu  0 0 0 0 0 0 0 0\n");
    // The metrics listener answers every request through the page alone and is not metered, so
    // scrapes never show up in the request counters.
    m_metrics_server.do_on_request(
        [page = &m_page](const http_request& _request) { return page->handle_request(_request); });
    m_throttling = std::make_unique<cpu_throttling_impl>(m_timers, false, 80, 50, m_stat_file);
    m_service = std::make_unique<service>(m_storage, *m_throttling, m_rest_server, m_kept, m_log, m_settings, false);
    // REST requests are metered into the same m_events the page reads. That is how the page
    // reports on the API beside it.
    m_rest_server.do_on_request(metered(
        [api = m_service.get()](const http_request& _request) { return api->handle_request(_request); }, m_events));
  }

  void add_project(const std::string& _uid, const std::vector<std::string>& _anchors) {
    ASSERT_TRUE(m_storage.add_project(_uid));
    ASSERT_TRUE(m_storage.add_area(_uid + "-area", _uid));
    for (const auto& uid : _anchors) {
      internal_storage::anchor anchor;
      anchor.anchor_uid = uid;
      anchor.project_uid = _uid;
      // m_node_ids is never reset, so node ids, and with them the MACs, stay unique across all
      // four projects.
      anchor.node_id = ++m_node_ids;
      char mac[13];
      // The MAC is the six fixed characters plus the node id as six hex digits: node 1 gives
      // a1b2c3000001. Twelve characters and the terminator fill mac[13] exactly.
      std::snprintf(mac, sizeof mac, "a1b2c3%06x", anchor.node_id);
      anchor.mac = mac;
      anchor.area_uid = _uid + "-area";
      ASSERT_TRUE(m_storage.add_anchor(anchor));
    }
  }

  // One entry of history; an answered one gives the pair its adjusted LQI.
  internal_storage::measurement pair(const std::string& _first, const std::string& _second, bool _answered,
                                     bool _temporary = false) {
    std::vector<std::uint8_t> data;
    // The history view writes its entries into `data`, which becomes the measurement's raw
    // history.
    history view(data);
    // An answered entry carries the value 120, and an unanswered one carries none. Both are
    // stamped t0.
    view.push_back({_answered ? boost::optional<std::uint32_t>(120) : boost::none, t0});
    internal_storage::lqi_measurment adjusted;
    if (_answered) {
      adjusted = {std::uint8_t{120}, t0};
    }
    // Both anchors must already be stored, because their database ids are read here. The third
    // argument is whether the pair is temporary.
    return internal_storage::measurement(m_storage.get_anchor(_first)->id, m_storage.get_anchor(_second)->id,
                                         _temporary, false, {}, data, adjusted);
  }

  client_response ask(unsigned short _port, const std::string& _method, const std::string& _target,
                      const header_list& _headers = {}) {
    const auto answer = test_doubles::exchange(*m_loop, _port, request_text(_method, _target, _headers));
    if (!answer) {
      ADD_FAILURE() << _method << " " << _target << ": no answer";
      // A missing answer is recorded as a failure. An empty response is returned so the caller's
      // own checks fail instead of the test crashing.
      return {};
    }
    return *answer;
  }

  client_response get_page() { return ask(m_metrics_server.get_port(), "GET", "/metrics"); }
  samples scrape() {
    const auto page = get_page();
    EXPECT_EQ(page.result(), http::status::ok) << page.body();
    return parse_samples(page.body());
  }

  client_response get_state(const std::string& _project) {
    // The X-User-Project header picks the project whose state the service builds.
    return ask(m_rest_server.get_port(), "GET", "/api/svel/state", {{"X-User-Project", _project}});
  }

  // Declaration order is construction order. The logger comes before core, the temporary directory
  // before the stat file and database paths, and m_events before the storage that reports its
  // errors into it.
  libs::core::logger m_log{"svel_tests", "metrics"};
  libs::core::core::ptr m_core = libs::core::core::create(m_log);
  libs::core::events_loop::ptr m_loop = m_core->create_events_loop("test");
  libs::core::testing::temp_directory m_directory;
  std::string m_stat_file = m_directory.file("stat");
  SQLite::Database m_database{m_directory.file("svel.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  metrics_impl m_events;
  internal_storage_impl m_storage{m_database, m_log, m_events};
  kept_answers_impl m_kept{m_storage, m_log};
  // Empty until a test makes them, as in a start still waiting for the context API.
  network_settings::ptr m_network_settings;
  // The page is given this member itself, so a pointer a test sets later is seen at the next
  // scrape. The first test relies on this.
  metrics_page m_page{m_events, m_storage, m_kept, m_network_settings};
  // Port 0 lets the system choose a free port, which get_port reads back. Each listener gets its
  // own port.
  api_server_impl m_metrics_server{*m_loop, m_storage, m_log, "127.0.0.1", 0};
  api_server_impl m_rest_server{*m_loop, m_storage, m_log, "127.0.0.1", 0};
  libs::core::testing::fake_timers_manager m_timers;
  settings m_settings{3, 1, 5, 60, 2, 3600, 200, 100};
  // This is built in SetUp instead of here because the stat file it reads must be written first.
  std::unique_ptr<cpu_throttling_impl> m_throttling;
  service::ptr m_service;
  std::uint32_t m_node_ids = 0;
};

TEST_F(metrics_test, each_project_shows_its_anchors_pairs_progress_as_the_rest_state_and_service_mode) {
  // Until the network settings exist no project is in service mode.
  const auto before = scrape();
  // m_network_settings is still empty here, and p2 shows 0 rather than having no series.
  EXPECT_EQ(before.at(series("svel_project_service_mode", {{"project", "p2"}})), 0);
  m_network_settings = std::make_unique<service_mode_of>("p2");

  // No project, no token: the page is for the monitoring, not for users.
  const auto page = get_page();
  ASSERT_EQ(page.result(), http::status::ok) << page.body();
  // This is the content type of the Prometheus text exposition format, version 0.0.4.
  EXPECT_EQ(page.at(http::field::content_type), "text/plain; version=0.0.4; charset=utf-8");
  const auto figures = parse_samples(page.body());

  struct case_t {
    std::string project;
    double anchors, permanent_pairs, temporary_pairs;
    boost::optional<unsigned> percent;  // of GET /api/svel/state; none: no permanent pairs
    double service_mode;
  };
  // p3's only pair is temporary, so it has no permanent pairs. Like p4, it then gets neither a
  // progress in the state nor a ratio series.
  const std::vector<case_t> cases = {
      {"p1", 4, 3, 1, 66u, 0},
      {"p2", 2, 1, 0, 100u, 1},
      {"p3", 2, 0, 1, boost::none, 0},
      {"p4", 0, 0, 0, boost::none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    const labels project{{"project", c.project}};
    EXPECT_EQ(figures.at(series("svel_project_anchors", project)), c.anchors);
    EXPECT_EQ(figures.at(series("svel_project_pairs", {{"project", c.project}, {"kind", "permanent"}})),
              c.permanent_pairs);
    EXPECT_EQ(figures.at(series("svel_project_pairs", {{"project", c.project}, {"kind", "temporary"}})),
              c.temporary_pairs);
    EXPECT_EQ(figures.at(series("svel_project_service_mode", project)), c.service_mode);

    const auto state = get_state(c.project);
    ASSERT_EQ(state.result(), http::status::ok) << state.body();
    const auto document = libs::core::json::try_parse(state.body());
    ASSERT_TRUE(document.ok) << state.body();
    const auto progress = figures.find(series("svel_project_measurement_progress_ratio", project));
    if (c.percent) {
      EXPECT_EQ(document.result["measurement_progress"].asUInt(), *c.percent) << state.body();
      ASSERT_NE(progress, figures.end());
      // For p1 this is 66 / 100.0 = 0.66. The page's ratio must agree with the percent the REST
      // state reports.
      EXPECT_DOUBLE_EQ(progress->second, *c.percent / 100.0);
    } else {
      EXPECT_FALSE(document.result.isMember("measurement_progress")) << state.body();
      EXPECT_EQ(progress, figures.end()) << "a ratio for a project without permanent pairs";
    }
  }
  // There is one anchors series per project, p4 included with 0.
  EXPECT_EQ(family_of(figures, "svel_project_anchors").size(), cases.size());
  // Only p1 and p2 have permanent pairs, so only they get a ratio.
  EXPECT_EQ(family_of(figures, "svel_project_measurement_progress_ratio").size(), 2u);

  // Figures of the moment: a pair measured since shows at the next scrape.
  auto measured = pair("a1", "a3", true);
  // This turns a1-a3 into an answered pair, so all 3 of p1's permanent pairs are measured and the
  // ratio becomes 3/3 = 1.0.
  ASSERT_TRUE(m_storage.update_measurement(measured));
  EXPECT_DOUBLE_EQ(scrape().at(series("svel_project_measurement_progress_ratio", {{"project", "p1"}})), 1.0);
}

TEST_F(metrics_test, build_info_names_the_version_of_the_server_field_and_process_figures_are_read_at_each_scrape) {
  const auto page = get_page();
  const std::string server(page.at(http::field::server));
  // The Server header must begin with "svel_". The text after those five characters is the version
  // the page must report.
  ASSERT_EQ(server.rfind("svel_", 0), 0u) << server;
  const auto first = parse_samples(page.body());
  EXPECT_EQ(family_of(first, "svel_build_info"),
            (samples{{series("svel_build_info", {{"version", server.substr(5)}}), 1}}));

  const auto now = static_cast<double>(std::time(nullptr));
  const auto started = first.at("process_start_time_seconds");
  // The one-second margin allows for the start time and `now` being rounded to different seconds.
  EXPECT_LE(started, now + 1);
  EXPECT_GE(started, now - 3600) << "this test process started within the hour";
  EXPECT_GT(first.at("process_resident_memory_bytes"), 1024 * 1024);

  // Eight more descriptors and a fifth of a second of CPU time are seen at the next scrape.
  std::vector<int> descriptors;
  for (int i = 0; i < 8; ++i) {
    // O_CLOEXEC keeps these descriptors out of any child process the test might start.
    descriptors.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  timespec from{}, at{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &from);
  // This busy-waits until the process has used 0.2 s of CPU time. The check below asks for only
  // 0.1 s more, which leaves room for how the page reads and rounds CPU time.
  do {
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
  } while ((at.tv_sec - from.tv_sec) * 1000000000L + (at.tv_nsec - from.tv_nsec) < 200000000L);
  const auto second = scrape();
  // The descriptors are closed only after the scrape, so they are still open while the page counts
  // them.
  for (const int descriptor : descriptors) {
    ::close(descriptor);
  }
  EXPECT_GE(second.at("process_open_fds"), first.at("process_open_fds") + 8);
  EXPECT_GE(second.at("process_cpu_seconds_total"), first.at("process_cpu_seconds_total") + 0.1);
  // The start time is read again at each scrape but must not move.
  EXPECT_EQ(second.at("process_start_time_seconds"), started);
}

TEST_F(metrics_test, any_other_target_or_method_is_404) {
  struct case_t {
    std::string method;
    std::string target;
    http::status status;
  };
  const std::vector<case_t> cases = {
      {"GET", "/metrics", http::status::ok},
      // Scrapers may add parameters; they change nothing.
      {"GET", "/metrics?name[]=svel_build_info", http::status::ok},
      {"GET", "/", http::status::not_found},
      {"GET", "/metrics/", http::status::not_found},
      {"GET", "/metricsx", http::status::not_found},
      {"GET", "/Metrics", http::status::not_found},
      {"GET", "/metrics/x", http::status::not_found},
      {"GET", "/api/svel/state", http::status::not_found},
      {"POST", "/metrics", http::status::not_found},
      {"PUT", "/metrics", http::status::not_found},
      {"DELETE", "/metrics", http::status::not_found},
      {"OPTIONS", "/metrics", http::status::not_found},
  };
  for (const auto& c : cases) {
    const auto answer = ask(m_metrics_server.get_port(), c.method, c.target);
    EXPECT_EQ(answer.result(), c.status) << c.method << " " << c.target << "\n" << answer.body();
    // A 404 answer must not carry the page. Only the 200 cases may contain svel_build_info.
    EXPECT_EQ(answer.body().find("svel_build_info") != std::string::npos, c.status == http::status::ok)
        << c.method << " " << c.target;
  }
}

TEST_F(metrics_test, a_failed_guarded_write_counts_as_a_storage_error_of_its_operation) {
  // Before any failure the family has no series at all, not a series at 0.
  EXPECT_TRUE(family_of(scrape(), "svel_storage_errors_total").empty());

  // The same pair and the same anchor once more: their keys are taken.
  EXPECT_FALSE(m_storage.add_measurement(pair("a1", "a2", true)));
  // b1-b2 was stored in SetUp as answered. Unanswered, it is still the same pair and still
  // clashes.
  EXPECT_FALSE(m_storage.add_measurement(pair("b1", "b2", false)));
  // This re-adds a1 with its own stored body, so every key it has is already taken.
  EXPECT_FALSE(m_storage.add_anchor(m_storage.get_anchor("a1")->body));

  // The counts are per operation: the two refused measurements and the one refused anchor.
  EXPECT_EQ(family_of(scrape(), "svel_storage_errors_total"),
            (samples{{series("svel_storage_errors_total", {{"operation", "add_measurement"}}), 2},
                     {series("svel_storage_errors_total", {{"operation", "add_anchor"}}), 1}}));
}

TEST_F(metrics_test, the_metered_handler_counts_and_times_each_request_by_route_and_status) {
  struct case_t {
    std::string target;
    const char* route;
    unsigned status;  // what the handler answers
  };
  const std::vector<case_t> cases = {
      {"/api/anchors/neighbors", "neighbors", 200},
      {"/api/anchors/neighbors?x", "neighbors", 400},
      {"/api/anchors/neighbors/?anchor_uid[]=a1", "neighbors", 200},
      {"/api/anchors/neighbors/history", "history", 400},
      {"/api/anchors/neighbors/history/?anchor_uid=a1", "history", 200},
      {"/api/anchors/neighbors/history?anchor_uid=x", "history", 404},
      {"/api/svel/state", "state", 200},
      {"/api/svel/state/", "state", 200},
      {"/api/svel/state?x=1", "state", 400},
      {"/other", "other", 400},
      {"/", "other", 400},
      {"*", "other", 400},
      {"", "other", 400},
      {"?/api/svel/state", "other", 400},
      {"/api/svel", "other", 400},
      {"/api/svel/state//", "other", 400},
      {"/api/svel/state/x", "other", 400},
      {"/api/anchors/neighbors/history/x", "other", 400},
      {"/API/svel/state", "other", 400},
      {"/api/anchors/neighbors#history", "other", 400},
  };
  // The handler lambda captures `next` by reference and answers the status of the case being run.
  std::size_t next = 0;
  const auto handler = metered(
      [&](const http_request& _request) {
        return make_response(_request, static_cast<http::status>(cases[next].status), "text/plain", "");
      },
      m_events);
  samples expected_requests;
  std::map<std::string, double> requests_of_route;
  for (next = 0; next < cases.size(); ++next) {
    const auto& c = cases[next];
    // The cases show the rules of route_of. A query and one trailing slash keep the route, but
    // "//", an extra segment, a different case or a '#' make it "other".
    EXPECT_STREQ(route_of(c.target), c.route) << c.target;
    http_request request{http::verb::get, c.target, 11};
    EXPECT_EQ(handler(request).result_int(), c.status) << c.target;
    // This builds one expected counter per route and status pair. Repeats such as neighbors 200
    // add up.
    expected_requests[series("svel_http_requests_total", {{"route", c.route}, {"code", std::to_string(c.status)}})] +=
        1;
    requests_of_route[c.route] += 1;
  }

  // A handler that throws is counted as the 500 that the server answers for it.
  m_rest_server.do_on_request(metered(
      [](const http_request&) -> http_response { throw libs::core::exception("handler failed", CORE_LOCATION); },
      m_events));
  // The server turns the exception into a 500, and the metered wrapper must count that same 500
  // under route "state".
  EXPECT_EQ(get_state("p1").result(), http::status::internal_server_error);
  expected_requests[series("svel_http_requests_total", {{"route", "state"}, {"code", "500"}})] += 1;
  requests_of_route["state"] += 1;

  const auto figures = scrape();
  // The family must match exactly, so a missing route, an extra code or a wrong count all fail.
  EXPECT_EQ(family_of(figures, "svel_http_requests_total"), expected_requests);
  // Each request timed once, and in well under a second.
  samples expected_counts;
  samples expected_within_a_second;
  // Every request is timed once, so each route's duration count equals its request count. Each of
  // them also falls in the le="1" bucket.
  for (const auto& [route, count] : requests_of_route) {
    expected_counts[series("svel_http_request_duration_seconds_count", {{"route", route}})] = count;
    expected_within_a_second[series("svel_http_request_duration_seconds_bucket", {{"route", route}, {"le", "1"}})] =
        count;
  }
  EXPECT_EQ(family_of(figures, "svel_http_request_duration_seconds_count"), expected_counts);
  for (const auto& [bucket, count] : expected_within_a_second) {
    EXPECT_EQ(figures.at(bucket), count) << bucket;
  }
}

// Object types and actions come from the notification publisher: however
// many it invents, the page keeps a bounded number of series.
TEST_F(metrics_test, notification_kinds_beyond_the_limit_count_as_other) {
  const auto limit = metrics_impl::max_notification_kinds;
  // The first `limit` objects get series of their own. The 8 after them must fold into
  // other/other.
  for (std::size_t i = 0; i < limit + 8; ++i) {
    m_events.notification("OBJECT_" + std::to_string(i), "created");
  }
  // OBJECT_0 already has a series, so this adds to it and makes 2.
  m_events.notification("OBJECT_0", "created");
  // A new object past the limit also folds in, and its action is reported as "other" too. That
  // makes other/other 8 + 1 = 9, and limit + 1 series in all.
  m_events.notification("OBJECT_" + std::to_string(limit + 20), "deleted");

  const auto notifications = family_of(scrape(), "svel_notifications_total");
  EXPECT_EQ(notifications.size(), limit + 1);
  EXPECT_EQ(notifications.at(series("svel_notifications_total", {{"object", "OBJECT_0"}, {"action", "created"}})), 2);
  EXPECT_EQ(notifications.at(series("svel_notifications_total",
                                    {{"object", "OBJECT_" + std::to_string(limit - 1)}, {"action", "created"}})),
            1);
  EXPECT_EQ(notifications.at(series("svel_notifications_total", {{"object", "other"}, {"action", "other"}})), 9);
}

TEST_F(metrics_test, promtool_finds_nothing_to_report_in_a_page_with_every_family_counted) {
  // With p1 in service mode, the service-mode family holds a 1 as well as 0s.
  m_network_settings = std::make_unique<service_mode_of>("p1");
  for (const auto kind : {metrics::command::multicast, metrics::command::parameter_request}) {
    m_events.command_sent(kind);
  }
  m_events.command_queue_full();
  for (const auto kind : {metrics::report::raw_msg, metrics::report::param_p}) {
    m_events.report_received(kind);
  }
  m_events.report_ignored("unknown_reporter");
  m_events.history_entry(true);
  m_events.history_entry(false);
  m_events.context_load("zan_anchors", true);
  m_events.context_load("sublocations", false);
  m_events.notification("ZAN_ANCHOR", "created");
  // The pair already exists, so this refused write fills svel_storage_errors_total.
  EXPECT_FALSE(m_storage.add_measurement(pair("a1", "a2", true)));
  // Built, kept, and refused.
  EXPECT_EQ(get_state("p1").result(), http::status::ok);
  EXPECT_EQ(get_state("p1").result(), http::status::ok);
  // Without the X-User-Project header, the service answers 400.
  EXPECT_EQ(ask(m_rest_server.get_port(), "GET", "/api/svel/state").result(), http::status::bad_request);

  const auto page = get_page();
  ASSERT_EQ(page.result(), http::status::ok);
  const auto figures = parse_samples(page.body());
  for (const auto* name : {"svel_build_info",
                           "process_start_time_seconds",
                           "process_cpu_seconds_total",
                           "process_resident_memory_bytes",
                           "process_open_fds",
                           "svel_commands_sent_total",
                           "svel_command_queue_full_total",
                           "svel_reports_received_total",
                           "svel_reports_ignored_total",
                           "svel_history_entries_total",
                           "svel_storage_errors_total",
                           "svel_context_loads_total",
                           "svel_notifications_total",
                           "svel_http_requests_total",
                           "svel_http_request_duration_seconds_count",
                           "svel_http_kept_answers_total",
                           "svel_project_anchors",
                           "svel_project_pairs",
                           "svel_project_measurement_progress_ratio",
                           "svel_project_service_mode"}) {
    EXPECT_FALSE(family_of(figures, name).empty()) << name << " missing from\n" << page.body();
  }
  EXPECT_EQ(figures.at(series("svel_http_kept_answers_total", {{"result", "hit"}})), 1);
  EXPECT_EQ(figures.at(series("svel_http_kept_answers_total", {{"result", "miss"}})), 1);

  // promtool runs on the served body, with the temporary directory as its place to work. A clean
  // page means exit status 0 and no output at all.
  const auto verdict = test_doubles::check_metrics(page.body(), m_directory.path());
  EXPECT_EQ(verdict.status, "exit status 0") << verdict.output;
  EXPECT_EQ(verdict.output, "") << page.body();
}

}  // namespace
}  // namespace kavo::svel
