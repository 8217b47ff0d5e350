/*
 * Checks internal_storage_impl against a real SQLite file: schema versioning and rebuilds,
 * connection settings, projects, areas, anchors, measurement pairs, the scheduling queries and how
 * failures surface. The storage_test fixture opens a database file in its own temporary directory,
 * builds the storage on that connection, and routes the storage's logger into a debug receiver.
 * Each test can then read what was logged since its previous check, compare whole-table snapshots
 * before and after an operation, and add anchors whose node ids and MACs follow creation order.
 * The test groups are empty subclasses of the fixture. Many tests run a table of cases through one
 * loop, with SCOPED_TRACE naming the case that failed.
 */
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/optional/optional_io.hpp>

#include "core/logger.h"
#include "debug_receiver.h"
#include "internal_storage/history.h"
#include "internal_storage/internal_storage_impl.h"
#include "support/table_rows.h"
#include "temp_directory.h"

namespace kavo::svel {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

using anchor = internal_storage::anchor;
using area = internal_storage::area;
using measurement = internal_storage::measurement;
using id_pair = std::pair<int, int>;
using test_doubles::table_rows;
using u32 = boost::optional<std::uint32_t>;

// Source paths as they appear at the start of logged lines; located() matches them with a line
// number after them. The failure tests expect writes of projects, areas and anchors to log from
// the first file and measurement writes from the second.
const std::string storage_file = "/src/internal_storage/internal_storage_impl.cpp";
const std::string measurements_file = "/src/internal_storage/internal_storage_impl_measurements.cpp";
const std::string readonly_error = "std::exception::what(): attempt to write a readonly database";
const std::string same_anchor = "anchor_id_1 and anchor_id_1 are the same anchor";

// A logged line of the storage, "<file>:<line> <text>".
::testing::Matcher<std::string> located(const std::string& _file, const std::string& _text) {
  // Each dot in the path is escaped so it matches only a literal dot. MatchesRegex must match the
  // whole line, so the line must be exactly the path, a colon, digits, a space and then _text.
  // _text is not escaped, so it is read as a regex.
  return ::testing::MatchesRegex(std::regex_replace(_file, std::regex("\\."), "\\.") + ":[0-9]+ " + _text);
}

// _lqi_ts empty: the pair has never been measured.
measurement pair_row(int _id_1, int _id_2, boost::optional<std::int64_t> _lqi_ts = boost::none, int _flags = 0,
                     std::uint32_t _req_count = 0, std::int64_t _req_ts = 0) {
  // Bit 0 of _flags sets temporary and bit 1 sets includes_battery_anchor, the same values 0 to 3
  // that the flags test reads from the flags column. data is always left empty. Only when _lqi_ts
  // is given does the adjusted average get lqi 90 and that timestamp. For example, pair_row(9, 5,
  // 100, 2, 0, 5) is a measured battery pair, requested zero times, last at 5.
  measurement row;
  row.anchor_id_1 = _id_1;
  row.anchor_id_2 = _id_2;
  row.temporary = (_flags & 1) != 0;
  row.includes_battery_anchor = (_flags & 2) != 0;
  // req_counter is {count, time of the last request}.
  row.req_counter = {_req_count, _req_ts};
  if (_lqi_ts) {
    row.adjusted_average_measurement = {std::uint8_t{90}, _lqi_ts};
  }
  return row;
}

// Only the ids are kept, in the order returned. Tests use ElementsAre when order matters and the
// Unordered matchers when it does not.
std::vector<id_pair> pairs_of(const std::vector<measurement>& _measurements) {
  std::vector<id_pair> pairs;
  for (const auto& m : _measurements) {
    pairs.emplace_back(m.anchor_id_1, m.anchor_id_2);
  }
  return pairs;
}

// A set collapses duplicate uids, so the filter test also compares the number of results.
template <typename Saved>
std::set<std::string> uids_of(const std::vector<Saved>& _anchors) {
  std::set<std::string> uids;
  for (const auto& a : _anchors) {
    uids.insert(a.body.anchor_uid);
  }
  return uids;
}

// Every test works on a real database file in its own temporary directory and
// sees the storage's log lines through the logger's debug endpoint.
class storage_test : public ::testing::Test {
 protected:
  // The logger is connected before the first logged() so its marker can reach the receiver. That
  // first call runs before open(), so a line logged while the storage opens would show up in the
  // test's first logged(). Tests that expect IsEmpty() therefore also depend on opening being
  // silent.
  void SetUp() override {
    m_log.connect(m_debug.endpoint());
    logged();
    open();
  }

  // Closing here releases the storage and its connection before the members are destroyed.
  void TearDown() override { close(); }

  // close() runs first, so reopening the same file or another one never leaves two storages alive.
  // Constructing the storage on the open connection is what brings the file to its schema, and the
  // schema tests rely on that.
  void open(const std::string& _file = "svel.db") {
    close();
    open_database(_file);
    m_storage = std::make_unique<internal_storage_impl>(*m_database, m_log);
  }

  // The bare file, without the storage bringing it to its schema.
  void open_database(const std::string& _file = "svel.db") {
    // OPEN_CREATE makes a new name an empty file inside the test's temporary directory.
    m_database =
        std::make_unique<SQLite::Database>(m_directory.file(_file), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  }

  // The storage is reset before the database because it was given *m_database by reference and
  // must not outlive it.
  void close() {
    m_storage.reset();
    m_database.reset();
  }

  internal_storage& storage() { return *m_storage; }

  // Rows come back as strings. measurement_rows gives the measurements table in the fixed layout
  // the comparison tests expect.
  table_rows query(const std::string& _sql) { return test_doubles::query_rows(*m_database, _sql); }
  table_rows measurement_rows() { return test_doubles::measurement_rows(*m_database); }

  // All data rows, to show that an operation changed nothing.
  table_rows snapshot() {
    // Each table's rows are followed by a "--" row, so an empty table still leaves a boundary. The
    // measurements go last. ORDER BY makes the result stable for equality checks. A database with
    // no data gives exactly three "--" rows.
    table_rows all;
    for (const char* sql : {"SELECT * FROM projects ORDER BY project_uid;", "SELECT * FROM areas ORDER BY area_uid;",
                            "SELECT * FROM anchors ORDER BY anchor_id;"}) {
      const auto rows = query(sql);
      all.insert(all.end(), rows.begin(), rows.end());
      all.push_back({"--"});
    }
    const auto rows = measurement_rows();
    all.insert(all.end(), rows.begin(), rows.end());
    return all;
  }

  // Lines logged since the last call, without their prefix and time.
  std::vector<std::string> logged() {
    // The marker is numbered, so a marker left over from an earlier call can never end this wait.
    // It goes out through the same logger. The lines gathered before it are taken to be those
    // logged since the previous call, which assumes lines arrive in the order they were logged.
    const std::string marker = "end of lines " + std::to_string(++m_markers);
    m_log.debug("%1%") % marker;
    std::vector<std::string> lines;
    const bool arrived = m_debug.wait_for(
        [&](const std::string& _line) {
          // Only the end of a line has to equal the marker, because received lines carry the
          // logger's prefix. The size check comes first because otherwise compare would get a
          // position past the end of a short line and throw.
          return _line.size() >= marker.size() &&
                 _line.compare(_line.size() - marker.size(), marker.size(), marker) == 0;
        },
        lines);
    // If the marker never arrives, the failure is recorded and the function still returns whatever
    // lines were collected.
    EXPECT_TRUE(arrived) << "the marker never reached the debug endpoint";
    if (arrived) {
      // wait_for leaves the marker line last, so it is removed.
      lines.pop_back();
    }
    // The prefix is "&", the logger name, ":", the channel, then a date and a time to the
    // millisecond; group 1 is the text after it. The regex is static so it is built once. A line
    // in any other shape fails the test rather than being dropped silently.
    static const std::regex prefix(R"(&svel_test:storage \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (.*))");
    std::vector<std::string> bodies;
    for (const auto& line : lines) {
      std::smatch match;
      if (std::regex_match(line, match, prefix)) {
        bodies.push_back(match[1]);
      } else {
        ADD_FAILURE() << "unexpected line on the debug endpoint: " << line;
      }
    }
    return bodies;
  }

  // Node ids (101, 102, ...) and MACs (...:11, ...:12, ...) follow the order of creation.
  int add_anchor(const std::string& _uid, const std::string& _project = "p", const std::string& _area = "area") {
    // Node ids and MACs come from m_anchors, which counts calls over the fixture's whole life and
    // is not reset by reopening. The first anchor gets 101 and ...:11, the fourth 104 and ...:14.
    // The stored id is returned by looking the uid back up, or 0 if that lookup finds nothing.
    anchor body;
    body.anchor_uid = _uid;
    body.project_uid = _project;
    body.area_uid = _area;
    body.node_id = 100 + static_cast<std::uint32_t>(++m_anchors);
    body.mac = "00:00:00:00:00:" + std::to_string(10 + m_anchors);
    EXPECT_TRUE(storage().add_anchor(body)) << _uid;
    const auto saved = storage().get_anchor(_uid);
    return saved ? saved->id : 0;
  }

  // A project with an area, two anchors (ids 1 and 2) and their pair.
  void fill() {
    // An ASSERT failure here only returns from fill(); the calling test keeps running. The pair
    // (1, 2) is measured with lqi 90 and counted twice, and the storage keeps it as (2, 1).
    ASSERT_TRUE(storage().add_project("p"));
    ASSERT_TRUE(storage().add_area("area", "p"));
    ASSERT_EQ(add_anchor("x"), 1);
    ASSERT_EQ(add_anchor("y"), 2);
    ASSERT_TRUE(storage().add_measurement(pair_row(1, 2, 1700000000, 0, 2, 1700000100)));
  }

  // Members are destroyed in reverse order. The temporary directory goes last, after the database
  // file and logger are closed.
  libs::core::testing::temp_directory m_directory{"svel-storage"};
  libs::core::testing::debug_receiver m_debug;  // outlives the logger, which flushes into it when it closes
  libs::core::logger m_log{"svel_test", "storage"};
  std::unique_ptr<SQLite::Database> m_database;
  std::unique_ptr<internal_storage_impl> m_storage;
  // m_markers numbers the markers of logged(); m_anchors numbers the add_anchor calls.
  int m_markers = 0;
  int m_anchors = 0;
};

// --- schema ---

class storage_schema : public storage_test {};

// A fresh file holds one metadata row, the five tables and a two-column primary key. The snapshot
// is three empty data tables.
TEST_F(storage_schema, fresh_file_gets_version_4_and_the_data_tables) {
  EXPECT_EQ(query("SELECT key, value FROM module_metadata;"), (table_rows{{"schema_version", "4"}}));
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name;"),
            (table_rows{{"anchors"}, {"areas"}, {"measurements"}, {"module_metadata"}, {"projects"}}));
  // One row per pair: the key is the two ids.
  EXPECT_EQ(query("SELECT name, pk FROM pragma_table_info('measurements') WHERE pk > 0 ORDER BY pk;"),
            (table_rows{{"anchor_id_1", "1"}, {"anchor_id_2", "2"}}));
  // Three separators and no measurement rows.
  EXPECT_THAT(snapshot(), ElementsAre(ElementsAre("--"), ElementsAre("--"), ElementsAre("--")));
}

// Reopening a version-4 file keeps every data row and any extra metadata key. The id sequence also
// continues: after ids 1 and 2, the next anchor gets 3.
TEST_F(storage_schema, version_4_file_keeps_every_row_across_reopen) {
  fill();
  ASSERT_TRUE(storage().update_anchor_last_req_ts("x", 55));
  // The extra key shows that the storage keeps metadata rows other than schema_version.
  m_database->exec("INSERT INTO module_metadata (key, value) VALUES ('site', 'north');");
  const auto before = snapshot();
  close();

  open();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(query("SELECT key, value FROM module_metadata ORDER BY key;"),
            (table_rows{{"schema_version", "4"}, {"site", "north"}}));
  EXPECT_EQ(add_anchor("z"), 3);
}

// Any schema_version other than "4" empties the data tables, including a missing row, a lower or
// higher number, text and NULL. Other metadata rows stay, and the version is rewritten to 4.
TEST_F(storage_schema, any_other_version_rebuilds_the_data_tables_but_keeps_the_metadata) {
  struct version_case {
    const char* description;
    const char* change;
  };
  const version_case cases[] = {
      {"no version row", "DELETE FROM module_metadata WHERE key = 'schema_version';"},
      {"version 3", "UPDATE module_metadata SET value = '3' WHERE key = 'schema_version';"},
      {"version 5", "UPDATE module_metadata SET value = '5' WHERE key = 'schema_version';"},
      {"non-numeric version", "UPDATE module_metadata SET value = 'four' WHERE key = 'schema_version';"},
      {"NULL version", "UPDATE module_metadata SET value = NULL WHERE key = 'schema_version';"},
  };
  // Each case gets its own file, so a rebuild in one case cannot leave state for the next.
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string name = "case" + std::to_string(++file) + ".db";
    // The new file is brought to version 4 and filled. The version is then changed behind the
    // storage's back, and the reopen lets the constructor see it.
    open(name);
    fill();
    m_database->exec("INSERT INTO module_metadata (key, value) VALUES ('site', 'north');");
    m_database->exec(c.change);
    close();

    open(name);
    // All data rows are gone, "site" is still there and the version reads 4 again.
    EXPECT_THAT(snapshot(), ElementsAre(ElementsAre("--"), ElementsAre("--"), ElementsAre("--")));
    EXPECT_EQ(query("SELECT key, value FROM module_metadata ORDER BY key;"),
              (table_rows{{"schema_version", "4"}, {"site", "north"}}));
    // The sequence went with the old table: ids start again from 1.
    EXPECT_EQ(add_anchor("fresh"), 1);
    close();
  }
}

