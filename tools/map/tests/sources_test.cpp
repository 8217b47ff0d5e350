// Where the map's data comes from: svel's database file, read-only, and the
// REST API over a real HTTP connection.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <boost/optional/optional_io.hpp>

#include "anchor_source.h"
#include "measurements_source.h"
#include "neighbors_source.h"
#include "options.h"
#include "svel_database.h"
#include "temp_directory.h"
#include "test_http_server.h"

namespace kavo::svel::map {
namespace {

using libs::core::testing::temp_directory;
using libs::core::testing::test_http_server;
using ::testing::HasSubstr;

// Two anchors are stored and read back keyed by anchor_uid, with the battery column's 0 and 1 read
// as false and true. A file that does not exist must make the read throw and must still not exist
// afterwards, so the source opens without creating.
TEST(database_anchor_source_test, positions_and_battery_by_uid_and_a_missing_file_is_not_created) {
  temp_directory directory;
  {
    // The braces close this writer before the source opens the same file.
    SQLite::Database database(directory.file("svel.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec(
        "CREATE TABLE anchors (anchor_id INTEGER PRIMARY KEY, anchor_uid TEXT, project_uid TEXT, mac TEXT, "
        "node_id INTEGER, area_uid TEXT, x INTEGER, y INTEGER, z INTEGER, battery INTEGER)");
    database.exec(
        "INSERT INTO anchors VALUES (1, 'a', 'p', 'm1', 1, 'f', 1200, -3400, 2700, 0),"
        " (2, 'b', 'p', 'm2', 2, 'f', 0, 0, 0, 1)");
  }
  const auto positions = database_anchor_source_impl(directory.file("svel.db")).read_positions();
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions.at("a").x, 1200);
  EXPECT_EQ(positions.at("a").y, -3400);
  EXPECT_EQ(positions.at("a").z, 2700);
  EXPECT_FALSE(positions.at("a").battery);
  EXPECT_TRUE(positions.at("b").battery);
  EXPECT_EQ(positions.at("a").area_uid, "f");

  EXPECT_ANY_THROW(database_anchor_source_impl(directory.file("none.db")).read_positions());
  struct stat status;
  // A non-zero stat result means no file was left behind by the failed read.
  EXPECT_NE(stat(directory.file("none.db").c_str(), &status), 0);
}

// 'north' is both stored in projects and named by two areas, and 'empty' has only an area, yet
// each is expected once.
TEST(database_anchor_source_test, projects_are_the_stored_ones_and_those_with_floors_only_each_once) {
  temp_directory directory;
  {
    SQLite::Database database(directory.file("svel.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    database.exec("CREATE TABLE projects (project_uid TEXT PRIMARY KEY, last_req_ts INTEGER NOT NULL DEFAULT 0)");
    database.exec("CREATE TABLE areas (area_uid TEXT PRIMARY KEY, project_uid TEXT NOT NULL)");
    database.exec("INSERT INTO projects (project_uid) VALUES ('south'), ('north')");
    database.exec("INSERT INTO areas VALUES ('n1', 'north'), ('n2', 'north'), ('e1', 'empty')");
  }
  EXPECT_EQ(database_anchor_source_impl(directory.file("svel.db")).read_projects(),
            (std::set<std::string>{"empty", "north", "south"}));
}

// Four unreadable files: one missing, a directory, a text file that is not SQLite, and a SQLite
// file without svel's tables. Both constructors run outside the try, so they must not throw; only
// the reads may, and each read's error must begin with the file's path.
TEST(database_anchor_source_test, every_error_of_opening_or_reading_names_the_file) {
  temp_directory directory;
  std::filesystem::create_directory(directory.file("folder"));
  libs::core::testing::write_file(directory.file("text"), "no SQLite file\n");
  // This temporary database is closed at the end of the statement; its only table is one no source
  // reads.
  SQLite::Database(directory.file("other"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (a)");
  for (const char* name : {"missing", "folder", "text", "other"}) {
    database_anchor_source_impl source(directory.file(name));
    database_measurements_source_impl measurements(directory.file(name));
    for (const auto& read :
         std::vector<std::function<void()>>{[&] { source.read_positions(); }, [&] { source.read_projects(); },
                                            [&] { measurements.read_measurements("p"); }}) {
      try {
        read();
        // Reached only when the read returned instead of throwing.
        ADD_FAILURE() << name << " was read";
      } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::StartsWith("database " + directory.file(name) + ": ")) << name;
      }
    }
  }
}

using test_database::history_entries;
using test_database::insert_pair;

// Takes the vector by value and returns it sorted, so anchor lists compare whatever order a source
// gives them in.
std::vector<std::string> sorted(std::vector<std::string> _uids) {
  std::sort(_uids.begin(), _uids.end());
  return _uids;
}

// Keys each pair by its two uids in lexical order joined with "-", so ("b", "a") and ("a", "b")
// both become "a-b"; a later pair with the same key replaces the earlier one.
std::map<std::string, measured_pair> by_uids(const std::vector<measured_pair>& _pairs) {
  std::map<std::string, measured_pair> result;
  for (const auto& pair : _pairs)
    result[std::min(pair.anchor_1, pair.anchor_2) + "-" + std::max(pair.anchor_1, pair.anchor_2)] = pair;
  return result;
}

// Anchors a, b, c and far are in p, x and y in q. Pairs touching x or y are dropped for their
// project, 6-1 for its temporary flag, leaving a-b, a-c and b-c. far is still listed, since the
// anchors are the project's, not only those with pairs.
TEST(database_measurements_source_test, the_projects_anchors_and_the_pairs_svel_watches_with_their_history) {
  temp_directory directory;
  const auto file = directory.file("svel.db");
  {
    SQLite::Database database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    test_database::create_svel_tables(database);
    database.exec(
        "INSERT INTO anchors (anchor_id, anchor_uid, project_uid) VALUES (1, 'a', 'p'), (2, 'b', 'p'), "
        "(3, 'c', 'p'), (4, 'x', 'q'), (5, 'y', 'q'), (6, 'far', 'p')");
    // svel keeps the larger anchor id first: pairs with another project's
    // anchor on either side, each watched, so that only the project leaves them out.
    insert_pair(database, 1, 2, {100, boost::none, 120});
    // No entries: insert_pair leaves data, lqi and timestamp NULL, yet the watched pair is still
    // read, with an empty history and no LQI.
    insert_pair(database, 3, 1, {});
    insert_pair(database, 3, 2, {90}, test_database::battery_pair);
    insert_pair(database, 4, 3, {50});   // x of q first
    insert_pair(database, 6, 5, {70});   // y of q second
    insert_pair(database, 5, 4, {200});  // both of q
    // Beyond the configured distance, from a neighbour table: only the flag leaves it out.
    insert_pair(database, 6, 1, {60}, test_database::temporary_pair);
  }
  const auto measurements = database_measurements_source_impl(file).read_measurements("p");
  EXPECT_EQ(measurements.project, "p");
  // Every watched pair is known here, even unmeasured ones, unlike the REST source's
  // measured_pairs_only.
  EXPECT_EQ(measurements.coverage, pair_coverage::every_pair);
  EXPECT_EQ(sorted(measurements.anchors), (std::vector<std::string>{"a", "b", "c", "far"}));
  // Temporary pairs are not svel's to watch: no finding is made of them.
  const auto pairs = by_uids(measurements.pairs);
  std::vector<std::string> read;
  for (const auto& [uids, pair] : pairs)
    read.push_back(uids);
  // The std::map keys come out in lexical order, which fixes the order of this list.
  ASSERT_EQ(read, (std::vector<std::string>{"a-b", "a-c", "b-c"}));
  EXPECT_EQ(pairs.at("a-b").history, (history_entries{100, boost::none, 120}));
  // The value is the stored lqi column, which insert_pair filled from the history's adjusted
  // average, not the plain mean 110 of the two answers.
  EXPECT_EQ(pairs.at("a-b").lqi, boost::make_optional(99)) << "as svel adjusts it";
  EXPECT_EQ(pairs.at("a-c").history, history_entries{});
  EXPECT_EQ(pairs.at("a-c").lqi, boost::none);
  EXPECT_EQ(pairs.at("b-c").history, history_entries{90}) << "another flag does not make a pair temporary";
  // An unknown project gives no pairs rather than an error.
  EXPECT_EQ(database_measurements_source_impl(file).read_measurements("none").pairs.size(), 0u);
}

// Anchor ids do not follow uid order here: b is 1 and a is 2. Of the stored pairs, b-c has neither
// LQI nor time and is left out, while the temporary pair of a with q's x is kept, unlike in the
// measurements source.
TEST(database_neighbors_source_test, the_neighbours_answer_of_the_rest_api_from_one_read_of_the_database) {
  temp_directory directory;
  const auto file = directory.file("svel.db");
  {
    SQLite::Database database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    test_database::create_svel_tables(database);
    database.exec(
        "INSERT INTO anchors VALUES (1, 'b', 'p', 'mb', 11, 'f1', 0, 0, 0, 0), (2, 'a', 'p', 'ma', 10, 'f1', 0, 0, 0, 0),"
        " (3, 'c', 'p', 'mc', 12, 'f2', 0, 0, 0, 0), (4, 'x', 'q', 'mx', 20, 'g1', 0, 0, 0, 0)");
    // Two entries stamped one second apart; insert_pair stores the last one's time, so b's ts is
    // one second later than the other pairs'.
    insert_pair(database, 1, 2, {150, 150});
    // With no answered entry there is no LQI, and insert_pair binds no timestamp; the UPDATE below
    // gives it one, under ids 3 and 2 because the larger id is stored first.
    insert_pair(database, 2, 3, {boost::none});                       // asked, never answered: a time, no LQI
    insert_pair(database, 1, 3, {});                                  // never measured: no link
    insert_pair(database, 4, 2, {60}, test_database::temporary_pair);  // from a neighbour table, another project
    // svel times an unanswered entry too, without an LQI.
    database.exec("UPDATE measurements SET timestamp = 1709632800 WHERE anchor_id_1 = 3 AND anchor_id_2 = 2");
  }
  // Anchors are not sorted below, so the answer must already list them in uid order: a before b
  // although b has the smaller id.
  const auto answer = database_neighbors_source_impl(file).read_neighbors("p");
  // What GET /api/anchors/neighbors answers: the project's anchors by uid, each
  // with every partner that has an adjusted LQI or a time.
  Json::Value expected;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const std::string text = R"({"anchors":[
      {"uid":"a","mac":"ma","node_id":10,"area_uid":"f1","neighbors":[
        {"uid":"b","mac":"mb","node_id":11,"lqi":150,"ts":"2024-03-05T10:00:01.000Z"},
        {"uid":"c","mac":"mc","node_id":12,"lqi":null,"ts":"2024-03-05T10:00:00.000Z"},
        {"uid":"x","mac":"mx","node_id":20,"lqi":60,"ts":"2024-03-05T10:00:00.000Z"}]},
      {"uid":"b","mac":"mb","node_id":11,"area_uid":"f1","neighbors":[
        {"uid":"a","mac":"ma","node_id":10,"lqi":150,"ts":"2024-03-05T10:00:01.000Z"}]},
      {"uid":"c","mac":"mc","node_id":12,"area_uid":"f2","neighbors":[
        {"uid":"a","mac":"ma","node_id":10,"lqi":null,"ts":"2024-03-05T10:00:00.000Z"}]}]})";
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &expected, &errors)) << errors;
  // Only each anchor's neighbours are put in uid order; their order in the answer is not what is
  // checked.
  auto sorted_answer = answer;
  for (auto& anchor : sorted_answer["anchors"]) {
    std::vector<Json::Value> neighbors(anchor["neighbors"].begin(), anchor["neighbors"].end());
    std::sort(neighbors.begin(), neighbors.end(),
              [](const Json::Value& _a, const Json::Value& _b) { return _a["uid"].asString() < _b["uid"].asString(); });
    // The array is emptied and rebuilt because the sorted copies were taken from it.
    anchor["neighbors"] = Json::Value(Json::arrayValue);
    for (const auto& neighbor : neighbors)
      anchor["neighbors"].append(neighbor);
  }
  EXPECT_EQ(sorted_answer, expected) << answer.toStyledString();

  // The map takes the answer as read: a, b and c listed, and x last as only a partner. Its three
  // links are a-b, a-c and a-x, with none for b-c.
  const auto map = build_network_map("p", answer, {});
  ASSERT_EQ(map.anchors.size(), 4u);
  EXPECT_FALSE(map.anchors[3].listed) << "x, of another project, only a partner";
  EXPECT_EQ(map.links.size(), 3u);

  // An unknown project still gives an anchors member, with no elements.
  EXPECT_EQ(database_neighbors_source_impl(file).read_neighbors("none")["anchors"].size(), 0u);
  try {
    database_neighbors_source_impl(directory.file("missing.db")).read_neighbors("p");
    ADD_FAILURE() << "a missing file was read";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("missing.db"));
  }
}

