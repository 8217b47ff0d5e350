#pragma once

#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/logger.h"
#include "internal_storage/internal_storage_impl.h"
#include "site_plan.h"

namespace kavo::svel::bench {

libs::core::logger& bench_logger();

// A database file in a temporary directory of its own, removed with it,
// opened by the storage as the service opens it.
class database_file {
 public:
  // A new file holding the projects, their areas and anchors, and no pairs.
  explicit database_file(const std::vector<const site::planned_project*>& _projects);
  // A copy of a closed database file.
  explicit database_file(const std::string& _copy_of);
  ~database_file();

  database_file(const database_file&) = delete;
  database_file& operator=(const database_file&) = delete;

  SQLite::Database& database() { return *m_database; }
  internal_storage& storage() { return *m_storage; }
  const std::string& path() const { return m_path; }

 private:
  explicit database_file(bool);
  void open();

  std::string m_directory;
  std::string m_path;
  std::unique_ptr<SQLite::Database> m_database;
  std::unique_ptr<internal_storage_impl> m_storage;
};

// The whole plan in one file with every pair and its history, built on first
// use; benchmarks that change it work on copies.
class site_database {
 public:
  site_database();

  const site::site_plan& plan() const { return m_plan; }
  site::site_plan& plan() { return m_plan; }
  // The file as built, for a benchmark of its own to change.
  std::unique_ptr<database_file> copy() const { return std::make_unique<database_file>(m_pristine->path()); }

 private:
  site::site_plan m_plan;
  std::unique_ptr<database_file> m_pristine;
};

site_database& shared_site();

std::vector<const site::planned_project*> all_of(const site::site_plan& _plan);

}  // namespace kavo::svel::bench
