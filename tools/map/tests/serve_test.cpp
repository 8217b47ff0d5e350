// svel-map --serve as an operator runs it: the built program as a child
// process, over real HTTP on 127.0.0.1, in front of a stand-in for svel's
// REST API and a real SQLite file of svel's.
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional/optional_io.hpp>

#include "options.h"
#include "support/child_process.h"
#include "svel_database.h"
#include "temp_directory.h"
#include "test_http_server.h"

namespace kavo::svel::map {
namespace {

using boost::asio::ip::tcp;
using libs::core::testing::read_file;
using libs::core::testing::refused_port;
using libs::core::testing::temp_directory;
using libs::core::testing::test_http_server;
using test_doubles::child_process;
using test_doubles::describe_status;
using test_doubles::poll_until;
using test_doubles::stop_signals_caught;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace http = boost::beast::http;

// Expiry set on each client stream before it connects.
constexpr std::chrono::seconds client_deadline{10};

// Projects "north" (anchors a, b, c: a weak pair b-c and a pair a-c never
// measured) and "south", and "a&<b>" with a floor and no anchor yet.
void write_svel_database(const std::string& _file) {
  // Opens or creates the file, then builds svel's tables with the shared helper before filling
  // them.
  SQLite::Database database(_file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  test_database::create_svel_tables(database);
  // 'a&<b>' has an area row but no projects row, yet the index and start-up tests expect it among
  // the projects.
  database.exec("INSERT INTO projects (project_uid) VALUES ('north'), ('south')");
  database.exec("INSERT INTO areas VALUES ('n1', 'north'), ('s1', 'south'), ('x1', 'a&<b>')");
  // Anchor 'a' is the only one whose last value is 1; the data test reads it back as battery true
  // and its coordinates as position [1000,2000,300].
  database.exec(
      "INSERT INTO anchors VALUES (1, 'a', 'north', 'm1', 1, 'n1', 1000, 2000, 300, 1), "
      "(2, 'b', 'north', 'm2', 2, 'n1', 5000, 0, 0, 0), (3, 'c', 'north', 'm3', 3, 'n1', 0, 5000, 0, 0), "
      "(4, 's-1', 'south', 'm4', 4, 's1', 0, 0, 0, 0)");
  // Pairs are given by anchor row id. a-b holds six answers of 150, and b-c holds five of 60,
  // which the data test expects as a weak link. a-c has no entries, which health reports as never
  // measured.
  test_database::insert_pair(database, 1, 2, test_database::history_entries(6, 150));
  test_database::insert_pair(database, 2, 3, test_database::history_entries(5, 60));
  test_database::insert_pair(database, 1, 3, {});
}

const std::string ts = R"("ts":"2024-03-05T10:00:00.000Z")";
// _lqi goes into the JSON as raw text, so "null" gives an unanswered neighbour, whose timestamp is
// then null as well.
std::string neighbor(const std::string& _uid, const std::string& _lqi) {
  const auto time = _lqi == "null" ? std::string(R"("ts":null)") : ts;
  return R"({"lqi":)" + _lqi + R"(,"mac":"m","node_id":1,)" + time + R"(,"uid":")" + _uid + R"("})";
}
// An anchor in area n1 with the given neighbour objects joined by commas.
std::string anchor(const std::string& _uid, const std::vector<std::string>& _neighbors) {
  std::string list;
  for (const auto& entry : _neighbors)
    list += (list.empty() ? "" : ",") + entry;
  return R"({"area_uid":"n1","mac":"m","node_id":1,"uid":")" + _uid + R"(","neighbors":[)" + list + "]}";
}
// A parse failure is recorded and a null value returned, so the comparisons that follow fail
// visibly instead of reading garbage.
Json::Value parsed_json(const std::string& _text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(_text.data(), _text.data() + _text.size(), &value, &errors))
    ADD_FAILURE() << "no JSON: " << errors << _text;
  return value;
}

// A header that is absent becomes an empty string.
struct http_answer {
  int status = 0;
  std::string content_type;
  std::string cache_control;
  std::string body;
};

// One GET on a fresh connection to 127.0.0.1. Errors from connect, write or read throw out of the
// calling test.
http_answer http_get(unsigned short _port, const std::string& _target) {
  boost::asio::io_context context;
  boost::beast::tcp_stream stream(context);
  stream.expires_after(client_deadline);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), _port));
  // 11 is HTTP/1.1, which needs the Host header set next.
  http::request<http::empty_body> request(http::verb::get, _target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {static_cast<int>(response.result_int()), std::string(response[http::field::content_type]),
          std::string(response[http::field::cache_control]), response.body()};
}