// The file is built without the storage, at version 3, with tables of another column layout. The
// storage must replace these tables, not merely keep tables that already exist: the rows 7/'old'
// and (7, 8) disappear.
TEST_F(storage_schema, rebuild_replaces_tables_of_an_older_layout) {
  close();
  open_database("old.db");
  m_database->exec(R"(
    CREATE TABLE module_metadata (key TEXT PRIMARY KEY, value TEXT);
    INSERT INTO module_metadata VALUES ('schema_version', '3');
    CREATE TABLE anchors (anchor_id INTEGER PRIMARY KEY, name TEXT);
    INSERT INTO anchors VALUES (7, 'old');
    CREATE TABLE measurements (a INTEGER, b INTEGER);
    INSERT INTO measurements VALUES (7, 8);
  )");
  // Only the bare connection is left at this point, because close() above already dropped the
  // storage.
  m_database.reset();

  open("old.db");
  // Id 1 rather than 8 shows a new anchors table. A pair with anchor 2 is accepted although no
  // such anchor exists, and it is read back as (2, 1).
  EXPECT_EQ(add_anchor("x"), 1);
  ASSERT_TRUE(storage().add_measurement(pair_row(1, 2)));
  EXPECT_EQ(storage().get_anchors_uids(), (std::set<std::string>{"x"}));
  EXPECT_THAT(pairs_of(storage().get_measurements({1})), ElementsAre(id_pair(2, 1)));
}

// The version row still says 4, but one table is missing. Only that table is recreated; projects,
// areas and the single measurement row stay exactly as they were.
TEST_F(storage_schema, missing_anchors_table_is_created_and_the_rest_kept) {
  fill();
  m_database->exec("DROP TABLE anchors;");
  const auto projects = query("SELECT * FROM projects;");
  const auto areas = query("SELECT * FROM areas;");
  const auto measurements = measurement_rows();
  close();

  open();
  EXPECT_TRUE(storage().get_anchors_uids().empty());
  EXPECT_EQ(query("SELECT * FROM projects;"), projects);
  EXPECT_EQ(query("SELECT * FROM areas;"), areas);
  EXPECT_EQ(measurement_rows(), measurements);
  EXPECT_EQ(measurements.size(), 1u);
  EXPECT_GT(add_anchor("z"), 0);
}

// --- connection ---

class storage_connection : public storage_test {};

TEST_F(storage_connection, commits_go_to_a_write_ahead_log_without_waiting_for_the_disk) {
  EXPECT_EQ(query("PRAGMA journal_mode;"), (table_rows{{"wal"}}));
  EXPECT_EQ(query("PRAGMA synchronous;"), (table_rows{{"1"}})) << "NORMAL";
}

// A file left in rollback-journal mode is switched to WAL when the storage opens it, and every row
// survives. A bare connection opened afterwards still sees WAL.
TEST_F(storage_connection, file_of_an_older_build_is_switched_on_open_and_keeps_its_rows) {
  fill();
  ASSERT_TRUE(storage().update_anchor_last_req_ts("x", 55));
  close();
  // As older builds left their files: a rollback journal.
  open_database();
  // Leaving WAL mode needs the connection to have the file to itself, which is why close() ran
  // first.
  m_database->exec("PRAGMA journal_mode=DELETE;");
  ASSERT_EQ(query("PRAGMA journal_mode;"), (table_rows{{"delete"}}));
  const auto before = snapshot();
  close();

  open();
  EXPECT_EQ(query("PRAGMA journal_mode;"), (table_rows{{"wal"}}));
  EXPECT_EQ(snapshot(), before);
  close();
  // The mode is kept in the file, for any connection.
  open_database();
  EXPECT_EQ(query("PRAGMA journal_mode;"), (table_rows{{"wal"}}));
}

// Every statement the storage prepares, as SQLite sees it.
class statement_recorder {
 public:
  // SQLITE_TRACE_STMT calls on_statement as each statement starts running, with this recorder as
  // context. The destructor removes the callback so the connection never calls into a destroyed
  // object.
  explicit statement_recorder(SQLite::Database& _database) : m_handle(_database.getHandle()) {
    sqlite3_trace_v2(m_handle, SQLITE_TRACE_STMT, &statement_recorder::on_statement, this);
  }
  ~statement_recorder() { sqlite3_trace_v2(m_handle, 0, nullptr, nullptr); }

  // Taking and clearing in one step lets each case see only the statements it ran.
  std::set<std::string> take() { return std::exchange(m_texts, {}); }

 private:
  static int on_statement(unsigned, void* _self, void* _statement, void*) {
    // sqlite3_sql gives the text as prepared, with parameters unexpanded. Storing it in a set
    // counts a statement that runs repeatedly only once.
    static_cast<statement_recorder*>(_self)->m_texts.insert(sqlite3_sql(static_cast<sqlite3_stmt*>(_statement)));
    return 0;
  }

  sqlite3* m_handle;
  std::set<std::string> m_texts;
};

