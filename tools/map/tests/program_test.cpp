// The built svel-map as an operator runs it: exit status, standard error and
// the pages left behind, against a real SQLite file and a real HTTP server.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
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
using ::testing::HasSubstr;

// The tables svel keeps its projects in: "north" and "south" with anchors,
// "empty" with a floor and no anchor yet.
void write_svel_database(const std::string& _file) {
  SQLite::Database database(_file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  database.exec("CREATE TABLE projects (project_uid TEXT PRIMARY KEY, last_req_ts INTEGER NOT NULL DEFAULT 0)");
  database.exec("CREATE TABLE areas (area_uid TEXT PRIMARY KEY, project_uid TEXT NOT NULL)");
  database.exec(
      "CREATE TABLE anchors (anchor_id INTEGER PRIMARY KEY, anchor_uid TEXT, project_uid TEXT, mac TEXT, "
      "node_id INTEGER, area_uid TEXT, x INTEGER, y INTEGER, z INTEGER, battery INTEGER)");
  database.exec("INSERT INTO projects (project_uid) VALUES ('north'), ('south')");
  database.exec("INSERT INTO areas VALUES ('n1', 'north'), ('s1', 'south'), ('e1', 'empty')");
  database.exec("INSERT INTO anchors VALUES (1, 'a', 'north', 'm1', 1, 'n1', 0, 0, 0, 0)");
}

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
  server.script("/api/anchors/neighbors?all_neighbors", {200, R"({"anchors":[]})", {}, ""});
  const auto out = _directory.file(_name);
  const auto errors = _directory.file(_name + ".stderr");
  // The shell only splits standard error off; the program's exit status is its own.
  std::vector<std::string> arguments{"-c", "errors=$1; shift; exec \"$@\" 2>\"$errors\"", "sh", errors};
  arguments.insert(arguments.end(), {SVEL_MAP_BINARY, "--url", server.address(), "--out", out});
  for (const auto& project : _projects)
    arguments.insert(arguments.end(), {"--project", project});
  if (!_database.empty())
    arguments.insert(arguments.end(), {"--db", _database});
  child_process map("/bin/sh", arguments, _directory.file(_name + ".stdout"));
  const auto status = map.wait_exit();
  run result;
  result.status = status ? describe_status(*status) : "no exit";
  result.errors = read_file(errors);
  if (std::filesystem::is_directory(out))
    for (const auto& entry : std::filesystem::directory_iterator(out))
      result.pages.insert(entry.path().filename().string());
  result.requests = server.request_count();
  return result;
}

TEST(map_program_test, unknown_projects_and_unreadable_databases_are_refused_by_name_before_anything_is_fetched) {
  temp_directory directory("svel-map-program");
  const auto database = directory.file("svel.db");
  write_svel_database(database);
  const auto missing = directory.file("none.db");
  const auto folder = directory.file("folder.db");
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
    EXPECT_EQ(result.requests, pages.size()) << "a refusal fetches nothing";
  }
  EXPECT_FALSE(std::filesystem::exists(missing)) << "read-only: a missing database is not created";
}

}  // namespace
}  // namespace kavo::svel::map