// svel-map --serve 127.0.0.1:<a free port> with these arguments, up and
// listening once constructed; killed when the test did not stop it.
class served_map {
 public:
  // The port is taken from refused_port before the child starts. That number then names the server
  // in its arguments, in the expected banner line and in every request.
  served_map(const temp_directory& _directory, const std::string& _name, std::vector<std::string> _arguments)
      : m_port(refused_port()), m_output(_directory.file(_name + ".out")) {
    // --serve and its endpoint go in front of the caller's arguments.
    _arguments.insert(_arguments.begin(), {"--serve", "127.0.0.1:" + std::to_string(m_port)});
    m_process = std::make_unique<child_process>(SVEL_MAP_BINARY, _arguments, m_output);
    const auto line = "svel-map: serving http://127.0.0.1:" + std::to_string(m_port) + "/ (projects: ";
    // Waits for the banner line or for the child to exit. An exit fails the test with the child's
    // output, so start-up errors show.
    if (!poll_until([&] { return output().find(line) != std::string::npos || m_process->exited(); }))
      ADD_FAILURE() << "not serving: " << output();
  }

  unsigned short port() const { return m_port; }
  std::string output() const { return read_file(m_output); }
  http_answer get(const std::string& _target) const { return http_get(m_port, _target); }

  // Signals only after the child reports its stop signals caught; sent earlier, the signal would
  // meet the default action. Returns the described exit status, or "no exit".
  std::string stop(int _signal) {
    EXPECT_TRUE(poll_until([&] { return stop_signals_caught(m_process->pid()); }));
    m_process->signal(_signal);
    const auto status = m_process->wait_exit();
    return status ? describe_status(*status) : "no exit";
  }

 private:
  unsigned short m_port;
  // The file the child's output is written to, read back by output().
  std::string m_output;
  std::unique_ptr<child_process> m_process;
};