// The look-ups of the request cycle and the report path find their rows
// through a key or an index: none reads all anchors or all pairs. A scan of a
// partial index (only the temporary pairs) is no such read.
TEST_F(storage_connection, lookups_of_the_collector_and_the_report_path_read_no_whole_table) {
  // Each operation runs, and every statement text it ran is then planned again with EXPLAIN QUERY
  // PLAN. A step that scans anchors, measurements or areas in full fails the case. A scan through
  // one of the partial indexes is allowed.
  fill();
  const std::string project = "p";
  struct lookup_case {
    const char* operation;
    std::function<void(internal_storage&)> run;
  };
  // The lambdas discard their results; only the statements they run matter. Writes are included
  // because their WHERE clauses must find rows by key too.
  const lookup_case cases[] = {
      {"get_anchor_by_mac", [](internal_storage& s) { s.get_anchor_by_mac("00:00:00:00:00:11"); }},
      {"get_anchor_by_node_id", [](internal_storage& s) { s.get_anchor_by_node_id(101); }},
      {"get_anchor by id", [](internal_storage& s) { s.get_anchor(1u); }},
      {"get_anchor by uid", [](internal_storage& s) { s.get_anchor("x"); }},
      {"get_most_unrequested_anchor", [](internal_storage& s) { s.get_most_unrequested_anchor("p"); }},
      {"get_most_unrequested_measurements",
       [](internal_storage& s) { s.get_most_unrequested_measurements(1, 0, 0, 30, false); }},
      {"get_measurement", [](internal_storage& s) { s.get_measurement(1, 2); }},
      {"update_measurement", [](internal_storage& s) { s.update_measurement(pair_row(1, 2)); }},
      {"update_measurement_req_counter",
       [](internal_storage& s) {
         s.update_measurement_req_counter(1, 2, {1, 1});
       }},
      {"get_overripe_measurements", [](internal_storage& s) { s.get_overripe_measurements("p", 0, 0); }},
      {"get_temporary_measurements", [](internal_storage& s) { s.get_temporary_measurements(); }},
      {"update_anchor_last_req_ts", [](internal_storage& s) { s.update_anchor_last_req_ts("x", 5); }},
      {"update_anchor_last_param_req_ts", [](internal_storage& s) { s.update_anchor_last_param_req_ts("x", 5); }},
      {"update_anchor_parameter_requested",
       [](internal_storage& s) { s.update_anchor_parameter_requested("x", true); }},
      {"get_anchors_ids", [](internal_storage& s) { s.get_anchors_ids("p"); }},
      {"get_anchors of a project", [](internal_storage& s) { s.get_anchors("p", {}, boost::none); }},
      {"get_areas of a project", [&](internal_storage& s) { s.get_areas(project); }},
      {"pairs of one anchor: get_measurements", [](internal_storage& s) { s.get_measurements({1}); }},
      {"pairs of one anchor: get_extended_measurements", [](internal_storage& s) { s.get_extended_measurements({1}); }},
      {"pairs of one anchor: clear_measurements",
       [](internal_storage& s) { static_cast<void>(s.clear_measurements(1)); }},
      {"pairs of one anchor: delete_measurements",
       [](internal_storage& s) { static_cast<void>(s.delete_measurements(1)); }},
  };
  // Partial indexes are recognised by a WHERE clause in their CREATE text in sqlite_master.
  std::set<std::string> partial_indexes;
  for (const auto& row : query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE '% WHERE %';")) {
    partial_indexes.insert(row[0]);
  }
  // Matches "SCAN <table>", optionally with "USING INDEX <name>" or "USING COVERING INDEX <name>";
  // group 2 holds the index name. Because regex_match needs the whole detail to match, a SEARCH
  // step never matches. A bare "SCAN anchors" leaves group 2 empty, and an empty name is not in
  // partial_indexes, so it fails.
  const std::regex whole_table_read(R"(SCAN (anchors|measurements|areas)(?: USING (?:COVERING )?INDEX (\w+))?)");
  statement_recorder recorder(*m_database);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    c.run(storage());
    const auto statements = recorder.take();
    // An operation that ran no statement at all would pass the plan check unseen, so each case
    // must record at least one.
    EXPECT_FALSE(statements.empty());
    for (const auto& statement : statements) {
      // The recorded text still has unbound parameters, which planning does not need. The last
      // column of each plan row is its detail text.
      for (const auto& step : query("EXPLAIN QUERY PLAN " + statement)) {
        const auto& detail = step.back();
        std::smatch match;
        if (std::regex_match(detail, match, whole_table_read) && partial_indexes.count(match[2]) == 0) {
          ADD_FAILURE() << detail << " in" << statement;
        }
      }
    }
  }
}

// --- projects and areas ---

class storage_projects_and_areas : public storage_test {};

// Adding an existing project answers true and keeps the first row, including its last_req_ts of
// 77, and logs nothing. Adding an area twice, by contrast, is refused. delete_project answers true
// only when a row went away.
TEST_F(storage_projects_and_areas, adding_a_project_twice_keeps_one_row_and_its_time) {
  EXPECT_TRUE(storage().add_project("p"));
  EXPECT_TRUE(storage().update_project_last_req_ts("p", 77));
  EXPECT_TRUE(storage().add_project("p"));
  EXPECT_TRUE(storage().add_project("q"));

  const auto projects = storage().get_projects();
  ASSERT_EQ(projects.size(), 2u);
  for (const auto& project : projects) {
    EXPECT_EQ(project.last_req_ts, project.project_uid == "p" ? 77 : 0) << project.project_uid;
  }
  EXPECT_EQ(storage().get_projects_uids(), (std::set<std::string>{"p", "q"}));
  EXPECT_THAT(logged(), IsEmpty());

  EXPECT_TRUE(storage().delete_project("p"));
  EXPECT_FALSE(storage().delete_project("p"));
  EXPECT_EQ(storage().get_projects_uids(), (std::set<std::string>{"q"}));
}

// A new area has every optional setting unset and last_req_ts 0; before it is added, the lookup
// finds nothing.
TEST_F(storage_projects_and_areas, fresh_area_has_no_settings_of_its_own) {
  EXPECT_FALSE(storage().get_area("a"));
  ASSERT_TRUE(storage().add_area("a", "p"));

  const auto saved = storage().get_area("a");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body.area_uid, "a");
  EXPECT_EQ(saved->body.project_uid, "p");
  EXPECT_EQ(saved->last_req_ts, 0);
  EXPECT_FALSE(saved->body.disabled);
  EXPECT_FALSE(saved->body.expiration_timeout);
  EXPECT_FALSE(saved->body.number_of_requests);
  EXPECT_FALSE(saved->body.timeout_waiting_for_response);
  EXPECT_FALSE(saved->body.timeout_between_requests);
  EXPECT_FALSE(saved->body.number_of_anchors_in_request);
  EXPECT_FALSE(saved->body.history_size);
}

// The second add_area, with another project, answers false and logs a located line and the UNIQUE
// error. The first row keeps project "p" and its request time 12.
TEST_F(storage_projects_and_areas, adding_an_area_twice_is_refused_and_logged) {
  ASSERT_TRUE(storage().add_area("a", "p"));
  ASSERT_TRUE(storage().update_area_last_req_ts("a", 12));
  EXPECT_FALSE(storage().add_area("a", "q"));
  EXPECT_THAT(logged(), ElementsAre(located(storage_file, "Caught exeption"),
                                    "std::exception::what(): UNIQUE constraint failed: areas.area_uid"));

  const auto saved = storage().get_area("a");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body.project_uid, "p");
  EXPECT_EQ(saved->last_req_ts, 12);
}

// update_area writes all settings from the given area and leaves last_req_ts alone. 4000000000 is
// above the signed 32-bit maximum, so history_size must round-trip as unsigned.
TEST_F(storage_projects_and_areas, update_area_writes_every_setting_and_keeps_the_request_time) {
  ASSERT_TRUE(storage().add_area("a", "p"));
  ASSERT_TRUE(storage().update_area_last_req_ts("a", 900));
  ASSERT_TRUE(storage().update_area(area("a", "p", false, 11u, 12u, 13u, 14u, 15u, 4000000000u)));

  auto saved = storage().get_area("a");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->body.disabled, boost::optional<bool>(false));  // false is a value, not "unset"
  EXPECT_EQ(saved->body.expiration_timeout, u32(11u));
  EXPECT_EQ(saved->body.number_of_requests, u32(12u));
  EXPECT_EQ(saved->body.timeout_waiting_for_response, u32(13u));
  EXPECT_EQ(saved->body.timeout_between_requests, u32(14u));
  EXPECT_EQ(saved->body.number_of_anchors_in_request, u32(15u));
  EXPECT_EQ(saved->body.history_size, u32(4000000000u));
  EXPECT_EQ(saved->last_req_ts, 900);

  // Unset fields are written as NULL rather than skipped, as the typeof query shows, so an update
  // replaces the settings and does not merge them.
  area partial("a", "p", boost::none, boost::none, boost::none, boost::none, boost::none, boost::none, 5u);
  ASSERT_TRUE(storage().update_area(partial));
  EXPECT_EQ(query("SELECT typeof(disabled), typeof(expiration_timeout), history_size FROM areas;"),
            (table_rows{{"null", "null", "5"}}));
  saved = storage().get_area("a");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->body.disabled);
  EXPECT_FALSE(saved->body.expiration_timeout);
  EXPECT_FALSE(saved->body.number_of_anchors_in_request);
  EXPECT_EQ(saved->body.history_size, u32(5u));
  EXPECT_EQ(saved->last_req_ts, 900);

  // Only disabled is set here, and it reads back as true.
  ASSERT_TRUE(storage().update_area(
      area("a", "p", true, boost::none, boost::none, boost::none, boost::none, boost::none, boost::none)));
  EXPECT_EQ(storage().get_area("a")->body.disabled, boost::optional<bool>(true));
}

// Each case writes the same raw value into both columns through the bare connection. Only integers
// are read as values: 0 reads as false and 0, 7 as true and 7. NULL, text, a real and a blob all
// read as unset.
TEST_F(storage_projects_and_areas, settings_are_read_only_from_integer_columns) {
  struct column_case {
    const char* stored;
    boost::optional<bool> disabled;
    u32 expiration_timeout;
  };
  const column_case cases[] = {
      {"NULL", boost::none, boost::none},
      {"0", false, 0u},
      {"7", true, 7u},
      {"'soon'", boost::none, boost::none},
      {"2.5", boost::none, boost::none},
      {"x'01'", boost::none, boost::none},
  };
  ASSERT_TRUE(storage().add_area("a", "p"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    m_database->exec(std::string("UPDATE areas SET disabled = ") + c.stored + ", expiration_timeout = " + c.stored +
                     ";");
    const auto saved = storage().get_area("a");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->body.disabled, c.disabled);
    EXPECT_EQ(saved->body.expiration_timeout, c.expiration_timeout);
  }
}

