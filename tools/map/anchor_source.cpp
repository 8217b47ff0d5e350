/*
 * Reads anchor positions and project uids from svel's database through read_only_database, which
 * opens the file and hands each lambda a SQLite::Database. Each reader runs one query, walks its
 * rows with executeStep and returns what it gathered.
 */
#include "anchor_source.h"

#include <utility>

#include <SQLiteCpp/Statement.h>

#include "read_only_database.h"

namespace kavo::svel::map {

database_anchor_source_impl::database_anchor_source_impl(std::string _file) : m_file(std::move(_file)) {}

anchor_positions database_anchor_source_impl::read_positions() {
  return read_only_database(m_file, [](SQLite::Database& _database) {
    SQLite::Statement query(_database, "SELECT anchor_uid, area_uid, x, y, z, battery FROM anchors");
    anchor_positions result;
    while (query.executeStep()) {
      // operator[] creates the entry the first time a uid is seen. If anchor_uid repeats, the
      // later row overwrites every field, so the last row returned wins.
      auto& position = result[query.getColumn("anchor_uid").getString()];
      position.x = query.getColumn("x").getInt64();
      position.y = query.getColumn("y").getInt64();
      position.z = query.getColumn("z").getInt64();
      // Any nonzero battery value reads as true.
      position.battery = query.getColumn("battery").getInt() != 0;
      position.area_uid = query.getColumn("area_uid").getString();
    }
    return result;
  });
}

std::set<std::string> database_anchor_source_impl::read_projects() {
  return read_only_database(m_file, [](SQLite::Database& _database) {
    // svel stores a project with its first anchor; its floors (areas) may come first.
    SQLite::Statement query(_database, "SELECT project_uid FROM projects UNION SELECT project_uid FROM areas");
    // The std::set keeps the uids in ascending order. live_projects_impl::projects passes that
    // order on as it stands.
    std::set<std::string> result;
    while (query.executeStep())
      result.insert(query.getColumn(0).getString());
    return result;
  });
}

}  // namespace kavo::svel::map
