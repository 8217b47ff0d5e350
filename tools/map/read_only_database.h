#pragma once

#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

namespace kavo::svel::map {

// _read(database) on svel's database opened read-only, its errors naming the
// file: SQLite's own messages do not say which, and several svels may run on
// one machine ("database /var/lib/svel/svel.db: unable to open ...").
template <typename Read>
auto read_only_database(const std::string& _file, Read _read) {
  try {
    // Read-only: a missing file fails here instead of being created empty.
    SQLite::Database database(_file, SQLite::OPEN_READONLY);
    database.exec("PRAGMA busy_timeout = 2000;");
    return _read(database);
  } catch (const SQLite::Exception& error) {
    throw std::runtime_error("database " + _file + ": " + error.what());
  }
}

}  // namespace kavo::svel::map