// The rows of the index page: project, then its cells' text.
std::vector<std::vector<std::string>> index_rows(const std::string& _page) {
  std::vector<std::vector<std::string>> rows;
  // Rows are matched lazily within one tr. In this regex grammar "." stops at a newline, so each
  // row must sit on one line of the page.
  const std::regex row(R"re(<tr data-project="([^"]*)">(.*?)</tr>)re");
  // For each cell, a link target comes before the text. For example, <td><a
  // href="/projects/north">north gives "/projects/north", then "north". The text ends at the first
  // "<".
  const std::regex cell(R"re(<td[^>]*>(?:<a href="([^"]*)">)?([^<]*))re");
  for (std::sregex_iterator i(_page.begin(), _page.end(), row), end; i != end; ++i) {
    std::vector<std::string> cells{(*i)[1]};
    const std::string content = (*i)[2];
    for (std::sregex_iterator j(content.begin(), content.end(), cell); j != end; ++j) {
      // A cell without a link adds only its text.
      if ((*j)[1].matched)
        cells.push_back((*j)[1]);
      cells.push_back((*j)[2]);
    }
    rows.push_back(cells);
  }
  return rows;
}

// Each case appends options to a valid --url and --project, and parsing must fail with a message
// naming the option. An empty --serve value gives the message ending in "not " and nothing after
// it.
TEST(serve_options_test, serve_values_and_the_options_it_excludes_are_usage_errors_naming_the_option) {
  const std::vector<std::string> base{"--url", "http://h", "--project", "p"};
  const std::string bad_serve = "--serve must be [ADDRESS:]PORT, an IP address and a port 0-65535, not ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--serve", "-1"}, bad_serve + "-1"},
      {{"--serve", "65536"}, bad_serve + "65536"},
      {{"--serve", "http"}, bad_serve + "http"},
      {{"--serve", ""}, bad_serve},
      {{"--serve", "127.0.0.1:"}, bad_serve + "127.0.0.1:"},
      {{"--serve", ":8080"}, bad_serve + ":8080"},
      {{"--serve", "localhost:8080"}, bad_serve + "localhost:8080"},
      {{"--serve", "127.0.0:8080"}, bad_serve + "127.0.0:8080"},
      {{"--serve", "127.0.0.1:80x"}, bad_serve + "127.0.0.1:80x"},
      {{"--serve"}, "--serve needs a value"},
      {{"--serve", "8080", "--refresh", "0"}, "--refresh must be 1-3600, not 0"},
      {{"--serve", "8080", "--refresh", "3601"}, "--refresh must be 1-3600, not 3601"},
      {{"--refresh", "5"}, "--refresh needs --serve"},
      {{"--weak-lqi", "80"}, "--weak-lqi needs --health, --serve or --db"},
      {{"--serve", "8080", "--health"}, "--health does not go with --serve"},
      {{"--serve", "8080", "--out", "d"}, "--out does not go with --serve"},
      {{"--serve", "8080", "--table"}, "--table does not go with --serve"},
      {{"--serve", "8080", "--neighbors", "f"}, "--neighbors does not go with --serve"},
      {{"--serve", "8080", "--json"}, "--json does not go with --serve"},
  };
  for (const auto& [options, error] : cases) {
    auto arguments = base;
    arguments.insert(arguments.end(), options.begin(), options.end());
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const auto parsed = parse_options(arguments);
    EXPECT_FALSE(parsed.ok);
    EXPECT_THAT(parsed.error, HasSubstr(error));
  }
  // These lack --url, or lack both --project and --db, so they run without the base.
  const std::vector<std::pair<std::vector<std::string>, std::string>> needs{
      {{"--serve", "8080", "--project", "p"}, "--serve reads svel's REST API: give --url"},
      {{"--serve", "8080", "--url", "http://h"}, "--serve needs --project, or --db"},
  };
  for (const auto& [arguments, error] : needs) {
    const auto parsed = parse_options(arguments);
    EXPECT_FALSE(parsed.ok);
    EXPECT_THAT(parsed.error, HasSubstr(error));
  }

  struct accepted_case {
    std::vector<std::string> arguments;
    std::string endpoint;
    int refresh_seconds;
  };
  const std::vector<accepted_case> accepted{
      {{"--serve", "8080", "--url", "http://h", "--project", "p"}, "127.0.0.1:8080", 10},
      {{"--serve", "0", "--url", "http://h", "--project", "p"}, "127.0.0.1:0", 10},
      {{"--serve", "0.0.0.0:1", "--url", "http://h", "--db", "svel.db", "--refresh", "1"}, "0.0.0.0:1", 1},
      {{"--serve", "[::1]:65535", "--url", "http://h", "--db", "f", "--refresh", "3600", "--weak-lqi", "70",
        "--fall-lqi", "5", "--min-lqi", "30"},
       "[::1]:65535",
       3600},
  };
  for (const auto& [arguments, endpoint, refresh_seconds] : accepted) {
    const auto parsed = parse_options(arguments);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_TRUE(parsed.value.serve);
    std::ostringstream text;
    text << *parsed.value.serve;
    EXPECT_EQ(text.str(), endpoint);
    EXPECT_EQ(parsed.value.refresh_seconds, refresh_seconds);
  }
  // The last accepted case also gives --weak-lqi 70 beside --serve.
  EXPECT_EQ(parse_options(accepted.back().arguments).value.thresholds.weak_lqi, 70);
  // Pages written with --db carry the health findings, judged by these thresholds too.
  const auto pages = parse_options({"--url", "http://h", "--project", "p", "--db", "f", "--weak-lqi", "70"});
  // Without --serve, --db also admits the thresholds.
  ASSERT_TRUE(pages.ok) << pages.error;
  EXPECT_EQ(pages.value.thresholds.weak_lqi, 70);
}

