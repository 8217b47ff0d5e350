#include "internal_storage/internal_storage_impl.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "internal_storage/storage_rows.h"

namespace kavo::svel {

// OPEN_NOMUTEX puts the connection in SQLite's multi-thread mode: SQLite does not serialise calls
// on it, so one connection must be used by one thread at a time.
const int internal_storage_impl::connection_flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX;

namespace {

// Any other value stored in the file drops all data tables at start-up. CREATE TABLE IF NOT EXISTS
// leaves existing tables as they are, so a change to the table definitions needs a new number
// here.
constexpr int schema_version = 4;

// Not in drop_data_tables: it outlives a rebuild and carries the version.
const char* const create_module_metadata = R"(
    CREATE TABLE IF NOT EXISTS module_metadata (
        key TEXT PRIMARY KEY,
        value TEXT
    )
)";

// AUTOINCREMENT keeps SQLite from reusing the id of a deleted anchor, so a measurement row keyed
// by ids cannot come to refer to a later anchor. The measurements primary key allows at most one
// row per ordered id pair.
const char* const create_data_tables[] = {
    R"(
    CREATE TABLE IF NOT EXISTS projects (
        project_uid TEXT PRIMARY KEY,
        last_req_ts INTEGER NOT NULL DEFAULT 0
    )
)",
    R"(
    CREATE TABLE IF NOT EXISTS areas (
        area_uid TEXT PRIMARY KEY,
        project_uid TEXT NOT NULL,
        disabled INTEGER,
        expiration_timeout INTEGER,
        number_of_requests INTEGER,
        timeout_waiting_for_response INTEGER,
        timeout_between_requests INTEGER,
        number_of_anchors_in_request INTEGER,
        history_size INTEGER,
        last_req_ts INTEGER NOT NULL DEFAULT 0
    )
)",
    R"(
    CREATE TABLE IF NOT EXISTS anchors (
        anchor_id INTEGER PRIMARY KEY AUTOINCREMENT,
        anchor_uid TEXT UNIQUE NOT NULL,
        project_uid TEXT NOT NULL,
        mac TEXT NOT NULL,
        node_id INTEGER NOT NULL,
        area_uid TEXT NOT NULL,
        x INTEGER NOT NULL,
        y INTEGER NOT NULL,
        z INTEGER NOT NULL,
        battery INTEGER NOT NULL,
        last_req_ts INTEGER NOT NULL DEFAULT 0,
        last_param_req_ts INTEGER NOT NULL DEFAULT 0,
        parameter_requested INTEGER NOT NULL DEFAULT 0,
        FOREIGN KEY (project_uid)
            REFERENCES projects (project_uid)
                ON DELETE CASCADE
        FOREIGN KEY (area_uid)
            REFERENCES areas (area_uid)
                ON DELETE CASCADE
    )
)",
    R"(
    CREATE TABLE IF NOT EXISTS measurements (
        anchor_id_1 INTEGER NOT NULL,
        anchor_id_2 INTEGER NOT NULL,
        data BLOB,
        lqi INTEGER,
        timestamp INTEGER,
        flags INTEGER NOT NULL DEFAULT 0, /* bit 0 - temporary, bit 1 - includes_battery_anchor */
        req_count INTEGER NOT NULL DEFAULT 0,
        req_ts INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY (anchor_id_1, anchor_id_2),
        FOREIGN KEY (anchor_id_1)
            REFERENCES anchors (anchor_id)
            ON DELETE CASCADE,
        FOREIGN KEY (anchor_id_2)
            REFERENCES anchors (anchor_id)
            ON DELETE CASCADE
    )
)",
};

// Connection settings, before anything else: with a write-ahead log a commit
// does not wait for the disk, and a crash of the process loses nothing
// committed; a power cut may lose the last commits but never corrupts the file.
const char* const connection_settings[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA synchronous=NORMAL;",
};