// One neighbours request plus one history request for each listed anchor, a, b and c/d, makes
// four; x is only a neighbour, so it gets none. c/d has a slash so its query must be escaped as
// c%2Fd.
TEST(rest_measurements_source_test, anchors_and_lqis_from_the_neighbours_and_one_history_request_per_anchor) {
  test_http_server server;
  const std::string ts = R"("ts":"2024-03-05T10:00:00.000Z")";
  server.script("/api/anchors/neighbors?all_neighbors", {200,
                                                         R"({"anchors":[
                   {"area_uid":"f","mac":"m1","node_id":1,"uid":"a","neighbors":[
                     {"lqi":110,"mac":"m2","node_id":2,)" + ts +
                                                             R"(,"uid":"b"},
                     {"lqi":90,"mac":"m9","node_id":9,)" + ts +
                                                             R"(,"uid":"x"},
                     {"lqi":null,"mac":"m3","node_id":3,"ts":null,"uid":"c/d"}]},
                   {"area_uid":"f","mac":"m2","node_id":2,"uid":"b","neighbors":[
                     {"lqi":110,"mac":"m1","node_id":1,)" + ts +
                                                             R"(,"uid":"a"},
                     {"lqi":null,"mac":"m3","node_id":3,"ts":null,"uid":"c/d"}]},
                   {"area_uid":"f","mac":"m3","node_id":3,"uid":"c/d","neighbors":[
                     {"lqi":null,"mac":"m1","node_id":1,"ts":null,"uid":"a"},
                     {"lqi":null,"mac":"m2","node_id":2,"ts":null,"uid":"b"}]}]})",
                                                         {},
                                                         ""});
  // The a-b history, three entries (100, null, 120) with one time, served from both a's and b's
  // side.
  const std::string a_b = R"({"lqi":100,)" + ts + R"(},{"lqi":null,)" + ts + R"(},{"lqi":120,)" + ts + "}";
  server.script("/api/anchors/neighbors/history?anchor_uid=a",
                {200,
                 R"({"neighbors":[{"history":[)" + a_b + R"(],"uid":"b"},{"history":[{"lqi":90,)" + ts +
                     R"(}],"uid":"x"},{"history":[],"uid":"c/d"}]})",
                 {},
                 ""});
  server.script("/api/anchors/neighbors/history?anchor_uid=b",
                {200, R"({"neighbors":[{"history":[)" + a_b + R"(],"uid":"a"},{"history":[],"uid":"c/d"}]})", {}, ""});
  server.script("/api/anchors/neighbors/history?anchor_uid=c%2Fd",
                {200, R"({"neighbors":[{"history":[],"uid":"a"},{"history":[],"uid":"b"}]})", {}, ""});

  // Project and token go out as the X-User-Project and X-User-Token headers of each of the four
  // requests, checked below.
  const auto measurements = rest_measurements_source_impl(server.address(), "secret").read_measurements("north");
  EXPECT_EQ(measurements.coverage, pair_coverage::measured_pairs_only);
  EXPECT_EQ(sorted(measurements.anchors), (std::vector<std::string>{"a", "b", "c/d"}))
      << "x is a partner of another project";
  const auto pairs = by_uids(measurements.pairs);
  // a-c/d and b-c/d have empty histories on both sides, so they are dropped; only a-b remains.
  ASSERT_EQ(pairs.size(), 1u) << "pairs without entries cannot be told from no pair; a-x is from a neighbour table";
  // The LQI comes from the neighbours list, 110, not from the history's entries.
  EXPECT_EQ(pairs.at("a-b").lqi, boost::make_optional(110));
  EXPECT_EQ(pairs.at("a-b").history, (history_entries{100, boost::none, 120}));
  ASSERT_EQ(server.request_count(), 4u);
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("X-User-Project"), std::string("north")) << request.target;
    EXPECT_EQ(request.header("X-User-Token"), std::string("secret")) << request.target;
  }

  // b's history now lacks the "history" member, and the error must name the anchor, the project
  // and the JSON path of the gap.
  server.script("/api/anchors/neighbors/history?anchor_uid=b", {200, R"({"neighbors":[{"uid":"a"}]})", {}, ""});
  try {
    rest_measurements_source_impl(server.address(), "").read_measurements("north");
    ADD_FAILURE() << "a history without entries was taken";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("history of anchor b (project north): neighbors[0]: \"history\""));
  }
  // A non-200 history answer also throws.
  server.script("/api/anchors/neighbors/history?anchor_uid=b", {404, "", {}, ""});
  EXPECT_THROW(rest_measurements_source_impl(server.address(), "").read_measurements("north"), std::runtime_error);
}