// get_areas filters by project, returns every area for boost::none, and returns nothing for an
// unknown project. delete_area answers false once the row is gone.
TEST_F(storage_projects_and_areas, areas_are_listed_by_project_and_deleted_by_uid) {
  ASSERT_TRUE(storage().add_area("a1", "p"));
  ASSERT_TRUE(storage().add_area("a2", "p"));
  ASSERT_TRUE(storage().add_area("b1", "q"));
  ASSERT_TRUE(storage().update_area_last_req_ts("a2", 5));

  const std::string p = "p";
  const auto of_p = storage().get_areas(p);
  ASSERT_EQ(of_p.size(), 2u);
  for (const auto& saved : of_p) {
    EXPECT_EQ(saved.body.project_uid, "p");
    EXPECT_EQ(saved.last_req_ts, saved.body.area_uid == "a2" ? 5 : 0);
  }
  EXPECT_EQ(storage().get_areas(boost::none).size(), 3u);
  const std::string none = "none";
  EXPECT_THAT(storage().get_areas(none), IsEmpty());

  EXPECT_TRUE(storage().delete_area("a1"));
  EXPECT_FALSE(storage().delete_area("a1"));
  EXPECT_EQ(storage().get_areas_uids(), (std::set<std::string>{"a2", "b1"}));
}

// --- anchors ---

class storage_anchors : public storage_test {
 protected:
  // Values near the edges: a node id above the signed 32-bit maximum, an x whose magnitude needs
  // more than 32 bits, battery set, and a lower-case MAC.
  static anchor full_anchor() {
    anchor body;
    body.anchor_uid = "anchor-1";
    body.project_uid = "p";
    body.mac = "0a:1b:2c:3d:4e:5f";
    body.node_id = 4000000000u;
    body.area_uid = "area";
    body.x = -123456789012;
    body.y = 42;
    body.z = 3000;
    body.battery = true;
    return body;
  }

  // Compares every body field and leaves the request state for the caller to check.
  static void expect_body(const internal_storage::saved_anchor& _saved, const anchor& _expected) {
    EXPECT_EQ(_saved.body.anchor_uid, _expected.anchor_uid);
    EXPECT_EQ(_saved.body.project_uid, _expected.project_uid);
    EXPECT_EQ(_saved.body.mac, _expected.mac);
    EXPECT_EQ(_saved.body.node_id, _expected.node_id);
    EXPECT_EQ(_saved.body.area_uid, _expected.area_uid);
    EXPECT_EQ(_saved.body.x, _expected.x);
    EXPECT_EQ(_saved.body.y, _expected.y);
    EXPECT_EQ(_saved.body.z, _expected.z);
    EXPECT_EQ(_saved.body.battery, _expected.battery);
  }
};

// All four lookups are made while the vector is built, before any checks. Each must return the
// whole row with id 1 and an untouched request state.
TEST_F(storage_anchors, every_lookup_returns_the_whole_anchor) {
  const auto body = full_anchor();
  ASSERT_TRUE(storage().add_anchor(body));

  const std::vector<std::pair<const char*, boost::optional<internal_storage::saved_anchor>>> lookups = {
      {"by uid", storage().get_anchor(body.anchor_uid)},
      {"by id", storage().get_anchor(1u)},
      {"by node id", storage().get_anchor_by_node_id(body.node_id)},
      {"by mac", storage().get_anchor_by_mac(body.mac)},
  };
  for (const auto& [how, saved] : lookups) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->id, 1);
    EXPECT_EQ(saved->last_req_ts, 0);
    EXPECT_EQ(saved->last_param_req_ts, 0);
    EXPECT_FALSE(saved->parameter_requested);
    expect_body(*saved, body);
  }
  EXPECT_FALSE(storage().get_anchor("other"));
  EXPECT_FALSE(storage().get_anchor(2u));
  EXPECT_FALSE(storage().get_anchor_by_node_id(7));
  EXPECT_EQ(storage().get_anchors_uids(), (std::set<std::string>{"anchor-1"}));
  EXPECT_EQ(storage().get_anchors_ids("p"), (std::set<int>{1}));
  EXPECT_TRUE(storage().get_anchors_ids("q").empty());
}

// MAC lookups are case-sensitive: the upper-case form of the stored MAC finds nothing.
TEST_F(storage_anchors, macs_are_compared_as_stored) {
  const auto body = full_anchor();
  ASSERT_TRUE(storage().add_anchor(body));
  EXPECT_FALSE(storage().get_anchor_by_mac("0A:1B:2C:3D:4E:5F"));
  EXPECT_TRUE(storage().get_anchor_by_mac("0a:1b:2c:3d:4e:5f"));
}

// All four anchors share one node id. After "first" (id 1) is deleted and "fourth" (id 4) is
// added, the lookup must give id 2, the lowest remaining id, and not whichever row the file
// happens to yield first.
TEST_F(storage_anchors, shared_node_id_finds_the_lowest_anchor_id) {
  auto body = full_anchor();
  for (const char* uid : {"first", "second", "third"}) {
    body.anchor_uid = uid;
    ASSERT_TRUE(storage().add_anchor(body));
  }
  // The first one's row moves last in the file's physical order, not in id order.
  ASSERT_TRUE(storage().delete_anchor("first"));
  body.anchor_uid = "fourth";
  ASSERT_TRUE(storage().add_anchor(body));

  const auto found = storage().get_anchor_by_node_id(body.node_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 2);
  EXPECT_EQ(found->body.anchor_uid, "second");
}

// Only the uid repeats; the MAC differs. The add is refused and logged, and the stored row keeps
// its first MAC.
TEST_F(storage_anchors, duplicate_uid_is_refused_and_logged) {
  auto body = full_anchor();
  ASSERT_TRUE(storage().add_anchor(body));
  body.mac = "ff:ff:ff:ff:ff:ff";
  EXPECT_FALSE(storage().add_anchor(body));
  EXPECT_THAT(logged(), ElementsAre(located(storage_file, "Caught exeption"),
                                    "std::exception::what(): UNIQUE constraint failed: anchors.anchor_uid"));
  EXPECT_EQ(storage().get_anchor("anchor-1")->body.mac, "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(storage().get_anchors_ids("p"), (std::set<int>{1}));
}

// update_anchor finds the row by uid. For an unknown uid it answers false and does not insert. For
// a known uid it replaces every body field, while the id and the three request fields stay as they
// were set before.
TEST_F(storage_anchors, update_replaces_the_body_and_keeps_the_request_state) {
  auto body = full_anchor();
  EXPECT_FALSE(storage().update_anchor(body));
  EXPECT_TRUE(storage().get_anchors_uids().empty());

  ASSERT_TRUE(storage().add_anchor(body));
  ASSERT_TRUE(storage().update_anchor_last_req_ts(body.anchor_uid, 1700000001));
  ASSERT_TRUE(storage().update_anchor_last_param_req_ts(body.anchor_uid, 1700000002));
  ASSERT_TRUE(storage().update_anchor_parameter_requested(body.anchor_uid, true));

  body.project_uid = "q";
  body.mac = "11:22:33:44:55:66";
  body.node_id = 9;
  body.area_uid = "other";
  body.x = 1;
  body.y = -2;
  body.z = 3;
  body.battery = false;
  EXPECT_TRUE(storage().update_anchor(body));

  const auto saved = storage().get_anchor(body.anchor_uid);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, 1);
  EXPECT_EQ(saved->last_req_ts, 1700000001);
  EXPECT_EQ(saved->last_param_req_ts, 1700000002);
  EXPECT_TRUE(saved->parameter_requested);
  expect_body(*saved, body);

  ASSERT_TRUE(storage().update_anchor_parameter_requested(body.anchor_uid, false));
  EXPECT_FALSE(storage().get_anchor(1u)->parameter_requested);
  EXPECT_THAT(logged(), IsEmpty());
}

// The project is always applied, the area only when given, and the uid set only when it is not
// empty. An empty set means all anchors; a uid from another project is not returned.
TEST_F(storage_anchors, get_anchors_filters_by_project_area_and_uids) {
  add_anchor("a", "p", "x");
  add_anchor("b", "p", "y");
  add_anchor("c", "p", "x");
  add_anchor("d", "q", "x");

  struct filter_case {
    const char* description;
    std::string project;
    std::set<std::string> uids;
    boost::optional<std::string> area;
    std::set<std::string> expected;
  };
  const filter_case cases[] = {
      {"whole project", "p", {}, boost::none, {"a", "b", "c"}},
      {"one area", "p", {}, std::string("x"), {"a", "c"}},
      {"chosen uids", "p", {"b", "a"}, boost::none, {"a", "b"}},
      {"chosen uids of one area", "p", {"b", "a"}, std::string("x"), {"a"}},
      {"uid of another project", "p", {"d"}, boost::none, {}},
      {"unknown uid", "p", {"zzz"}, boost::none, {}},
      {"project without anchors", "r", {}, boost::none, {}},
      {"other project", "q", {}, boost::none, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Each case's optional area decides whether a concrete area or boost::none is passed.
    const auto found = c.area ? storage().get_anchors(c.project, c.uids, *c.area)
                              : storage().get_anchors(c.project, c.uids, boost::none);
    EXPECT_EQ(uids_of(found), c.expected);
    EXPECT_EQ(found.size(), c.expected.size());
  }

  // "b" was the second anchor created, so it has id 2 and node id 102, and it keeps its own area
  // "y".
  const auto b = storage().get_anchors("p", {"b"}, boost::none);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].id, 2);
  EXPECT_EQ(b[0].body.area_uid, "y");
  EXPECT_EQ(b[0].body.node_id, 102u);
}