// Rows come sorted by project. "a&<b>" is HTML-escaped in the text and percent-encoded in the
// link. Each row makes one request for svel's state, carrying the token and the project as
// headers, so three projects give three requests.
TEST(serve_test, the_index_lists_every_project_of_the_database_with_svels_measurement_state_or_its_refusal) {
  temp_directory directory("svel-map-serve");
  const auto database = directory.file("svel.db");
  write_svel_database(database);
  test_http_server svel;
  // The same answer serves every request to this target.
  svel.script("/api/svel/state",
              {200, R"({"anchors":3,"estimated_time_remaining":"00:00:40","measurement_progress":66})", {}, ""});
  served_map server(directory, "index",
                    {"--url", svel.address(), "--db", database, "--token", "secret", "--refresh", "7"});
  EXPECT_THAT(server.output(), HasSubstr("(projects: a&<b>, north, south)\n"));

  const auto index = server.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.cache_control, "no-store");
  // --refresh 7 appears as the index's meta refresh.
  EXPECT_THAT(index.body, HasSubstr(R"(<meta http-equiv="refresh" content="7">)"));
  EXPECT_THAT(
      index_rows(index.body),
      ElementsAre(ElementsAre("a&amp;&lt;b&gt;", "/projects/a%26%3Cb%3E", "a&amp;&lt;b&gt;", "3", "66", "00:00:40"),
                  ElementsAre("north", "/projects/north", "north", "3", "66", "00:00:40"),
                  ElementsAre("south", "/projects/south", "south", "3", "66", "00:00:40")))
      << index.body;
  const auto asked = svel.requests();
  ASSERT_EQ(asked.size(), 3u);
  std::vector<std::string> projects;
  for (const auto& request : asked) {
    EXPECT_EQ(request.target, "/api/svel/state");
    EXPECT_EQ(request.header("X-User-Token"), std::string("secret"));
    projects.push_back(request.header("X-User-Project").value_or("none"));
  }
  EXPECT_THAT(projects, ElementsAre("a&<b>", "north", "south"));

  // A project without measurements has neither figure; a refusal is shown in its row.
  svel.script("/api/svel/state", {{200, R"({"anchors":0})", {}, ""}, {403, "Access <denied>", {}, ""}});
  // The test expects the first project to get {"anchors":0} and the two after it the 403.
  const auto refused = server.get("/");
  EXPECT_EQ(refused.status, 200);
  const auto rows = index_rows(refused.body);
  ASSERT_EQ(rows.size(), 3u) << refused.body;
  // With no anchors measured, the progress and remaining-time cells show an en dash.
  EXPECT_THAT(rows[0], ElementsAre("a&amp;&lt;b&gt;", "/projects/a%26%3Cb%3E", "a&amp;&lt;b&gt;", "0", "–", "–"));
  // A refused row keeps its project, link and name, and puts the escaped error text in place of
  // the figures.
  EXPECT_EQ(rows[1].size(), 4u);
  EXPECT_THAT(rows[1].back(), HasSubstr("/api/svel/state (project north): answered 403 Access &lt;denied&gt;"));
  EXPECT_THAT(rows[2].back(), HasSubstr("(project south): answered 403"));
  // SIGTERM ends the server with exit status 0.
  EXPECT_EQ(server.stop(SIGTERM), "exit status 0");
}