// An empty token must send no X-User-Token header at all, not an empty one.
TEST(rest_neighbors_source_test, asks_for_every_neighbour_with_the_project_and_token_headers) {
  test_http_server server;
  server.script("/api/anchors/neighbors?all_neighbors", {200, R"({"anchors":[]})", {}, ""});
  const auto answer = rest_neighbors_source_impl(server.address(), "secret").read_neighbors("north");
  EXPECT_TRUE(answer["anchors"].isArray());
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("X-User-Project"), std::string("north"));
  EXPECT_EQ(request.header("X-User-Token"), std::string("secret"));

  // A trailing slash on the address: the call is outside any try, so it must still reach the
  // scripted path and be taken.
  rest_neighbors_source_impl(server.address() + "/", "").read_neighbors("south");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].header("X-User-Token"), boost::none);
}

// A 403 error must carry the status, the body and the project. A 200 whose body is not JSON also
// throws. For the https address to port 1, the constructor alone must throw, before any read.
TEST(rest_neighbors_source_test, refusals_and_unreachable_servers_are_errors_that_say_where) {
  test_http_server server;
  server.script("/api/anchors/neighbors?all_neighbors", {403, "Access denied", {}, ""});
  try {
    rest_neighbors_source_impl(server.address(), "").read_neighbors("north");
    ADD_FAILURE() << "a refusal was taken for an answer";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("403 Access denied"));
    EXPECT_THAT(error.what(), HasSubstr("project north"));
  }
  server.script("/api/anchors/neighbors?all_neighbors", {200, "not json", {}, ""});
  EXPECT_THROW(rest_neighbors_source_impl(server.address(), "").read_neighbors("north"), std::runtime_error);
  EXPECT_THROW(rest_neighbors_source_impl("https://127.0.0.1:1", ""), std::runtime_error);
}