// Anchors b and c share the oldest request time, 10, and the lower id, 2 (b), wins. An unknown
// project gives nothing; a project with one anchor gives that anchor.
TEST_F(storage_anchors, most_unrequested_anchor_is_the_first_with_the_oldest_request) {
  EXPECT_FALSE(storage().get_most_unrequested_anchor("p"));

  add_anchor("a", "p");
  add_anchor("b", "p");
  add_anchor("c", "p");
  add_anchor("other", "q");
  ASSERT_TRUE(storage().update_anchor_last_req_ts("a", 30));
  ASSERT_TRUE(storage().update_anchor_last_req_ts("b", 10));
  ASSERT_TRUE(storage().update_anchor_last_req_ts("c", 10));
  ASSERT_TRUE(storage().update_anchor_last_param_req_ts("b", 77));
  ASSERT_TRUE(storage().update_anchor_parameter_requested("b", true));

  const auto found = storage().get_most_unrequested_anchor("p");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 2);
  EXPECT_EQ(found->last_req_ts, 10);
  // Every column comes from that one row.
  EXPECT_EQ(found->body.anchor_uid, "b");
  EXPECT_EQ(found->body.node_id, 102u);
  EXPECT_EQ(found->last_param_req_ts, 77);
  EXPECT_TRUE(found->parameter_requested);

  EXPECT_FALSE(storage().get_most_unrequested_anchor("r"));
  EXPECT_EQ(storage().get_most_unrequested_anchor("q")->body.anchor_uid, "other");
}

// Whatever index finds them, a project's anchors come in the table's order.
TEST_F(storage_anchors, anchors_of_a_project_come_in_table_order_whatever_their_request_times) {
  // By request time the order would be y, z, x; the expected 1, 2, 3 shows that get_anchors
  // returns them by id.
  ASSERT_EQ(add_anchor("x"), 1);
  ASSERT_EQ(add_anchor("y"), 2);
  ASSERT_EQ(add_anchor("z"), 3);
  ASSERT_EQ(add_anchor("elsewhere", "q"), 4);
  for (const auto& [uid, time] : {std::pair<const char*, int>{"x", 30}, {"y", 10}, {"z", 20}}) {
    ASSERT_TRUE(storage().update_anchor_last_req_ts(uid, time));
  }
  std::vector<int> ids;
  for (const auto& a : storage().get_anchors("p", {}, boost::none)) {
    ids.push_back(a.id);
  }
  EXPECT_THAT(ids, ElementsAre(1, 2, 3));
}

// Deleting id 2 and adding another gives 3, not 2. The same holds after a reopen: deleting 3 and
// adding another gives 4.
TEST_F(storage_anchors, ids_of_deleted_anchors_are_never_reused) {
  // Measurements outlive their anchors, so a reused id would adopt a stranger's pairs.
  EXPECT_EQ(add_anchor("a"), 1);
  EXPECT_EQ(add_anchor("b"), 2);
  ASSERT_TRUE(storage().delete_anchor("b"));
  EXPECT_EQ(add_anchor("c"), 3);
  close();
  open();
  ASSERT_TRUE(storage().delete_anchor("c"));
  EXPECT_EQ(add_anchor("d"), 4);
}

// Deleting an anchor leaves its pair behind. Deleting the area and the project leaves the other
// anchor and the pair. A delete of a missing uid answers false.
TEST_F(storage_anchors, deletes_never_cascade) {
  fill();
  EXPECT_FALSE(storage().delete_anchor("unknown"));
  EXPECT_TRUE(storage().delete_anchor("x"));
  EXPECT_FALSE(storage().delete_anchor("x"));
  EXPECT_FALSE(storage().get_anchor("x"));
  EXPECT_TRUE(storage().get_measurement(1, 2));

  EXPECT_TRUE(storage().delete_area("area"));
  EXPECT_TRUE(storage().delete_project("p"));
  EXPECT_TRUE(storage().get_anchor("y"));
  // Both ids match the single pair, and it still comes back once.
  EXPECT_EQ(storage().get_measurements({1, 2}).size(), 1u);
}

// --- measurements ---

class storage_measurements : public storage_test {};

// (3, 7) is stored as (7, 3). Lookups with either order find that row and return it with the
// larger id first.
TEST_F(storage_measurements, pair_is_kept_with_the_larger_id_first) {
  ASSERT_TRUE(storage().add_measurement(pair_row(3, 7, 1700000000, 0, 1, 1700000050)));
  EXPECT_EQ(query("SELECT anchor_id_1, anchor_id_2 FROM measurements;"), (table_rows{{"7", "3"}}));

  for (const auto& [id_1, id_2] : {id_pair(3, 7), id_pair(7, 3)}) {
    const auto found = storage().get_measurement(id_1, id_2);
    ASSERT_TRUE(found) << id_1 << "," << id_2;
    EXPECT_EQ(found->anchor_id_1, 7);
    EXPECT_EQ(found->anchor_id_2, 3);
    EXPECT_EQ(found->req_counter.value, 1u);
  }

  // Either order addresses the same row for every write.
  ASSERT_TRUE(storage().update_measurement_req_counter(3, 7, {4, 1700000060}));
  // The lqi time 1700000070 lands in the timestamp column, and the count 5 overwrites the 4
  // written just before, so update_measurement rewrites the request counter too.
  ASSERT_TRUE(storage().update_measurement(pair_row(3, 7, 1700000070, 0, 5, 1700000080)));
  EXPECT_EQ(query("SELECT anchor_id_1, anchor_id_2, req_count, timestamp FROM measurements;"),
            (table_rows{{"7", "3", "5", "1700000070"}}));
  // Deleting with the reversed order removes the same row.
  EXPECT_TRUE(storage().delete_measurement(3, 7));
  EXPECT_FALSE(storage().get_measurement(7, 3));
}

TEST_F(storage_measurements, history_and_adjusted_average_round_trip) {
  std::vector<std::uint8_t> data;
  // history writes its entries into the vector it was given; data is used afterwards as the stored
  // blob. One entry has no lqi.
  history entries(data);
  entries.push_back({200u, 1700000000});
  entries.push_back({boost::none, 1700000010});
  entries.push_back({3u, 1700000020});
  const auto average = entries.get_adjusted_average_lqi();
  ASSERT_TRUE(average);

  // Arguments in order: the ids (already larger first), temporary, includes_battery_anchor, the
  // request counter, the history bytes and the adjusted average. A count of 4000000000 needs the
  // full unsigned 32 bits.
  const measurement stored(9, 4, false, true, {4000000000u, 1700000030}, data,
                           {static_cast<std::uint8_t>(*average), std::int64_t{1700000020}});
  ASSERT_TRUE(storage().add_measurement(stored));

  auto found = storage().get_measurement(4, 9);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data, data);
  EXPECT_EQ(found->adjusted_average_measurement.lqi, stored.adjusted_average_measurement.lqi);
  EXPECT_EQ(found->adjusted_average_measurement.timestamp, boost::optional<std::int64_t>(1700000020));
  EXPECT_EQ(found->req_counter.value, 4000000000u);
  EXPECT_EQ(found->req_counter.timestamp, 1700000030);
  EXPECT_FALSE(found->temporary);
  EXPECT_TRUE(found->includes_battery_anchor);

  // A report: one more entry, the average recomputed, the whole record written back.
  history view(found->data);
  // A time of 2^40 needs more than 32 bits, so the stored entry must keep the whole value.
  view.push_back({255u, std::uint64_t{1} << 40});
  found->adjusted_average_measurement = {static_cast<std::uint8_t>(*view.get_adjusted_average_lqi()),
                                         std::int64_t{1} << 40};
  // The counter is reset in the same write that stores the new report.
  found->req_counter = {0, 0};
  ASSERT_TRUE(storage().update_measurement(*found));

  const auto updated = storage().get_measurement(9, 4);
  ASSERT_TRUE(updated);
  // Three earlier entries plus the new one make four entries of entry_size bytes each.
  EXPECT_EQ(updated->data.size(), 4 * history::entry_size);
  auto bytes = updated->data;
  const history reread(bytes);
  ASSERT_TRUE(reread[3]);
  EXPECT_EQ(reread[3]->lqi, u32(255u));
  EXPECT_EQ(reread[3]->ts, std::uint64_t{1} << 40);
  EXPECT_FALSE(reread[1]->lqi);
  EXPECT_EQ(updated->adjusted_average_measurement.timestamp, boost::optional<std::int64_t>(std::int64_t{1} << 40));
  EXPECT_EQ(updated->req_counter.value, 0u);
  EXPECT_TRUE(updated->includes_battery_anchor);
}

TEST_F(storage_measurements, lqi_keeps_the_whole_byte) {
  // 128 and 255 check that the lqi is not stored or read back as a signed byte.
  for (const int lqi : {0, 1, 127, 128, 255}) {
    SCOPED_TRACE(lqi);
    const measurement stored(2, 1, false, false, {}, {}, {static_cast<std::uint8_t>(lqi), std::int64_t{5}});
    ASSERT_TRUE(storage().add_measurement(stored));
    EXPECT_EQ(query("SELECT lqi FROM measurements;"), (table_rows{{std::to_string(lqi)}}));
    EXPECT_EQ(storage().get_measurement(1, 2)->adjusted_average_measurement.lqi,
              boost::optional<std::uint8_t>(static_cast<std::uint8_t>(lqi)));
    ASSERT_TRUE(storage().delete_measurement(1, 2));
  }
}

// A pair that was never measured stores NULL in data, lqi and timestamp. It reads back as an empty
// vector and two unset optionals.
TEST_F(storage_measurements, unmeasured_pair_is_stored_as_null) {
  ASSERT_TRUE(storage().add_measurement(pair_row(1, 2)));
  EXPECT_EQ(query("SELECT typeof(data), typeof(lqi), typeof(timestamp) FROM measurements;"),
            (table_rows{{"null", "null", "null"}}));
  const auto found = storage().get_measurement(1, 2);
  ASSERT_TRUE(found);
  EXPECT_THAT(found->data, IsEmpty());
  EXPECT_FALSE(found->adjusted_average_measurement.lqi);
  EXPECT_FALSE(found->adjusted_average_measurement.timestamp);
}

