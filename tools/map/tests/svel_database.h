// svel's tables as the tests of svel-map need them, and pairs stored the way
// svel stores them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/optional.hpp>

#include "internal_storage/history.h"
#include "internal_storage/storage_rows.h"

namespace kavo::svel::map::test_database {

using history_entries = std::vector<boost::optional<int>>;

// measurements.flags of a pair, as svel keeps them.
struct pair_flags {
  unsigned bits = 0;
};
// A pair svel watches: from positions within the configured distance.
inline constexpr pair_flags watched_pair{};
// A pair svel only took from neighbour tables, not its to watch.
inline constexpr pair_flags temporary_pair{storage_rows::temporary_flag};
// A watched pair with an anchor on battery.
inline constexpr pair_flags battery_pair{storage_rows::battery_flag};

inline void create_svel_tables(SQLite::Database& _database) {
  _database.exec("CREATE TABLE projects (project_uid TEXT PRIMARY KEY, last_req_ts INTEGER NOT NULL DEFAULT 0)");
  _database.exec("CREATE TABLE areas (area_uid TEXT PRIMARY KEY, project_uid TEXT NOT NULL)");
  _database.exec(
      "CREATE TABLE anchors (anchor_id INTEGER PRIMARY KEY, anchor_uid TEXT, project_uid TEXT, mac TEXT, "
      "node_id INTEGER, area_uid TEXT, x INTEGER, y INTEGER, z INTEGER, battery INTEGER)");
  _database.exec(
      "CREATE TABLE measurements (anchor_id_1 INTEGER NOT NULL, anchor_id_2 INTEGER NOT NULL, data BLOB, "
      "lqi INTEGER, timestamp INTEGER, flags INTEGER NOT NULL DEFAULT 0, req_count INTEGER NOT NULL DEFAULT 0, "
      "req_ts INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (anchor_id_1, anchor_id_2))");
}

// The history blob written by svel's own writer, the adjusted LQI computed
// from it as svel does; the larger anchor id first, as svel keeps a pair.
inline void insert_pair(SQLite::Database& _database, int _anchor_id_1, int _anchor_id_2,
                        const history_entries& _entries, pair_flags _flags = watched_pair) {
  std::vector<std::uint8_t> blob;
  history view(blob);
  std::uint64_t time = 1709632800;
  for (const auto& entry : _entries)
    view.push_back({entry ? boost::make_optional<std::uint32_t>(*entry) : boost::none, time++});
  SQLite::Statement insert(_database,
                           "INSERT INTO measurements (anchor_id_1, anchor_id_2, data, lqi, timestamp, flags) "
                           "VALUES (:bigger, :smaller, :data, :lqi, :timestamp, :flags)");
  insert.bind(":flags", static_cast<int>(_flags.bits));
  insert.bind(":bigger", std::max(_anchor_id_1, _anchor_id_2));
  insert.bind(":smaller", std::min(_anchor_id_1, _anchor_id_2));
  if (!blob.empty())
    insert.bind(":data", blob.data(), static_cast<int>(blob.size()));
  if (const auto lqi = view.get_adjusted_average_lqi()) {
    insert.bind(":lqi", static_cast<int>(*lqi));
    insert.bind(":timestamp", static_cast<std::int64_t>(time - 1));
  }
  insert.exec();
}

}  // namespace kavo::svel::map::test_database