// Each case must fail with a message naming the option. --project may repeat with --url but not
// with --neighbors. --fall-lqi starts at 1 while --min-lqi and --weak-lqi start at 0, and an empty
// value is echoed as empty.
TEST(options_test, usage_errors_name_the_option) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--project", "p"}, "either --url or --neighbors"},
      {{"--url", "http://h", "--neighbors", "f", "--project", "p"}, "either --url or --neighbors"},
      {{"--url", "http://h"}, "--project is required"},
      {{"--neighbors", "f", "--project", "p", "--project", "q"}, "one --project"},
      {{"--url", "http://h", "--project", "p", "--min-lqi", "256"}, "--min-lqi must be 0-255, not 256"},
      {{"--url", "http://h", "--project", "p", "--min-lqi", "1x"}, "--min-lqi must be 0-255, not 1x"},
      {{"--url", "http://h", "--project"}, "--project needs a value"},
      {{"--colour", "red"}, "unknown option --colour"},
      {{"--health", "--project", "p"}, "--health reads --db or --url"},
      {{"--health", "--neighbors", "f", "--project", "p"}, "--neighbors does not go with --health"},
      {{"--health", "--db", "f", "--project", "p", "--out", "d"}, "--out does not go with --health"},
      {{"--health", "--db", "f", "--project", "p", "--table"}, "--table does not go with --health"},
      {{"--health", "--db", "f", "--project", "p", "--min-lqi", "3"}, "--min-lqi does not go with --health"},
      {{"--health", "--db", "f"}, "--project is required"},
      {{"--health", "--db", "f", "--project", "p", "--weak-lqi", "256"}, "--weak-lqi must be 0-255, not 256"},
      {{"--health", "--db", "f", "--project", "p", "--fall-lqi", "0"}, "--fall-lqi must be 1-255, not 0"},
      {{"--health", "--db", "f", "--project", "p", "--fall-lqi", ""}, "--fall-lqi must be 1-255, not "},
      {{"--url", "http://h", "--project", "p", "--json"}, "--json needs --health"},
      {{"--url", "http://h", "--project", "p", "--weak-lqi", "80"}, "--weak-lqi needs --health"},
  };
  for (const auto& [arguments, error] : cases) {
    const auto parsed = parse_options(arguments);
    EXPECT_FALSE(parsed.ok);
    EXPECT_THAT(parsed.error, HasSubstr(error));
  }
  // --url, --db and two projects together without --health are accepted, with database_file taken
  // from --db.
  const auto parsed = parse_options({"--url", "http://h:1", "--project", "p", "--project", "q", "--token", "t", "--db",
                                     "svel.db", "--out", "/tmp", "--min-lqi", "120", "--table"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.value.projects, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(parsed.value.min_lqi, 120);
  EXPECT_TRUE(parsed.value.table);
  EXPECT_EQ(parsed.value.database_file, "svel.db");
  EXPECT_FALSE(parsed.value.health);

  // --health takes --db, --url and --token together, with --json and both thresholds.
  const auto health = parse_options({"--health", "--db", "svel.db", "--project", "p", "--json", "--weak-lqi", "100",
                                     "--fall-lqi", "30", "--url", "http://h:1", "--token", "t"});
  ASSERT_TRUE(health.ok) << health.error;
  EXPECT_TRUE(health.value.health);
  EXPECT_TRUE(health.value.json);
  EXPECT_EQ(health.value.thresholds.weak_lqi, 100);
  EXPECT_EQ(health.value.thresholds.fall_lqi, 30);
  // Thresholds not given fall back to default_health_thresholds().
  const auto defaults = parse_options({"--health", "--url", "http://h:1", "--project", "p"});
  ASSERT_TRUE(defaults.ok) << defaults.error;
  EXPECT_FALSE(defaults.value.json);
  EXPECT_EQ(defaults.value.thresholds.weak_lqi, default_health_thresholds().weak_lqi);
  EXPECT_EQ(defaults.value.thresholds.fall_lqi, default_health_thresholds().fall_lqi);
}

}  // namespace
}  // namespace kavo::svel::map