// Every look-up of the request cycle, the report path and the updater by a
// column other than a key. Equal keys keep rowid order, so the first row of a
// look-up is still the one with the lowest id.
const char* const create_indexes[] = {
    // Pairs by their second anchor; the primary key serves the first.
    "CREATE INDEX IF NOT EXISTS measurements_anchor_id_2 ON measurements (anchor_id_2);",
    // The few temporary pairs, without reading all others.
    "CREATE INDEX IF NOT EXISTS measurements_temporary ON measurements (flags) WHERE (flags & 1) = 1;",
    "CREATE INDEX IF NOT EXISTS anchors_mac ON anchors (mac);",
    "CREATE INDEX IF NOT EXISTS anchors_node_id ON anchors (node_id);",
    // A project's anchors, and among them the least recently requested.
    "CREATE INDEX IF NOT EXISTS anchors_project_uid_last_req_ts ON anchors (project_uid, last_req_ts);",
    "CREATE INDEX IF NOT EXISTS areas_project_uid ON areas (project_uid);",
};

// Drops only the data tables; SQLite drops their indexes with them.
const char* const drop_data_tables[] = {
    "DROP TABLE IF EXISTS projects;",
    "DROP TABLE IF EXISTS areas;",
    "DROP TABLE IF EXISTS anchors;",
    "DROP TABLE IF EXISTS measurements;",
};

namespace rows = storage_rows;

const std::string anchor_by_uid = rows::select(rows::anchor::list, "FROM anchors WHERE anchor_uid = :anchor_uid;");
const std::string anchor_by_id = rows::select(rows::anchor::list, "FROM anchors WHERE anchor_id = :anchor_id;");
// anchor_uid is UNIQUE and anchor_id is the key, but node_id and mac are not unique in the schema;
// first_anchor returns only the first row of these look-ups.
const std::string anchor_by_node_id = rows::select(rows::anchor::list, "FROM anchors WHERE node_id = :node_id;");
const std::string anchor_by_mac = rows::select(rows::anchor::list, "FROM anchors WHERE mac = :mac;");
// The first of the project's anchors by request time (0 = never, so first);
// among equal times the first stored.
const std::string most_unrequested_anchor = rows::select(rows::anchor::list, R"(
        FROM anchors
        WHERE project_uid = :project_uid
        ORDER BY last_req_ts ASC, anchor_id ASC
        LIMIT 1;
)");

const std::string area_by_uid = rows::select(rows::area::list, "FROM areas WHERE area_uid = :area_uid;");
const std::string all_areas = rows::select(rows::area::list, "FROM areas;");
const std::string areas_of_project = rows::select(rows::area::list, "FROM areas WHERE project_uid = :project_uid;");

const std::string all_projects = rows::select(rows::project::list, "FROM projects;");

// NULL or any non-integer value reads as empty, meaning the area has no value of its own; an
// integer is read as unsigned.
boost::optional<uint32_t> optional_unsigned(const SQLite::Column& _column) {
  if (!_column.isInteger()) {
    return boost::none;
  }
  return _column.getUInt();
}

// An empty value binds NULL; a set one is bound as uint32_t, so a bool disabled is stored as 0 or
// 1.
template <typename T>
void bind_optional(SQLite::Statement& _statement, const char* _name, const boost::optional<T>& _value) {
  if (_value) {
    _statement.bind(_name, static_cast<uint32_t>(*_value));
  } else {
    _statement.bind(_name);
  }
}

// Reads column 0 of every row; equal values collapse into one element.
template <typename T, typename Read>
T read_set(SQLite::Statement& _query, Read _read) {
  T values;
  while (_query.executeStep()) {
    values.insert(_read(_query.getColumn(0)));
  }
  return values;
}

}  // namespace

