#include "anchor_source.h"

#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace kavo::svel::map {

database_anchor_source_impl::database_anchor_source_impl(std::string _file) : m_file(std::move(_file)) {}

anchor_positions database_anchor_source_impl::read_positions() {
  // Read-only: a missing file fails here instead of being created empty.
  SQLite::Database database(m_file, SQLite::OPEN_READONLY);
  database.exec("PRAGMA busy_timeout = 2000;");
  SQLite::Statement query(database, "SELECT anchor_uid, area_uid, x, y, z, battery FROM anchors");
  anchor_positions result;
  while (query.executeStep()) {
    auto& position = result[query.getColumn("anchor_uid").getString()];
    position.x = query.getColumn("x").getInt64();
    position.y = query.getColumn("y").getInt64();
    position.z = query.getColumn("z").getInt64();
    position.battery = query.getColumn("battery").getInt() != 0;
    position.area_uid = query.getColumn("area_uid").getString();
  }
  return result;
}

}  // namespace kavo::svel::map