// Partners 2 to 5 pair with anchor 1 and so are stored first, which is why the query filters on
// anchor_id_1. Partner 2 has no bits set, 3 is temporary, 4 has the battery bit and 5 has both.
TEST_F(storage_measurements, flags_hold_temporary_and_battery_bits) {
  struct flags_case {
    bool temporary;
    bool battery;
    const char* flags;
  };
  const flags_case cases[] = {{false, false, "0"}, {true, false, "1"}, {false, true, "2"}, {true, true, "3"}};
  int partner = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    ++partner;
    ASSERT_TRUE(storage().add_measurement(measurement(1, partner, c.temporary, c.battery, {}, {}, {})));
    EXPECT_EQ(query("SELECT flags FROM measurements WHERE anchor_id_1 = " + std::to_string(partner) + ";"),
              (table_rows{{c.flags}}));
    const auto found = storage().get_measurement(1, partner);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->temporary, c.temporary);
    EXPECT_EQ(found->includes_battery_anchor, c.battery);
  }

  // Only the pairs with the temporary bit are returned: (3, 1) and (5, 1).
  EXPECT_THAT(pairs_of(storage().get_temporary_measurements()),
              UnorderedElementsAreArray({id_pair(3, 1), id_pair(5, 1)}));
  for (const bool battery : {false, true}) {
    // Temporary pairs never qualify, and the battery bit must equal the argument. With battery
    // false only (2, 1) remains; with battery true only (4, 1) does.
    EXPECT_THAT(pairs_of(storage().get_most_unrequested_measurements(1, 1 << 30, 1 << 30, 30, battery)),
                ElementsAre(battery ? id_pair(4, 1) : id_pair(2, 1)));
  }
}

// Both orders of a pair that already exists are refused and logged with the two key columns. The
// stored row keeps its first values.
TEST_F(storage_measurements, adding_a_pair_twice_is_refused_and_logged) {
  ASSERT_TRUE(storage().add_measurement(pair_row(1, 2, 100, 0, 3, 200)));
  const auto before = measurement_rows();
  for (const auto& [id_1, id_2] : {id_pair(1, 2), id_pair(2, 1)}) {
    EXPECT_FALSE(storage().add_measurement(pair_row(id_1, id_2, 999, 3, 9, 999)));
    EXPECT_THAT(logged(), ElementsAre(located(measurements_file, "Caught exeption"),
                                      "std::exception::what(): UNIQUE constraint failed: measurements.anchor_id_1, "
                                      "measurements.anchor_id_2"));
  }
  EXPECT_EQ(measurement_rows(), before);
}