internal_storage_impl::internal_storage_impl(SQLite::Database& _database, const libs::core::component_logger& _logger,
                                             metrics& _metrics)
    : m_logger(_logger), m_database(_database), m_metrics(_metrics), m_statements(_database) {
  // Any failure here or in init_schema throws out of the constructor.
  for (const char* pragma : connection_settings) {
    m_database.exec(pragma);
  }
  init_schema();
}

// --- schema ---

void internal_storage_impl::init_schema() {
  // Created first so the version query can run on a new file.
  m_database.exec(create_module_metadata);
  SQLite::Statement version_query(m_database, "SELECT value FROM module_metadata WHERE key = 'schema_version';");
  // A missing, NULL or non-numeric version reads as 0: rebuild.
  const int stored_version = version_query.executeStep() ? version_query.getColumn(0).getInt() : 0;
  version_query.reset();  // a read still in progress makes DROP TABLE fail with "database table is locked"
  // Example: a file written at version 3 loses all four data tables and is rebuilt empty; at 4 it
  // is kept; a new file reads 0 and the drops find nothing.
  if (stored_version != schema_version) {
    delete_all_tables();
  }
  // Runs on every start: with IF NOT EXISTS it only adds what is absent, such as an index missing
  // from a file of the same version.
  create_tables();
  SQLite::Statement record_version(m_database, R"(
    INSERT OR REPLACE INTO module_metadata (key, value)
    VALUES ('schema_version', :version);
)");
  // Written only after the tables exist; INSERT OR REPLACE on the key keeps a single version row.
  record_version.bind(":version", schema_version);
  record_version.exec();
}

void internal_storage_impl::create_tables() {
  for (const char* statement : create_data_tables) {
    m_database.exec(statement);
  }
  // Indexes come after tables, since each names a table column.
  for (const char* statement : create_indexes) {
    m_database.exec(statement);
  }
}

void internal_storage_impl::delete_all_tables() {
  for (const char* statement : drop_data_tables) {
    m_database.exec(statement);
  }
}

// --- helpers ---

bool internal_storage_impl::execute_guarded(SQLite::Statement& _statement,
                                            const libs::core::source_location& _location) const {
  // Any exception from exec is caught here, so a guarded write never throws; the caller sees only
  // false.
  try {
    _statement.exec();
    return true;
  } catch (...) {
    m_logger.log_exception(_location);
    // The operation's own name: "kavo::svel::internal_storage_impl::add_anchor" gives "add_anchor".
    const auto function = _location.short_function();
    // With no ':' in the name, rfind gives npos and npos + 1 wraps to 0, so the whole name is
    // kept.
    m_metrics.storage_error(std::string(function.substr(function.rfind(':') + 1)));
    return false;
  }
}

// Reads the columns that rows::anchor names; each anchor query in this file selects
// rows::anchor::list, which make_saved_anchor relies on too.
internal_storage::anchor internal_storage_impl::make_anchor(SQLite::Statement& _query) {
  using row = rows::anchor;
  anchor result;
  result.anchor_uid = _query.getColumn(row::anchor_uid).getText();
  result.project_uid = _query.getColumn(row::project_uid).getText();
  result.mac = _query.getColumn(row::mac).getText();
  result.node_id = _query.getColumn(row::node_id).getUInt();
  result.area_uid = _query.getColumn(row::area_uid).getText();
  result.x = _query.getColumn(row::x).getInt64();
  result.y = _query.getColumn(row::y).getInt64();
  result.z = _query.getColumn(row::z).getInt64();
  result.battery = _query.getColumn(row::battery).getUInt() != 0;
  return result;
}

internal_storage::saved_anchor internal_storage_impl::make_saved_anchor(SQLite::Statement& _query) {
  using row = rows::anchor;
  saved_anchor result;
  result.id = _query.getColumn(row::anchor_id).getInt();
  result.last_req_ts = _query.getColumn(row::last_req_ts).getInt64();
  result.last_param_req_ts = _query.getColumn(row::last_param_req_ts).getInt64();
  result.parameter_requested = _query.getColumn(row::parameter_requested).getUInt() != 0;
  result.body = make_anchor(_query);
  return result;
}

