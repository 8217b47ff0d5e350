/*
 * Creates benchmark database files in fresh temporary directories and builds the shared site. Each
 * database_file constructor first makes its directory through the private tag constructor. It then
 * either fills a new file with projects, areas and anchors in one transaction, or copies an
 * existing file and opens the copy. site_database builds the whole plan once, adds every pair's
 * history in a second transaction and folds the WAL into the main file so that copies are
 * complete.
 */
#include "site_database.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <SQLiteCpp/Transaction.h>

namespace kavo::svel::bench {

libs::core::logger& bench_logger() {
  static libs::core::logger logger("svel_bench", "bench");
  return logger;
}

database_file::database_file(bool) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char directory[] = "/tmp/svel-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_directory = directory;
  m_path = m_directory + "/svel.db";
}

void database_file::open() {
  // The storage holds the database by reference, so the destructor releases them in reverse order
  // before it removes the directory.
  m_database = std::make_unique<SQLite::Database>(m_path, internal_storage_impl::connection_flags);
  m_storage = std::make_unique<internal_storage_impl>(*m_database, bench_logger());
}

database_file::database_file(const std::vector<const site::planned_project*>& _projects) : database_file(true) {
  open();
  SQLite::Transaction transaction(*m_database);
  for (const auto* project : _projects) {
    m_storage->add_project(project->uid);
    m_storage->add_area(project->uid + "-area", project->uid);
    for (const auto& body : project->anchors) {
      if (!m_storage->add_anchor(body)) {
        throw std::runtime_error("anchor refused: " + body.anchor_uid);
      }
    }
  }
  transaction.commit();
}

database_file::database_file(const std::string& _copy_of) : database_file(true) {
  // The copy is made before open(), so the connection sees the copied file.
  std::filesystem::copy_file(_copy_of, m_path);
  open();
}

database_file::~database_file() {
  m_storage.reset();
  m_database.reset();
  std::filesystem::remove_all(m_directory);
}

std::vector<const site::planned_project*> all_of(const site::site_plan& _plan) {
  std::vector<const site::planned_project*> projects;
  for (const auto& project : _plan.projects()) {
    projects.push_back(&project);
  }
  return projects;
}

site_database::site_database() {
  const auto start = std::chrono::steady_clock::now();
  m_pristine = std::make_unique<database_file>(all_of(m_plan));
  {
    SQLite::Transaction transaction(m_pristine->database());
    for (const auto& project : m_plan.projects()) {
      for (const auto& pair : project.pairs) {
        if (!m_pristine->storage().add_measurement(m_plan.history_of(pair))) {
          throw std::runtime_error("pair refused");
        }
      }
    }
    transaction.commit();
  }
  // Everything into the main file, so that a copy of it alone is complete.
  m_pristine->database().exec("PRAGMA wal_checkpoint(TRUNCATE);");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const auto& big = m_plan.big();
  std::fprintf(stderr,
               "site: %zu projects, %zu anchors, %zu pairs; project '%s': %zu anchors, %zu pairs, %.1f neighbours "
               "per anchor; built in %.1f s\n",
               m_plan.projects().size(), m_plan.anchor_count(), m_plan.pair_count(), big.uid.c_str(),
               big.anchors.size(), big.pairs.size(),
               2.0 * static_cast<double>(big.pairs.size()) / static_cast<double>(big.anchors.size()), took.count());
}

site_database& shared_site() {
  // Built on the first call and shared by every later one.
  static site_database s;
  return s;
}

}  // namespace kavo::svel::bench