// The project page only embeds, in script#map-sources, the URLs it fetches and its refresh. The
// data comes fresh from the database on each request, with links as arrays whose third element is
// the adjusted LQI.
TEST(serve_test, a_projects_page_fetches_its_data_the_anchors_links_and_health_read_from_the_database_anew) {
  temp_directory directory("svel-map-serve");
  const auto database = directory.file("svel.db");
  write_svel_database(database);
  test_http_server svel;
  served_map server(directory, "data", {"--url", svel.address(), "--db", database, "--refresh", "7"});

  const auto page = server.get("/projects/a%26%3Cb%3E");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  std::smatch sources;
  ASSERT_TRUE(std::regex_search(page.body, sources, std::regex(R"re(id="map-sources">([^<]*)</script>)re")))
      << page.body;
  const auto live = parsed_json(sources[1]);
  EXPECT_EQ(live["data_url"], "/projects/a%26%3Cb%3E/data");
  EXPECT_EQ(live["history_url"], "/projects/a%26%3Cb%3E/history?anchor=");
  EXPECT_EQ(live["refresh_seconds"], 7);
  // Serving the page alone makes no REST request.
  EXPECT_EQ(svel.request_count(), 0u) << "the page itself asks svel nothing";

  const auto answer = server.get("/projects/north/data");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.cache_control, "no-store");
  const auto data = parsed_json(answer.body);
  EXPECT_EQ(data["project"], "north");
  ASSERT_EQ(data["anchors"].size(), 3u);
  EXPECT_EQ(data["anchors"][0]["uid"], "a");
  EXPECT_EQ(data["anchors"][0]["position"], parsed_json("[1000,2000,300]")) << "positions from the database";
  EXPECT_EQ(data["anchors"][0]["battery"], true);
  EXPECT_EQ(data["anchors"][2]["uid"], "c");
  ASSERT_EQ(data["links"].size(), 2u) << "a-c was never measured";
  EXPECT_EQ(data["links"][0][2], 150) << "as svel adjusted six answers of 150";
  EXPECT_EQ(data["links"][1][2], 60);
  EXPECT_EQ(data["min_lqi"], 0);
  const auto& findings = data["health"]["projects"][0]["findings"];
  ASSERT_EQ(findings["weak_links"].size(), 1u) << data["health"];
  EXPECT_EQ(findings["weak_links"][0]["anchor_1"], "b");
  // Only the database knows a pair that was never measured.
  ASSERT_EQ(findings["never_measured_pairs"].size(), 1u) << data["health"];
  EXPECT_EQ(findings["never_measured_pairs"][0]["anchor_2"], "c");
  EXPECT_EQ(svel.request_count(), 0u) << "with --db the map and the health are read from the database";

  // Asked again, the database is read again: the page's reload sees what changed.
  {
    // The block closes this connection before the server reads the database again.
    SQLite::Database writer(database, SQLite::OPEN_READWRITE);
    writer.exec("UPDATE measurements SET lqi = NULL, timestamp = NULL");
  }
  // Every entry now has neither LQI nor timestamp, so no pair gives a link: the data is not cached
  // between requests.
  EXPECT_EQ(parsed_json(server.get("/projects/north/data").body)["links"].size(), 0u);

  // An unknown project, an unknown subpath, an empty project name, invalid percent-encoding and
  // any other path all get 404 as plain text.
  for (const std::string target : {"/projects/nowhere", "/projects/nowhere/data", "/projects/north/else", "/projects/",
                                   "/projects/%zz/data", "/index.html"}) {
    SCOPED_TRACE(target);
    const auto missing = server.get(target);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  }
  // A history request without an anchor parameter is a 400, not a 404.
  EXPECT_EQ(server.get("/projects/north/history").status, 400);
  // The favicon gets 204 with no body.
  EXPECT_EQ(server.get("/favicon.ico").status, 204) << "no error in the browser's console";
  EXPECT_EQ(svel.request_count(), 0u) << "nothing is asked for a target not served";
}

