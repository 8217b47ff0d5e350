// Where the map's data comes from: svel's database file, read-only, and the
// REST API over a real HTTP connection.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/optional/optional_io.hpp>

#include "anchor_source.h"
#include "neighbors_source.h"
#include "options.h"
#include "temp_directory.h"
#include "test_http_server.h"

namespace kavo::svel::map {
namespace {

using libs::core::testing::temp_directory;
using libs::core::testing::test_http_server;
using ::testing::HasSubstr;

TEST(database_anchor_source_test, positions_and_battery_by_uid_and_a_missing_file_is_not_created) {
  temp_directory directory;
  {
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
  EXPECT_NE(stat(directory.file("none.db").c_str(), &status), 0);
}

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

TEST(database_anchor_source_test, every_error_of_opening_or_reading_names_the_file) {
  temp_directory directory;
  std::filesystem::create_directory(directory.file("folder"));
  libs::core::testing::write_file(directory.file("text"), "no SQLite file\n");
  SQLite::Database(directory.file("other"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec("CREATE TABLE t (a)");
  for (const char* name : {"missing", "folder", "text", "other"}) {
    database_anchor_source_impl source(directory.file(name));
    for (const auto& read :
         std::vector<std::function<void()>>{[&] { source.read_positions(); }, [&] { source.read_projects(); }}) {
      try {
        read();
        ADD_FAILURE() << name << " was read";
      } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::StartsWith("database " + directory.file(name) + ": ")) << name;
      }
    }
  }
}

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

  rest_neighbors_source_impl(server.address() + "/", "").read_neighbors("south");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].header("X-User-Token"), boost::none);
}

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
  };
  for (const auto& [arguments, error] : cases) {
    const auto parsed = parse_options(arguments);
    EXPECT_FALSE(parsed.ok);
    EXPECT_THAT(parsed.error, HasSubstr(error));
  }
  const auto parsed = parse_options({"--url", "http://h:1", "--project", "p", "--project", "q", "--token", "t", "--db",
                                     "svel.db", "--out", "/tmp", "--min-lqi", "120", "--table"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.value.projects, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(parsed.value.min_lqi, 120);
  EXPECT_TRUE(parsed.value.table);
  EXPECT_EQ(parsed.value.database_file, "svel.db");
}

}  // namespace
}  // namespace kavo::svel::map
