// The built svel-map as an operator runs it: exit status, standard error and
// the pages left behind, against a real SQLite file and a real HTTP server.
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "support/child_process.h"
#include "svel_database.h"
#include "temp_directory.h"
#include "test_http_server.h"

namespace kavo::svel::map {
namespace {

using libs::core::testing::read_file;
using libs::core::testing::temp_directory;
using libs::core::testing::test_http_server;
using libs::core::testing::write_file;
using test_doubles::child_process;
using test_doubles::describe_status;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The tables svel keeps its projects in: "north" and "south" with anchors,
// "empty" with a floor and no anchor yet. North's pairs have one finding of
// each kind of the health report, south's none.
void write_svel_database(const std::string& _file) {
  // Creates the file if needed. Each test writes its own file in its own temporary directory.
  SQLite::Database database(_file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  test_database::create_svel_tables(database);
  database.exec("INSERT INTO projects (project_uid) VALUES ('north'), ('south')");
  // 'e1' belongs to 'empty', which is absent from the projects table. The refusal message still
  // lists it, so projects that only own an area count as known.
  database.exec("INSERT INTO areas VALUES ('n1', 'north'), ('s1', 'south'), ('e1', 'empty')");
  // Only anchor 1 fills every column; the others set only id, uid, project and area.
  database.exec("INSERT INTO anchors VALUES (1, 'a', 'north', 'm1', 1, 'n1', 0, 0, 0, 0)");
  database.exec(
      "INSERT INTO anchors (anchor_id, anchor_uid, project_uid, area_uid) VALUES (2, 'b', 'north', 'n1'), "
      "(3, 'c', 'north', 'n1'), (4, 'd', 'north', 'n1'), (5, 'e', 'north', 'n1'), (6, 'f', 'north', 'n1'), "
      "(7, 's-1', 'south', 's1'), (8, 's-2', 'south', 's1')");
  using entries = test_database::history_entries;
  // An unset optional stands for a request that got no answer.
  const boost::optional<int> unanswered;
  test_database::insert_pair(database, 1, 2, entries(6, 150));
  // Six answers of 150 and then three of 100. The health report compares the averages of the
  // oldest and newest three: 150.0 to 100.0, a fall of 50.
  test_database::insert_pair(database, 1, 3, {150, 150, 150, 150, 150, 150, 100, 100, 100});  // falling
  test_database::insert_pair(database, 2, 3, entries(5, 60));                  // weak
  // Four requests, none answered, on d's only measured pair make d the silent anchor.
  test_database::insert_pair(database, 1, 4, entries(4, unanswered));          // d silent
  test_database::insert_pair(database, 3, 4, {});
  test_database::insert_pair(database, 2, 5, {});              // never measured
  test_database::insert_pair(database, 3, 6, entries(4, 70));  // weak, f isolated
  test_database::insert_pair(database, 7, 8, entries(5, 200));
}

// Holds one finished run of the binary: the status text and both captured streams.
struct program_run {
  std::string status;  // as describe_status gives it
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs the built binary with the given arguments through /bin/sh. Standard output goes to
// <name>.stdout and standard error to <name>.stderr in the directory.
program_run run_svel_map(const temp_directory& _directory, const std::string& _name,
                         const std::vector<std::string>& _arguments) {
  const auto output = _directory.file(_name + ".stdout");
  const auto errors = _directory.file(_name + ".stderr");
  // The shell only splits standard error off; the program's exit status is its own.
  std::vector<std::string> arguments{"-c", "errors=$1; shift; exec \"$@\" 2>\"$errors\"", "sh", errors,
                                     SVEL_MAP_BINARY};
  arguments.insert(arguments.end(), _arguments.begin(), _arguments.end());
  // The third argument is the file that standard output is written to and read back below.
  child_process map("/bin/sh", arguments, output);
  const auto status = map.wait_exit();
  // A run without an exit status is reported as "no exit". Both files are read only after waiting,
  // so they are complete.
  return {status ? describe_status(*status) : "no exit", read_file(output), read_file(errors)};
}

// getline gives no empty last element for a trailing newline, so line counts match the printed
// lines.
std::vector<std::string> lines_of(const std::string& _text) {
  std::vector<std::string> lines;
  std::istringstream stream(_text);
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// Summarises a --url run: the status, standard error, the file names left in the out folder and
// the number of requests the server saw.
struct run {
  std::string status;  // as describe_status gives it
  std::string errors;  // standard error
  std::set<std::string> pages;
  std::size_t requests = 0;
};

// svel-map --url against a server that answers every project with no anchors.
run run_map(const temp_directory& _directory, const std::string& _name, const std::vector<std::string>& _projects,
            const std::string& _database) {
  test_http_server server;
  // Every project's neighbours request gets an empty anchor list, so each accepted project yields
  // a page with no anchors.
  server.script("/api/anchors/neighbors?all_neighbors", {200, R"({"anchors":[]})", {}, ""});
  const auto out = _directory.file(_name);
  std::vector<std::string> arguments{"--url", server.address(), "--out", out};
  for (const auto& project : _projects)
    arguments.insert(arguments.end(), {"--project", project});
  // An empty database path means no --db is passed.
  if (!_database.empty())
    arguments.insert(arguments.end(), {"--db", _database});
  const auto program = run_svel_map(_directory, _name, arguments);
  run result;
  result.status = program.status;
  result.errors = program.errors;
  // When the program refuses, the out folder may not exist. pages then stays empty.
  if (std::filesystem::is_directory(out))
    for (const auto& entry : std::filesystem::directory_iterator(out))
      result.pages.insert(entry.path().filename().string());
  // The request count lets the caller check that a refusal fetched nothing.
  result.requests = server.request_count();
  return result;
}

TEST(map_program_test, unknown_projects_and_unreadable_databases_are_refused_by_name_before_anything_is_fetched) {
  temp_directory directory("svel-map-program");
  const auto database = directory.file("svel.db");
  write_svel_database(database);
  const auto missing = directory.file("none.db");
  const auto folder = directory.file("folder.db");
  // A folder, a text file and an SQLite file without svel's tables each exercise a different way
  // that opening the database fails.
  std::filesystem::create_directory(folder);
  const auto text = directory.file("text.db");
  write_file(text, "not a database at all, but long enough to hold an SQLite header and then some more text\n");
  const auto other = directory.file("other.db");
  SQLite::Database(other, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (a)");

  struct program_case {
    std::vector<std::string> projects;
    std::string database;  // none: no --db
    std::string status;
    std::vector<std::string> errors;  // all on standard error; none: it stays empty
    std::set<std::string> pages;
  };
  // The refusal lists the known projects sorted, followed by the database path.
  const std::string knows = "svel knows the projects empty, north, south (database " + database + ")";
  const std::vector<program_case> cases{
      {{"north", "south"}, database, "exit status 0", {}, {"north.html", "south.html"}},
      {{"empty"}, database, "exit status 0", {}, {"empty.html"}},
      {{"nrth"}, database, "exit status 1", {"svel-map: unknown project nrth: " + knows + "\n"}, {}},
      {{"north", "nrth", "south", "sooth", "nrth"},
       database,
       "exit status 1",
       {"svel-map: unknown projects nrth, sooth: " + knows + "\n"},
       {}},
      // Without the database nothing tells a mistyped project from an empty one.
      {{"nrth"}, "", "exit status 0", {"no anchors in project nrth", "--db"}, {"nrth.html"}},
      {{"north"}, missing, "exit status 1", {"svel-map: database " + missing + ": unable to open database file"}, {}},
      {{"north"}, folder, "exit status 1", {"svel-map: database " + folder + ": "}, {}},
      {{"north"}, text, "exit status 1", {"svel-map: database " + text + ": file is not a database"}, {}},
      {{"north"}, other, "exit status 1", {"svel-map: database " + other + ": no such table"}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [projects, database_file, status, errors, pages] = cases[i];
    SCOPED_TRACE(::testing::PrintToString(projects) + " --db " + database_file);
    const auto result = run_map(directory, "case-" + std::to_string(i), projects, database_file);
    EXPECT_EQ(result.status, status) << result.errors;
    if (errors.empty()) {
      EXPECT_EQ(result.errors, "");
    }
    for (const auto& error : errors)
      EXPECT_THAT(result.errors, HasSubstr(error));
    EXPECT_EQ(result.pages, pages);
    // Each accepted project costs exactly one request. A refusal leaves zero requests as well as
    // zero pages.
    EXPECT_EQ(result.requests, pages.size()) << "a refusal fetches nothing";
  }
  // Opening must not create a missing database file.
  EXPECT_FALSE(std::filesystem::exists(missing)) << "read-only: a missing database is not created";
}

TEST(map_program_test, health_reports_the_findings_as_a_table_or_json_and_exits_1_when_there_is_any) {
  temp_directory directory("svel-map-health");
  const auto database = directory.file("svel.db");
  write_svel_database(database);

  struct health_case {
    std::vector<std::string> arguments;
    std::string status;
    std::vector<std::string> lines;  // regular expressions, each matching a line of standard output
    std::string errors;              // on standard error; empty: nothing
  };
  // The expected lines are regular expressions, where " +" absorbs column padding. Each must match
  // some printed line, and the line count must be equal.
  const std::vector<health_case> cases{
      {{"--project", "north", "--project", "south"},
       "exit status 1",
       {"project north: 6 anchors, 7 pairs, 6 findings", "  finding +anchor +neighbour +lqi +figures",
        "  silent anchor +d +- +- +none of 4 requests on 1 pair answered, 1 pair never measured",
        "  isolated anchor f +c +70 +best of 1 measured pair, below 90",
        "  weak link +b +c +60 +below 90, 5 of 5 requests answered",
        "  weak link +c +f +70 +below 90, 4 of 4 requests answered",
        "  falling link +a +c +142 +fell 50.0: 150.0 to 100.0 \\(oldest and newest 3 of 9 answers\\)",
        "  never measured +b +e +- +no request recorded", "project south: 2 anchors, 1 pair, no finding"},
       ""},
      {{"--project", "south"}, "exit status 0", {"project south: 2 anchors, 1 pair, no finding"}, ""},
      {{"--project", "empty"}, "exit status 0", {"project empty: 0 anchors, 0 pairs, no finding"}, ""},
      // Thresholds that leave only the silent anchor and the pair never measured.
      {{"--project", "north", "--weak-lqi", "60", "--fall-lqi", "51"},
       "exit status 1",
       {"project north: 6 anchors, 7 pairs, 2 findings", "  finding .*", "  silent anchor +d .*",
        "  never measured +b +e .*"},
       ""},
      {{"--project", "nrth"}, "exit status 3", {}, "svel-map: unknown project nrth: svel knows the projects"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [options, status, lines, errors] = cases[i];
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string> arguments{"--health", "--db", database};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto result = run_svel_map(directory, "health-" + std::to_string(i), arguments);
    EXPECT_EQ(result.status, status) << result.errors;
    const auto printed = lines_of(result.output);
    EXPECT_EQ(printed.size(), lines.size()) << result.output;
    for (const auto& line : lines)
      EXPECT_THAT(printed, Contains(MatchesRegex(line))) << result.output;
    if (errors.empty())
      EXPECT_EQ(result.errors, "");
    else
      EXPECT_THAT(result.errors, HasSubstr(errors));
  }

  // The same two projects, printed as one JSON document instead of a table.
  const auto json = run_svel_map(directory, "health-json",
                                 {"--health", "--db", database, "--project", "north", "--project", "south", "--json"});
  EXPECT_EQ(json.status, "exit status 1") << json.errors;
  Json::Value document;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(json.output.data(), json.output.data() + json.output.size(), &document, &errors))
      << errors << json.output;
  // finding_count totals all projects: north's 6 plus south's 0.
  EXPECT_EQ(document["finding_count"], 6);
  ASSERT_EQ(document["projects"].size(), 2u);
  const auto& north = document["projects"][0]["findings"];
  EXPECT_EQ(document["projects"][0]["project"], "north");
  EXPECT_EQ(north["silent_anchors"][0]["anchor"], "d");
  EXPECT_EQ(north["silent_anchors"][0]["requests"], 4);
  EXPECT_EQ(north["isolated_anchors"][0]["best_neighbor"], "c");
  EXPECT_EQ(north["weak_links"].size(), 2u);
  EXPECT_EQ(north["falling_links"][0]["oldest_average"], 150.0);
  EXPECT_EQ(north["never_measured_pairs"][0]["anchor_2"], "e");
  EXPECT_EQ(document["projects"][1]["finding_count"], 0);
  // A category with no findings is an empty array, not a missing key.
  EXPECT_EQ(document["projects"][1]["findings"]["never_measured_pairs"], Json::Value(Json::arrayValue));
  EXPECT_EQ(document["thresholds"]["weak_lqi"], 90);
}

TEST(map_program_test, health_from_the_rest_api_asks_each_anchors_history_and_a_failure_is_no_finding) {
  temp_directory directory("svel-map-health-rest");
  test_http_server server;
  const std::string ts = R"("ts":"2024-03-05T10:00:00.000Z")";
  const auto neighbor = [&](const std::string& _uid, const std::string& _lqi) {
    return R"({"lqi":)" + _lqi + R"(,"mac":"m","node_id":1,)" + ts + R"(,"uid":")" + _uid + R"("})";
  };
  const auto anchor = [](const std::string& _uid, const std::string& _neighbors) {
    return R"({"area_uid":"f","mac":"m","node_id":1,"uid":")" + _uid + R"(","neighbors":[)" + _neighbors + "]}";
  };
  // a lists b at 60 and c at 150, and b and c each list only a. That makes 3 anchors and 2 pairs.
  server.script("/api/anchors/neighbors?all_neighbors",
                {200,
                 R"({"anchors":[)" + anchor("a", neighbor("b", "60") + "," + neighbor("c", "150")) + "," +
                     anchor("b", neighbor("a", "60")) + "," + anchor("c", neighbor("a", "150")) + "]}",
                 {},
                 ""});
  // Three identical answers from one partner, all at the same time.
  const auto history = [&](const std::string& _uid, int _lqi) {
    std::string entries;
    for (int i = 0; i < 3; ++i)
      entries += std::string(i == 0 ? "" : ",") + R"({"lqi":)" + std::to_string(_lqi) + "," + ts + "}";
    return R"({"history":[)" + entries + R"(],"uid":")" + _uid + R"("})";
  };
  server.script("/api/anchors/neighbors/history?anchor_uid=a",
                {200, R"({"neighbors":[)" + history("b", 60) + "," + history("c", 150) + "]}", {}, ""});
  // b lists c with an empty history, so no b-c pair appears and nothing is counted for it.
  server.script("/api/anchors/neighbors/history?anchor_uid=b",
                {200, R"({"neighbors":[)" + history("a", 60) + R"(,{"history":[],"uid":"c"}]})", {}, ""});
  server.script("/api/anchors/neighbors/history?anchor_uid=c",
                {200, R"({"neighbors":[)" + history("a", 150) + R"(,{"history":[],"uid":"b"}]})", {}, ""});

  const std::vector<std::string> arguments{"--health", "--url", server.address(), "--project", "north", "--token", "t"};
  const auto found = run_svel_map(directory, "found", arguments);
  EXPECT_EQ(found.status, "exit status 1") << found.errors;
  // b's only measured partner is at 60, below 90, so b is isolated and the a-b link is weak. a has
  // c at 150, so a is not isolated.
  EXPECT_EQ(found.output,
            "project north: 3 anchors, 2 pairs, 2 findings\n"
            "  finding         anchor    neighbour   lqi  figures\n"
            "  isolated anchor b         a            60  best of 1 measured pair, below 90\n"
            "  weak link       a         b            60  below 90, 3 of 3 requests answered\n"
            "  (pairs never measured are not known from the REST API; --db tells them)\n");
  EXPECT_EQ(found.errors, "");
  EXPECT_EQ(server.request_count(), 4u) << "the neighbours, then one history per anchor";

  auto lenient = arguments;
  // With --weak-lqi 60, an LQI of 60 is no longer below the threshold, so nothing is found and the
  // exit status is 0.
  lenient.insert(lenient.end(), {"--weak-lqi", "60"});
  const auto none = run_svel_map(directory, "none", lenient);
  EXPECT_EQ(none.status, "exit status 0") << none.errors;
  EXPECT_THAT(none.output, HasSubstr("project north: 3 anchors, 2 pairs, no finding\n"));

  // Re-scripting b's history path to answer 500 turns one of the three history requests into a
  // failure.
  server.script("/api/anchors/neighbors/history?anchor_uid=b", {500, "database is locked", {}, ""});
  const auto failed = run_svel_map(directory, "failed", arguments);
  // A failed fetch exits 3 and prints no partial report.
  EXPECT_EQ(failed.status, "exit status 3");
  EXPECT_EQ(failed.output, "") << "no half report";
  EXPECT_THAT(failed.errors, HasSubstr("history?anchor_uid=b (project north): answered 500 database is locked"));

  // --health with neither --db nor --url is a usage error and exits 2.
  const auto usage = run_svel_map(directory, "usage", {"--health", "--project", "north"});
  EXPECT_EQ(usage.status, "exit status 2");
  EXPECT_THAT(usage.errors, HasSubstr("--health reads --db or --url"));
}

}  // namespace
}  // namespace kavo::svel::map