// The anchor "a%2Fb" is decoded and sent to svel re-encoded. Each history entry becomes a pair of
// epoch milliseconds and LQI, with null kept. Partner "d", whose history is empty, is left out of
// the answer.
TEST(serve_test, a_history_is_asked_of_svel_with_the_token_and_project_and_answered_for_the_page) {
  temp_directory directory("svel-map-serve");
  test_http_server svel;
  svel.script("/api/anchors/neighbors/history?anchor_uid=a%2Fb",
              {200,
               R"({"neighbors":[{"history":[{"lqi":150,)" + ts +
                   R"(},{"lqi":null,"ts":"2024-03-05T10:00:01.000Z"}],"uid":"c"},{"history":[],"uid":"d"}]})",
               {},
               ""});
  // The neighbours read used for both the map and the REST-based health.
  svel.script("/api/anchors/neighbors?all_neighbors",
              {200, R"({"anchors":[)" + anchor("a/b", {neighbor("c", "150")}) + "]}", {}, ""});
  // Without --db the projects are the ones asked for, the health comes from the REST API.
  served_map server(directory, "history", {"--url", svel.address(), "--project", "north", "--token", "secret"});
  // The banner lists only the --project given, since there is no database to list projects from.
  EXPECT_THAT(server.output(), HasSubstr("(projects: north)\n"));

  const auto answer = server.get("/projects/north/history?anchor=a%2Fb");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(parsed_json(answer.body),
            parsed_json(R"({"anchor":"a/b","partners":{"c":[[1709632800000,150],[1709632801000,null]]}})"));
  ASSERT_EQ(svel.request_count(), 1u);
  const auto asked = svel.requests()[0];
  EXPECT_EQ(asked.header("X-User-Project"), std::string("north"));
  EXPECT_EQ(asked.header("X-User-Token"), std::string("secret"));

  const auto data = parsed_json(server.get("/projects/north/data").body);
  EXPECT_EQ(data["health"]["projects"][0]["anchors"], 1) << data;
  EXPECT_TRUE(data["health"]["projects"][0]["findings"]["never_measured_pairs"].isNull())
      << "the REST API cannot tell them";
  EXPECT_EQ(svel.request_count(), 4u) << "neighbours for the map and the health, then a/b's history";

  // svel's refusal (an anchor it does not know) and an answer of another shape.
  svel.script("/api/anchors/neighbors/history?anchor_uid=x", {404, "", {}, ""});
  // A 404 from svel becomes a 502 naming the request. A 200 whose JSON lacks "neighbors" is also a
  // 502, whose body names the missing key.
  svel.script("/api/anchors/neighbors/history?anchor_uid=y", {200, R"({"anchors":[]})", {}, ""});
  const auto unknown = server.get("/projects/north/history?anchor=x");
  EXPECT_EQ(unknown.status, 502);
  EXPECT_THAT(unknown.body, HasSubstr("history?anchor_uid=x (project north): answered 404"));
  const auto odd = server.get("/projects/north/history?anchor=y");
  EXPECT_EQ(odd.status, 502);
  EXPECT_THAT(odd.body, HasSubstr("neighbors"));
  // Without --db, only the --project's pages are served.
  EXPECT_EQ(server.get("/projects/south/history?anchor=a").status, 404) << "only --project is served";
}