// A NULL disabled stays empty; 0 reads as false and any other integer as true.
internal_storage::saved_area internal_storage_impl::make_saved_area(SQLite::Statement& _query) {
  using row = rows::area;
  saved_area result;
  result.body.area_uid = _query.getColumn(row::area_uid).getText();
  result.body.project_uid = _query.getColumn(row::project_uid).getText();
  if (const auto disabled = _query.getColumn(row::disabled); disabled.isInteger()) {
    result.body.disabled = disabled.getInt64() != 0;
  }
  result.body.expiration_timeout = optional_unsigned(_query.getColumn(row::expiration_timeout));
  result.body.number_of_requests = optional_unsigned(_query.getColumn(row::number_of_requests));
  result.body.timeout_waiting_for_response = optional_unsigned(_query.getColumn(row::timeout_waiting_for_response));
  result.body.timeout_between_requests = optional_unsigned(_query.getColumn(row::timeout_between_requests));
  result.body.number_of_anchors_in_request = optional_unsigned(_query.getColumn(row::number_of_anchors_in_request));
  result.body.history_size = optional_unsigned(_query.getColumn(row::history_size));
  result.last_req_ts = _query.getColumn(row::last_req_ts).getInt64();
  return result;
}

// Shared by the single-column updates. Like every guarded write here, it returns true also when no
// row has that uid, since exec does not throw for that case.
bool internal_storage_impl::update_by_uid(const char* _statement, const char* _uid_parameter, const std::string& _uid,
                                          const char* _value_parameter, int64_t _value,
                                          const libs::core::source_location& _location) {
  auto statement = m_statements.get(_statement);
  statement->bind(_uid_parameter, _uid);
  statement->bind(_value_parameter, _value);
  return execute_guarded(*statement, _location);
}

// Binds all nine names, and both the INSERT of add_anchor and the UPDATE of update_anchor use each
// of them. In the UPDATE, anchor_uid only selects the row, so an anchor's uid cannot be changed.
void internal_storage_impl::bind_anchor(SQLite::Statement& _statement, const anchor& _anchor) {
  _statement.bind(":anchor_uid", _anchor.anchor_uid);
  _statement.bind(":project_uid", _anchor.project_uid);
  _statement.bind(":mac", _anchor.mac);
  _statement.bind(":node_id", _anchor.node_id);
  _statement.bind(":area_uid", _anchor.area_uid);
  _statement.bind(":x", _anchor.x);
  _statement.bind(":y", _anchor.y);
  _statement.bind(":z", _anchor.z);
  _statement.bind(":battery", _anchor.battery ? 1 : 0);
}

// Steps once: no row gives none; otherwise only the first row is decoded.
boost::optional<internal_storage::saved_anchor> internal_storage_impl::first_anchor(SQLite::Statement& _query) {
  if (!_query.executeStep()) {
    return boost::none;
  }
  return make_saved_anchor(_query);
}

// --- projects ---

bool internal_storage_impl::add_project(const std::string& _project_uid) {
  // OR IGNORE: adding a project that already exists changes nothing and still returns true, and
  // its last_req_ts is kept.
  auto statement = m_statements.get("INSERT OR IGNORE INTO projects ( project_uid ) VALUES ( :project_uid );");
  statement->bind(":project_uid", _project_uid);
  return execute_guarded(*statement, CORE_LOCATION);
}

bool internal_storage_impl::update_project_last_req_ts(const std::string& _project_uid, int64_t _time) {
  return update_by_uid("UPDATE projects SET last_req_ts = :last_req_ts WHERE project_uid = :project_uid;",
                       ":project_uid", _project_uid, ":last_req_ts", _time, CORE_LOCATION);
}