// Each operation on equal ids answers false, logs only the same_anchor line from the measurements
// file, and leaves the (5, 5) row alone. Even get_measurement finds nothing although that row
// exists.
TEST_F(storage_measurements, equal_ids_are_refused_before_touching_the_table) {
  // A row the guard must keep every operation away from.
  m_database->exec("INSERT INTO measurements (anchor_id_1, anchor_id_2, req_count) VALUES (5, 5, 9);");
  const auto before = measurement_rows();

  struct guard_case {
    const char* operation;
    std::function<bool(internal_storage&)> run;
  };
  const guard_case cases[] = {
      {"add_measurement", [](internal_storage& s) { return s.add_measurement(pair_row(5, 5)); }},
      {"update_measurement", [](internal_storage& s) { return s.update_measurement(pair_row(5, 5, 1, 3, 1, 1)); }},
      {"update_measurement_req_counter",
       [](internal_storage& s) {
         return s.update_measurement_req_counter(5, 5, {1, 1});
       }},
      {"get_measurement", [](internal_storage& s) { return bool(s.get_measurement(5, 5)); }},
      {"delete_measurement", [](internal_storage& s) { return s.delete_measurement(5, 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_FALSE(c.run(storage()));
    EXPECT_THAT(logged(), ElementsAre(located(measurements_file, same_anchor)));
    EXPECT_EQ(measurement_rows(), before);
  }
}

// Clearing anchor 4 touches nothing and answers false. Clearing anchor 2 reaches (2, 1) and (3,
// 2): data, lqi and timestamp become NULL and the request counter becomes 0. The flags stay as
// they were, so (3, 2) keeps its temporary bit. (3, 1) is untouched.
TEST_F(storage_measurements, clearing_forgets_the_values_of_every_pair_of_the_anchor) {
  std::vector<std::uint8_t> data;
  history(data).push_back({80u, 1000});
  const auto measured = [&](int _id_1, int _id_2, bool _temporary) {
    return measurement(_id_1, _id_2, _temporary, true, {6, 1500}, data, {std::uint8_t{80}, std::int64_t{1000}});
  };
  ASSERT_TRUE(storage().add_measurement(measured(2, 1, false)));
  ASSERT_TRUE(storage().add_measurement(measured(3, 2, true)));
  ASSERT_TRUE(storage().add_measurement(measured(3, 1, false)));

  EXPECT_FALSE(storage().clear_measurements(4));
  EXPECT_TRUE(storage().clear_measurements(2));
  EXPECT_EQ(measurement_rows(), (table_rows{
                                    {"2", "1", "NULL", "NULL", "NULL", "2", "0", "0"},
                                    {"3", "1", "X'5001000000000003E8'", "80", "1000", "2", "6", "1500"},
                                    {"3", "2", "NULL", "NULL", "NULL", "3", "0", "0"},
                                }));
}

// Anchor 2's pairs go whichever side it is on: (2, 1) and (3, 2). A second call answers false, and
// deleting an already removed pair answers false. (1, 3) finds the stored (3, 1).
TEST_F(storage_measurements, deleting_by_anchor_takes_its_pairs_on_either_side) {
  for (const auto& [id_1, id_2] : {id_pair(2, 1), id_pair(3, 2), id_pair(3, 1), id_pair(4, 3)}) {
    ASSERT_TRUE(storage().add_measurement(pair_row(id_1, id_2)));
  }
  EXPECT_FALSE(storage().delete_measurements(5));
  EXPECT_TRUE(storage().delete_measurements(2));
  EXPECT_FALSE(storage().delete_measurements(2));
  EXPECT_EQ(query("SELECT anchor_id_1, anchor_id_2 FROM measurements ORDER BY 1, 2;"),
            (table_rows{{"3", "1"}, {"4", "3"}}));
  EXPECT_FALSE(storage().delete_measurement(2, 1));
  EXPECT_TRUE(storage().delete_measurement(1, 3));
}

// An empty id set returns no pairs, not all of them. For {2, 5}, the pair (5, 2) matches twice but
// is returned once.
TEST_F(storage_measurements, get_measurements_takes_pairs_with_any_of_the_ids) {
  for (const auto& [id_1, id_2] : {id_pair(2, 1), id_pair(5, 3), id_pair(4, 3), id_pair(6, 2), id_pair(5, 2)}) {
    ASSERT_TRUE(storage().add_measurement(pair_row(id_1, id_2)));
  }
  EXPECT_THAT(storage().get_measurements({}), IsEmpty());
  EXPECT_THAT(pairs_of(storage().get_measurements({2, 5})),
              UnorderedElementsAreArray({id_pair(2, 1), id_pair(5, 3), id_pair(6, 2), id_pair(5, 2)}));
  EXPECT_THAT(pairs_of(storage().get_measurements({3})), UnorderedElementsAreArray({id_pair(5, 3), id_pair(4, 3)}));
  EXPECT_THAT(storage().get_measurements({7}), IsEmpty());
}

// count_measurements must agree with a count built from get_measurements: total counts pairs that
// are not temporary, and with_adjusted_average counts those that also have a timestamp.
TEST_F(storage_measurements, counting_agrees_with_reading_the_pairs) {
  // Temporary and battery bits, measured and not, and a time that is not an
  // integer (written by a hand other than the storage's): no adjusted value.
  const measurement rows[] = {pair_row(2, 1, 1700000000),    pair_row(3, 1),
                              pair_row(4, 1, 1700000000, 1), pair_row(4, 2, 1700000000, 2),
                              pair_row(5, 3, 1700000000),    pair_row(6, 5)};
  for (const auto& row : rows) {
    ASSERT_TRUE(storage().add_measurement(row));
  }
  // Only (5, 3) has 5 as its first id. A real number in timestamp must count as no adjusted value
  // in both paths.
  m_database->exec("UPDATE measurements SET timestamp = 1700000000.5 WHERE anchor_id_1 = 5;");

  // The selections include the empty set and an id that has no pairs.
  const std::set<int> selections[] = {{}, {1}, {2}, {1, 2}, {5}, {6}, {1, 2, 3, 4, 5, 6}, {9}};
  for (const auto& ids : selections) {
    internal_storage::measurement_counts read;
    for (const auto& pair : storage().get_measurements(ids)) {
      if (!pair.temporary) {
        ++read.total;
        read.with_adjusted_average += pair.adjusted_average_measurement.timestamp ? 1 : 0;
      }
    }
    const auto counted = storage().count_measurements(ids);
    EXPECT_EQ(counted.total, read.total) << ::testing::PrintToString(ids);
    EXPECT_EQ(counted.with_adjusted_average, read.with_adjusted_average) << ::testing::PrintToString(ids);
  }
  // Of the six pairs only (4, 1) is temporary, leaving 5. Of those, (2, 1), (4, 2) and (5, 3) were
  // measured, and the real timestamp rules out (5, 3), leaving 2.
  EXPECT_EQ(storage().count_measurements({1, 2, 3, 4, 5, 6}).total, 5u);
  EXPECT_EQ(storage().count_measurements({1, 2, 3, 4, 5, 6}).with_adjusted_average, 2u);
}

// Reads leave the data version unchanged. A write through the storage changes it, and so does a
// write through a second connection on the same file.
TEST_F(storage_measurements, data_version_moves_with_every_write_of_either_connection) {
  fill();
  const auto before = storage().get_data_version();
  EXPECT_EQ(storage().get_data_version(), before);
  storage().get_measurements({1, 2});
  storage().get_anchors("p", {}, boost::none);
  EXPECT_EQ(storage().get_data_version(), before) << "reads change nothing";

  ASSERT_TRUE(storage().update_measurement_req_counter(1, 2, {3, 1700000200}));
  const auto after_own_write = storage().get_data_version();
  EXPECT_NE(after_own_write, before);

  // The second connection writes to the same file while the storage's connection stays open.
  SQLite::Database other(m_directory.file("svel.db"), SQLite::OPEN_READWRITE);
  other.exec("UPDATE measurements SET lqi = 12;");
  EXPECT_NE(storage().get_data_version(), after_own_write);
}

TEST_F(storage_measurements, extended_measurements_name_both_anchors) {
  // Anchors a to d get ids 1 to 4, node ids 101 to 104 and MACs ending :11 to :14.
  for (const char* uid : {"a", "b", "c", "d"}) {
    add_anchor(uid);
  }
  const measurement measured(1, 4, false, false, {}, {1, 2, 3}, {std::uint8_t{77}, std::int64_t{1700000000}});
  ASSERT_TRUE(storage().add_measurement(measured));
  for (const auto& [id_1, id_2] : {id_pair(3, 1), id_pair(4, 3), id_pair(2, 1), id_pair(3, 2)}) {
    ASSERT_TRUE(storage().add_measurement(pair_row(id_1, id_2)));
  }
  // Pairs with a missing anchor on either side drop out.
  ASSERT_TRUE(storage().delete_anchor("b"));

  // Collects the uids of both anchors of each pair returned, for order-free comparison.
  const auto named = [&](const std::vector<int>& _ids) {
    std::vector<std::pair<std::string, std::string>> uids;
    for (const auto& m : storage().get_extended_measurements(_ids)) {
      uids.emplace_back(m.anchor_1.uid, m.anchor_2.uid);
    }
    return uids;
  };
  using uid_pair = std::pair<std::string, std::string>;
  // Pair (4, 1) gives d and a, and (3, 1) gives c and a. The pairs with anchor 2 are gone because
  // "b" was deleted.
  EXPECT_THAT(named({1}), UnorderedElementsAreArray({uid_pair("d", "a"), uid_pair("c", "a")}));
  EXPECT_THAT(named({3}), UnorderedElementsAreArray({uid_pair("c", "a"), uid_pair("d", "c")}));
  const std::vector<uid_pair> one_and_four = {{"d", "a"}, {"c", "a"}, {"d", "c"}};
  EXPECT_THAT(named({1, 4}), UnorderedElementsAreArray(one_and_four));
  // The order of the given ids does not change the result.
  EXPECT_THAT(named({4, 1}), UnorderedElementsAreArray(one_and_four));
  EXPECT_THAT(named({2}), IsEmpty());
  EXPECT_THAT(named({}), IsEmpty());

  // Among anchor 4's pairs, the one with "a" carries both anchors' MACs and node ids and the
  // pair's own data and average.
  const auto found = storage().get_extended_measurements({4});
  const auto full = std::find_if(found.begin(), found.end(), [](const auto& m) { return m.anchor_2.uid == "a"; });
  ASSERT_NE(full, found.end());
  EXPECT_EQ(full->anchor_1.uid, "d");
  EXPECT_EQ(full->anchor_1.mac, "00:00:00:00:00:14");
  EXPECT_EQ(full->anchor_1.node_id, 104u);
  EXPECT_EQ(full->anchor_2.mac, "00:00:00:00:00:11");
  EXPECT_EQ(full->anchor_2.node_id, 101u);
  EXPECT_EQ(full->data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(full->adjusted_average_measurement.lqi, boost::optional<std::uint8_t>(77));
  EXPECT_EQ(full->adjusted_average_measurement.timestamp, boost::optional<std::int64_t>(1700000000));
}

// Every read of several pairs hands them out in the order they were stored,
// whichever index SQLite walks. a2-a3 is stored first (as (3, 2)), a1-a2 later
// (as (2, 1), after a1 moved next to a2): each index alone would give (2, 1) first.
TEST_F(storage_measurements, pairs_come_in_stored_order_whatever_index_finds_them) {
  ASSERT_TRUE(storage().add_project("p"));
  for (const char* uid : {"a1", "a2", "a3"}) {
    add_anchor(uid);
  }
  // Both temporary, the first one also with a battery anchor (flags 3 before
  // 1); both counted as often and as late; both as old.
  const std::int64_t late = 1700000100;
  // Stored as (3, 2) with flags 3. The next line stores (2, 1) with flags 1. Both have count 5,
  // last requested at late.
  ASSERT_TRUE(storage().add_measurement(measurement(2, 3, true, true, {5, late}, {}, {})));
  ASSERT_TRUE(storage().add_measurement(measurement(1, 2, true, false, {5, late}, {}, {})));
  const std::vector<id_pair> stored_order = {{3, 2}, {2, 1}};

  struct read_case {
    const char* read;
    std::function<std::vector<measurement>()> run;
  };
  // For the overripe read, a limit of late and a count of 5 both admit the two pairs, since those
  // limits are inclusive.
  const read_case cases[] = {
      {"get_measurements", [&] { return storage().get_measurements({2}); }},
      {"get_overripe_measurements", [&] { return storage().get_overripe_measurements("p", late, 5); }},
      {"get_temporary_measurements", [&] { return storage().get_temporary_measurements(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    EXPECT_EQ(pairs_of(c.run()), stored_order);
  }
  std::vector<std::pair<std::string, std::string>> uids;
  for (const auto& pair : storage().get_extended_measurements({2})) {
    uids.emplace_back(pair.anchor_1.uid, pair.anchor_2.uid);
  }
  EXPECT_EQ(uids, (std::vector<std::pair<std::string, std::string>>{{"a3", "a2"}, {"a2", "a1"}}));

  // The collector's pick among pairs counted at the same time, once permanent.
  ASSERT_TRUE(storage().update_measurement(measurement(2, 3, false, false, {5, late}, {}, {})));
  ASSERT_TRUE(storage().update_measurement(measurement(1, 2, false, false, {5, late}, {}, {})));
  EXPECT_EQ(pairs_of(storage().get_most_unrequested_measurements(2, late, late, 10, false)), stored_order);
}

// --- scheduling queries ---

class storage_queries : public storage_test {};

TEST_F(storage_queries, due_pairs_of_an_anchor) {
  // Pairs of anchor 5 on both sides, with distinct request times so the order is defined.
  const measurement rows[] = {
      pair_row(5, 1, boost::none, 0, 0, 50),  // never measured
      pair_row(5, 2, 100, 0, 0, 10),          // due
      pair_row(8, 5, 300, 0, 0, 20),          // measured recently
      pair_row(9, 5, 100, 2, 0, 5),           // battery
      pair_row(6, 5, boost::none, 1, 0, 0),   // temporary
      pair_row(7, 5, 100, 3, 0, 1),           // temporary, battery
      pair_row(5, 3, 150, 0, 0, 400),         // requested recently
      pair_row(4, 3, boost::none, 0, 0, 0),   // not anchor 5's
      pair_row(10, 5, 200, 0, 0, 30),         // measured at the limit
      pair_row(5, 4, 100, 0, 0, 300),         // requested at the limit
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(storage().add_measurement(row));
  }

  struct due_case {
    const char* description;
    std::int64_t max_lqi_timestamp;
    std::int64_t max_req_timestamp;
    unsigned limit;
    bool battery;
    std::vector<id_pair> expected;  // in order
  };
  const due_case cases[] = {
      {"due, least recently requested first", 200, 300, 30, false, {{5, 2}, {10, 5}, {5, 1}, {5, 4}}},
      {"limit keeps the head", 200, 300, 2, false, {{5, 2}, {10, 5}}},
      {"limit 0", 200, 300, 0, false, {}},
      {"battery pairs only", 200, 300, 30, true, {{9, 5}}},
      {"never measured qualifies for any time", -1, 1000, 30, false, {{5, 1}}},
      {"request time limit is inclusive", 1000, 20, 30, false, {{5, 2}, {8, 5}}},
      {"requested after the limit", 1000, 9, 30, false, {}},
      {"everything but temporary", 1000, 1000, 30, false, {{5, 2}, {8, 5}, {10, 5}, {5, 1}, {5, 4}, {5, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const auto due =
        storage().get_most_unrequested_measurements(5, c.max_lqi_timestamp, c.max_req_timestamp, c.limit, c.battery);
    EXPECT_THAT(pairs_of(due), ElementsAreArray(c.expected));
    for (const auto& m : due) {
      EXPECT_FALSE(m.temporary);
      EXPECT_EQ(m.includes_battery_anchor, c.battery);
    }
  }
  // Anchor 11 has no pairs.
  EXPECT_THAT(storage().get_most_unrequested_measurements(11, 1000, 1000, 30, false), IsEmpty());
}

TEST_F(storage_queries, overripe_pairs_of_a_project) {
  // a1 to a4 get ids 1 to 4 in p; b5 and b6 get 5 and 6 in q.
  for (const char* uid : {"a1", "a2", "a3", "a4"}) {
    add_anchor(uid, "p");
  }
  for (const char* uid : {"b5", "b6"}) {
    add_anchor(uid, "q");
  }
  const measurement rows[] = {
      pair_row(2, 1, 100, 0, 3, 100),  // requested 3 times, last at 100
      pair_row(3, 1, 100, 0, 5, 200),  // 5 times, at 200
      pair_row(4, 2, 100, 0, 2, 50),   // 2 times
      pair_row(5, 1, 100, 0, 9, 10),   // the larger id is q's
      pair_row(6, 5, 100, 0, 4, 100),  // q's
      pair_row(4, 3, 100, 0, 3, 300),  // 3 times, at 300
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(storage().add_measurement(row));
  }

  struct overripe_case {
    const char* description;
    std::string project;
    std::int64_t max_timestamp;
    unsigned max_counter;
    std::vector<id_pair> expected;
  };
  const overripe_case cases[] = {
      {"limits are inclusive", "p", 200, 3, {{2, 1}, {3, 1}}},
      {"by the larger id's project", "q", 200, 3, {{5, 1}, {6, 5}}},
      {"no counter limit", "p", 1000, 0, {{2, 1}, {3, 1}, {4, 2}, {4, 3}}},
      {"requested too recently", "p", 99, 3, {}},
      {"counter too high", "p", 1000, 6, {}},
      {"unknown project", "r", 1000, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_THAT(pairs_of(storage().get_overripe_measurements(c.project, c.max_timestamp, c.max_counter)),
                UnorderedElementsAreArray(c.expected));
  }
}

// --- failures ---

class storage_failures : public storage_test {};

TEST_F(storage_failures, guarded_writes_log_a_failed_execution_and_answer_false) {
  fill();
  // query_only makes every write on this connection fail while reads still work.
  m_database->exec("PRAGMA query_only = ON;");

  struct guarded_case {
    const char* operation;
    // A reference to one of the namespace-scope path constants, which outlive the case array.
    const std::string& file;
    std::function<bool(internal_storage&)> write;
  };
  const guarded_case cases[] = {
      {"add_project", storage_file, [](internal_storage& s) { return s.add_project("q"); }},
      {"update_project_last_req_ts", storage_file,
       [](internal_storage& s) { return s.update_project_last_req_ts("p", 5); }},
      {"add_area", storage_file, [](internal_storage& s) { return s.add_area("b", "p"); }},
      {"update_area", storage_file,
       [](internal_storage& s) { return s.update_area(area("area", "p", true, 1u, 2u, 3u, 4u, 5u, 6u)); }},
      {"update_area_last_req_ts", storage_file,
       [](internal_storage& s) { return s.update_area_last_req_ts("area", 5); }},
      {"add_anchor", storage_file,
       [](internal_storage& s) {
         anchor body;
         body.anchor_uid = "z";
         return s.add_anchor(body);
       }},
      {"update_anchor_last_req_ts", storage_file,
       [](internal_storage& s) { return s.update_anchor_last_req_ts("x", 5); }},
      {"update_anchor_last_param_req_ts", storage_file,
       [](internal_storage& s) { return s.update_anchor_last_param_req_ts("x", 5); }},
      {"update_anchor_parameter_requested", storage_file,
       [](internal_storage& s) { return s.update_anchor_parameter_requested("x", true); }},
      {"add_measurement", measurements_file, [](internal_storage& s) { return s.add_measurement(pair_row(4, 3)); }},
      {"update_measurement", measurements_file,
       [](internal_storage& s) { return s.update_measurement(pair_row(1, 2)); }},
      {"update_measurement_req_counter", measurements_file,
       [](internal_storage& s) {
         return s.update_measurement_req_counter(1, 2, {1, 1});
       }},
  };
  std::set<std::string> locations;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_FALSE(c.write(storage()));
    const auto lines = logged();
    EXPECT_THAT(lines, ElementsAre(located(c.file, "Caught exeption"), readonly_error));
    if (!lines.empty()) {
      // The part before the first space is "path:line", so two operations that logged from the
      // same place would share one entry.
      locations.insert(lines[0].substr(0, lines[0].find(' ')));
    }
  }
  // Each names its own operation, not a shared helper.
  EXPECT_EQ(locations.size(), std::size(cases));
}

// These writes do not catch: each throws SQLite::Exception, and nothing is logged.
TEST_F(storage_failures, counted_writes_let_errors_out) {
  fill();
  m_database->exec("PRAGMA query_only = ON;");

  struct counted_case {
    const char* operation;
    std::function<bool(internal_storage&)> write;
  };
  const counted_case cases[] = {
      {"delete_project", [](internal_storage& s) { return s.delete_project("p"); }},
      {"delete_area", [](internal_storage& s) { return s.delete_area("area"); }},
      {"update_anchor",
       [](internal_storage& s) {
         anchor body;
         body.anchor_uid = "x";
         return s.update_anchor(body);
       }},
      {"delete_anchor", [](internal_storage& s) { return s.delete_anchor("x"); }},
      {"delete_measurement", [](internal_storage& s) { return s.delete_measurement(1, 2); }},
      {"clear_measurements", [](internal_storage& s) { return s.clear_measurements(1); }},
      {"delete_measurements", [](internal_storage& s) { return s.delete_measurements(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_THROW(c.write(storage()), SQLite::Exception);
  }
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(storage_failures, reads_let_errors_out) {
  fill();
  for (const char* table : {"projects", "areas", "anchors", "measurements"}) {
    // The tables are dropped through the bare connection while the storage stays open, so every
    // read must throw SQLite::Exception.
    m_database->exec(std::string("DROP TABLE ") + table + ";");
  }
  const std::string p = "p";
  struct read_case {
    const char* operation;
    std::function<void(internal_storage&)> read;
  };
  const read_case cases[] = {
      {"get_projects_uids", [](internal_storage& s) { s.get_projects_uids(); }},
      {"get_projects", [](internal_storage& s) { s.get_projects(); }},
      {"get_area", [](internal_storage& s) { s.get_area("area"); }},
      {"get_areas_uids", [](internal_storage& s) { s.get_areas_uids(); }},
      {"get_areas", [&](internal_storage& s) { s.get_areas(p); }},
      {"get_anchor by uid", [](internal_storage& s) { s.get_anchor("x"); }},
      {"get_anchor by id", [](internal_storage& s) { s.get_anchor(1u); }},
      {"get_anchor_by_node_id", [](internal_storage& s) { s.get_anchor_by_node_id(101); }},
      {"get_anchor_by_mac", [](internal_storage& s) { s.get_anchor_by_mac("00:00:00:00:00:11"); }},
      {"get_most_unrequested_anchor", [](internal_storage& s) { s.get_most_unrequested_anchor("p"); }},
      {"get_anchors_uids", [](internal_storage& s) { s.get_anchors_uids(); }},
      {"get_anchors_ids", [](internal_storage& s) { s.get_anchors_ids("p"); }},
      {"get_anchors", [](internal_storage& s) { s.get_anchors("p", {}, boost::none); }},
      {"get_measurement", [](internal_storage& s) { s.get_measurement(1, 2); }},
      {"get_measurements", [](internal_storage& s) { s.get_measurements({1}); }},
      {"get_extended_measurements", [](internal_storage& s) { s.get_extended_measurements({1}); }},
      {"get_most_unrequested_measurements",
       [](internal_storage& s) { s.get_most_unrequested_measurements(1, 0, 0, 30, false); }},
      {"get_overripe_measurements", [](internal_storage& s) { s.get_overripe_measurements("p", 0, 0); }},
      {"get_temporary_measurements", [](internal_storage& s) { s.get_temporary_measurements(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_THROW(c.read(storage()), SQLite::Exception);
  }
}

// Writes aimed at rows that do not exist. The pair (9, 8) and the uids and ids "none" and 9 match
// nothing.
TEST_F(storage_failures, writes_that_find_no_row) {
  fill();
  const auto before = snapshot();

  struct guarded_case {
    const char* operation;
    std::function<bool(internal_storage&)> write;
  };
  // Guarded writes succeed without a row to change.
  const guarded_case guarded[] = {
      {"update_project_last_req_ts", [](internal_storage& s) { return s.update_project_last_req_ts("none", 5); }},
      {"update_area",
       [](internal_storage& s) { return s.update_area(area("none", "p", true, 1u, 2u, 3u, 4u, 5u, 6u)); }},
      {"update_area_last_req_ts", [](internal_storage& s) { return s.update_area_last_req_ts("none", 5); }},
      {"update_anchor_last_req_ts", [](internal_storage& s) { return s.update_anchor_last_req_ts("none", 5); }},
      {"update_anchor_last_param_req_ts",
       [](internal_storage& s) { return s.update_anchor_last_param_req_ts("none", 5); }},
      {"update_anchor_parameter_requested",
       [](internal_storage& s) { return s.update_anchor_parameter_requested("none", true); }},
      {"update_measurement", [](internal_storage& s) { return s.update_measurement(pair_row(9, 8, 5, 0, 1, 1)); }},
      {"update_measurement_req_counter",
       [](internal_storage& s) {
         return s.update_measurement_req_counter(9, 8, {1, 1});
       }},
  };
  // Guarded writes answer true even when no row matched, and the data stays the same.
  for (const auto& c : guarded) {
    SCOPED_TRACE(c.operation);
    EXPECT_TRUE(c.write(storage()));
    EXPECT_EQ(snapshot(), before);
  }

  // Counted writes tell that nothing changed.
  const guarded_case counted[] = {
      {"delete_project", [](internal_storage& s) { return s.delete_project("none"); }},
      {"delete_area", [](internal_storage& s) { return s.delete_area("none"); }},
      {"update_anchor",
       [](internal_storage& s) {
         anchor body;
         body.anchor_uid = "none";
         return s.update_anchor(body);
       }},
      {"delete_anchor", [](internal_storage& s) { return s.delete_anchor("none"); }},
      {"delete_measurement", [](internal_storage& s) { return s.delete_measurement(9, 8); }},
      {"clear_measurements", [](internal_storage& s) { return s.clear_measurements(9); }},
      {"delete_measurements", [](internal_storage& s) { return s.delete_measurements(9); }},
  };
  // Counted writes answer false when no row changed, and the data stays the same.
  for (const auto& c : counted) {
    SCOPED_TRACE(c.operation);
    EXPECT_FALSE(c.write(storage()));
    EXPECT_EQ(snapshot(), before);
  }
  // None of these writes logs anything.
  EXPECT_THAT(logged(), IsEmpty());
}

}  // namespace
}  // namespace kavo::svel