// A closed svel port makes data and history answer 502 with the GET URL, the project and the
// connect error. The index still answers 200 with the error in the row, and the project page is
// still served.
TEST(serve_test, svel_down_is_answered_502_naming_the_request_while_pages_and_other_connections_go_on) {
  temp_directory directory("svel-map-serve");
  const auto svel = "http://127.0.0.1:" + std::to_string(refused_port());
  served_map server(directory, "down", {"--url", svel, "--project", "north"});

  // A client that connects and says nothing (a browser's preconnection)
  // leaves the others answered.
  boost::asio::io_context context;
  // This socket stays open and silent for the whole test. Other requests and the SIGINT stop must
  // not wait on it.
  tcp::socket idle(context);
  idle.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));

  for (const std::string target : {"/projects/north/data", "/projects/north/history?anchor=a"}) {
    SCOPED_TRACE(target);
    const auto answer = server.get(target);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_THAT(answer.body, HasSubstr("GET " + svel + "/api/anchors/"));
    EXPECT_THAT(answer.body, HasSubstr("(project north): connect: Connection refused"));
  }
  const auto index = server.get("/");
  EXPECT_EQ(index.status, 200);
  const auto rows = index_rows(index.body);
  ASSERT_EQ(rows.size(), 1u) << index.body;
  EXPECT_THAT(rows[0].back(),
              HasSubstr("GET " + svel + "/api/svel/state (project north): connect: Connection refused"));
  EXPECT_EQ(server.get("/projects/north").status, 200);
  EXPECT_EQ(server.stop(SIGINT), "exit status 0") << "the idle connection does not hold the stop";
}

// A taken port, an address on no interface here, an unknown project (listed against the database's
// projects) and an unopenable database each exit 1. A port out of range is a usage error and exits
// 2. None may print the serving banner.
TEST(serve_test, a_server_that_cannot_start_says_why_and_exits_1_or_2_for_a_usage_error) {
  temp_directory directory("svel-map-serve-start");
  const auto database = directory.file("svel.db");
  write_svel_database(database);
  boost::asio::io_context context;
  // Binding port 0 lets the system pick a port. The acceptor holds it for the whole test, so the
  // server's listen there fails.
  tcp::acceptor taken(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(taken.local_endpoint().port());
  // The same number serves as the server's port in some cases and as the port in svel's URL, which
  // nothing answers.
  const auto free = std::to_string(refused_port());
  const std::string url = "http://127.0.0.1:" + free;

  struct start_case {
    std::vector<std::string> arguments;
    std::string status;
    std::string error;
  };
  const std::vector<start_case> cases{
      {{"--serve", "127.0.0.1:" + port, "--url", url, "--project", "north"},
       "exit status 1",
       "svel-map: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
      // TEST-NET-1: an address of no interface here.
      {{"--serve", "192.0.2.1:" + free, "--url", url, "--project", "north"},
       "exit status 1",
       "svel-map: cannot listen on 192.0.2.1:" + free + ": Cannot assign requested address\n"},
      {{"--serve", free, "--url", url, "--db", database, "--project", "nrth"},
       "exit status 1",
       "svel-map: unknown project nrth: svel knows the projects a&<b>, north, south (database " + database + ")\n"},
      {{"--serve", free, "--url", url, "--db", directory.file("none.db")},
       "exit status 1",
       "svel-map: database " + directory.file("none.db") + ": unable to open database file\n"},
      {{"--serve", "127.0.0.1:70000", "--url", url, "--project", "north"},
       "exit status 2",
       "svel-map: --serve must be [ADDRESS:]PORT, an IP address and a port 0-65535, not 127.0.0.1:70000\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [arguments, status, error] = cases[i];
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const auto output = directory.file("start-" + std::to_string(i));
    // Each case's child writes to its own numbered output file.
    child_process map(SVEL_MAP_BINARY, arguments, output);
    const auto exit = map.wait_exit();
    EXPECT_EQ(exit ? describe_status(*exit) : "no exit", status);
    EXPECT_THAT(read_file(output), HasSubstr(error));
    EXPECT_THAT(read_file(output), Not(HasSubstr("serving")));
  }
}

}  // namespace
}  // namespace kavo::svel::map