bool internal_storage_impl::delete_project(const std::string& _project_uid) {
  auto statement = m_statements.get("DELETE FROM projects WHERE project_uid = :project_uid;");
  statement->bind(":project_uid", _project_uid);
  // Counted: false when no project has that uid; exceptions from exec propagate.
  return statement->exec() > 0;
}

std::set<std::string> internal_storage_impl::get_projects_uids() {
  auto query = m_statements.get("SELECT project_uid FROM projects;");
  return read_set<std::set<std::string>>(*query, [](const SQLite::Column& _c) { return std::string(_c.getText()); });
}

std::vector<internal_storage::saved_project> internal_storage_impl::get_projects() {
  using row = rows::project;
  // saved_project takes last_req_ts first, then the uid, matching its field order.
  auto query = m_statements.get(all_projects);
  std::vector<saved_project> projects;
  while (query->executeStep()) {
    projects.push_back(
        saved_project{query->getColumn(row::last_req_ts).getInt64(), query->getColumn(row::project_uid).getText()});
  }
  return projects;
}

// --- areas ---

bool internal_storage_impl::add_area(const std::string& _area_uid, const std::string& _project_uid) {
  // Plain INSERT, unlike add_project: a duplicate area_uid breaks the primary key, so
  // execute_guarded logs it and returns false. The new area has all settings NULL and last_req_ts
  // 0.
  auto statement = m_statements.get("INSERT INTO areas ( area_uid, project_uid ) VALUES ( :area_uid, :project_uid );");
  statement->bind(":area_uid", _area_uid);
  statement->bind(":project_uid", _project_uid);
  return execute_guarded(*statement, CORE_LOCATION);
}

boost::optional<internal_storage::saved_area> internal_storage_impl::get_area(const std::string& _area_uid) {
  // area_uid is the primary key, so at most one row matches.
  auto query = m_statements.get(area_by_uid);
  query->bind(":area_uid", _area_uid);
  if (!query->executeStep()) {
    return boost::none;
  }
  return make_saved_area(*query);
}

bool internal_storage_impl::update_area(const area& _area) {
  auto statement = m_statements.get(R"(
    UPDATE areas
    SET disabled = :disabled,
        expiration_timeout = :expiration_timeout,
        number_of_requests = :number_of_requests,
        timeout_waiting_for_response = :timeout_waiting_for_response,
        timeout_between_requests = :timeout_between_requests,
        number_of_anchors_in_request = :number_of_anchors_in_request,
        history_size = :history_size
    WHERE area_uid = :area_uid;
)");
  // Every setting is written: an empty optional clears the stored value to NULL rather than
  // keeping it.
  bind_optional(*statement, ":disabled", _area.disabled);
  bind_optional(*statement, ":expiration_timeout", _area.expiration_timeout);
  bind_optional(*statement, ":number_of_requests", _area.number_of_requests);
  bind_optional(*statement, ":timeout_waiting_for_response", _area.timeout_waiting_for_response);
  bind_optional(*statement, ":timeout_between_requests", _area.timeout_between_requests);
  bind_optional(*statement, ":number_of_anchors_in_request", _area.number_of_anchors_in_request);
  bind_optional(*statement, ":history_size", _area.history_size);
  statement->bind(":area_uid", _area.area_uid);
  return execute_guarded(*statement, CORE_LOCATION);
}

bool internal_storage_impl::update_area_last_req_ts(const std::string& _area_uid, int64_t _time) {
  return update_by_uid("UPDATE areas SET last_req_ts = :last_req_ts WHERE area_uid = :area_uid;", ":area_uid",
                       _area_uid, ":last_req_ts", _time, CORE_LOCATION);
}

bool internal_storage_impl::delete_area(const std::string& _area_uid) {
  auto statement = m_statements.get("DELETE FROM areas WHERE area_uid = :area_uid;");
  statement->bind(":area_uid", _area_uid);
  // Counted: false when no area has that uid.
  return statement->exec() > 0;
}

std::set<std::string> internal_storage_impl::get_areas_uids() {
  auto query = m_statements.get("SELECT area_uid FROM areas;");
  return read_set<std::set<std::string>>(*query, [](const SQLite::Column& _c) { return std::string(_c.getText()); });
}

std::vector<internal_storage::saved_area> internal_storage_impl::get_areas(
    boost::optional<const std::string&> _project_uid) {
  // An empty _project_uid picks the unfiltered statement, which has no parameter to bind.
  auto query = m_statements.get(_project_uid ? areas_of_project : all_areas);
  if (_project_uid) {
    query->bind(":project_uid", *_project_uid);
  }
  std::vector<saved_area> areas;
  while (query->executeStep()) {
    areas.push_back(make_saved_area(*query));
  }
  return areas;
}

// --- anchors ---

bool internal_storage_impl::add_anchor(const anchor& _anchor) {
  // anchor_uid is UNIQUE, so a second anchor with the same uid fails and returns false. anchor_id
  // comes from AUTOINCREMENT, and the three request fields take their defaults.
  auto statement = m_statements.get(
      "INSERT INTO anchors ( anchor_uid, project_uid, mac, node_id, area_uid, x, y, z, battery ) "
      "VALUES ( :anchor_uid, :project_uid, :mac, :node_id, :area_uid, :x, :y, :z, :battery );");
  bind_anchor(*statement, _anchor);
  return execute_guarded(*statement, CORE_LOCATION);
}

boost::optional<internal_storage::saved_anchor> internal_storage_impl::get_anchor(const std::string& _anchor_uid) {
  auto query = m_statements.get(anchor_by_uid);
  query->bind(":anchor_uid", _anchor_uid);
  return first_anchor(*query);
}

boost::optional<internal_storage::saved_anchor> internal_storage_impl::get_anchor(unsigned int _anchor_id) {
  auto query = m_statements.get(anchor_by_id);
  query->bind(":anchor_id", static_cast<uint32_t>(_anchor_id));
  return first_anchor(*query);
}

boost::optional<internal_storage::saved_anchor> internal_storage_impl::get_anchor_by_node_id(unsigned int _node_id) {
  auto query = m_statements.get(anchor_by_node_id);
  query->bind(":node_id", static_cast<uint32_t>(_node_id));
  return first_anchor(*query);
}

boost::optional<internal_storage::saved_anchor> internal_storage_impl::get_anchor_by_mac(const std::string& _mac) {
  auto query = m_statements.get(anchor_by_mac);
  query->bind(":mac", _mac);
  return first_anchor(*query);
}

boost::optional<internal_storage::saved_anchor> internal_storage_impl::get_most_unrequested_anchor(
    const std::string& _project_uid) {
  auto query = m_statements.get(most_unrequested_anchor);
  query->bind(":project_uid", _project_uid);
  return first_anchor(*query);
}

bool internal_storage_impl::update_anchor(const anchor& _anchor) {
  auto statement = m_statements.get(R"(
    UPDATE anchors
    SET project_uid = :project_uid,
        mac = :mac,
        node_id = :node_id,
        area_uid = :area_uid,
        x = :x,
        y = :y,
        z = :z,
        battery = :battery
    WHERE anchor_uid = :anchor_uid;
)");
  bind_anchor(*statement, _anchor);
  // Counted: false when no anchor has _anchor.anchor_uid.
  return statement->exec() > 0;
}

bool internal_storage_impl::update_anchor_last_req_ts(const std::string& _anchor_uid, int64_t _time) {
  return update_by_uid("UPDATE anchors SET last_req_ts = :last_req_ts WHERE anchor_uid = :anchor_uid;", ":anchor_uid",
                       _anchor_uid, ":last_req_ts", _time, CORE_LOCATION);
}

bool internal_storage_impl::update_anchor_last_param_req_ts(const std::string& _anchor_uid, int64_t _time) {
  return update_by_uid("UPDATE anchors SET last_param_req_ts = :last_param_req_ts WHERE anchor_uid = :anchor_uid;",
                       ":anchor_uid", _anchor_uid, ":last_param_req_ts", _time, CORE_LOCATION);
}

bool internal_storage_impl::update_anchor_parameter_requested(const std::string& _anchor_uid, bool _requested) {
  // The flag is stored as 1 or 0 through the int64_t value.
  return update_by_uid("UPDATE anchors SET parameter_requested = :parameter_requested WHERE anchor_uid = :anchor_uid;",
                       ":anchor_uid", _anchor_uid, ":parameter_requested", _requested ? 1 : 0, CORE_LOCATION);
}

bool internal_storage_impl::delete_anchor(const std::string& _anchor_uid) {
  auto statement = m_statements.get("DELETE FROM anchors WHERE anchor_uid = :anchor_uid;");
  statement->bind(":anchor_uid", _anchor_uid);
  // Counted: false when no anchor has that uid.
  return statement->exec() > 0;
}

std::set<std::string> internal_storage_impl::get_anchors_uids() {
  auto query = m_statements.get("SELECT anchor_uid FROM anchors;");
  return read_set<std::set<std::string>>(*query, [](const SQLite::Column& _c) { return std::string(_c.getText()); });
}

std::set<int> internal_storage_impl::get_anchors_ids(const std::string& _project_uid) {
  auto query = m_statements.get("SELECT anchor_id FROM anchors WHERE project_uid = :project_uid;");
  query->bind(":project_uid", _project_uid);
  // The project's anchor ids in ascending order, as std::set keeps them.
  return read_set<std::set<int>>(*query, [](const SQLite::Column& _c) { return _c.getInt(); });
}

std::vector<internal_storage::saved_anchor> internal_storage_impl::get_anchors(
    const std::string& _project_uid, const std::set<std::string>& _anchor_uids,
    boost::optional<const std::string&> _area_uid) {
  // The query text is built per call. Example: area "a" and uids {u1, u2} give project_uid =
  // :project_uid AND area_uid = :area_uid AND (anchor_uid = :anchor_uid0 OR anchor_uid =
  // :anchor_uid1).
  std::vector<std::string> conditions = {"project_uid = :project_uid"};
  if (_area_uid) {
    conditions.emplace_back("area_uid = :area_uid");
  }
  // An empty set adds no uid condition, so every anchor of the project (and of the area, if given)
  // is returned rather than none.
  if (!_anchor_uids.empty()) {
    std::vector<std::string> uids;
    for (std::size_t k = 0; k < _anchor_uids.size(); ++k) {
      uids.push_back("anchor_uid = :anchor_uid" + std::to_string(k));
    }
    conditions.push_back("(" + boost::algorithm::join(uids, " OR ") + ")");
  }
  auto query = m_statements.get_assembled(
      rows::select(rows::anchor::list, "FROM anchors WHERE " + boost::algorithm::join(conditions, " AND ") + ";"));
  query->bind(":project_uid", _project_uid);
  if (_area_uid) {
    query->bind(":area_uid", *_area_uid);
  }
  // Placeholders are numbered 0 to size-1, as in the loop that built them; since the uid
  // conditions are ORed, which uid takes which number does not matter.
  std::size_t k = 0;
  for (const auto& uid : _anchor_uids) {
    query->bind(":anchor_uid" + std::to_string(k++), uid);
  }
  std::vector<saved_anchor> anchors;
  while (query->executeStep()) {
    anchors.push_back(make_saved_anchor(*query));
  }
  // The project's index yields its anchors by request time: back to the
  // table's own order, which callers walk.
  std::sort(anchors.begin(), anchors.end(),
            [](const saved_anchor& _a, const saved_anchor& _b) { return _a.id < _b.id; });
  return anchors;
}

}  // namespace kavo::svel
