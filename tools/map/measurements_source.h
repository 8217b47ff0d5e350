#pragma once

#include <memory>
#include <string>

#include "health.h"
#include "neighbors_source.h"

namespace kavo::svel::map {

// What svel holds of one project: its anchors, their pairs, the adjusted
// LQIs and the histories.
class measurements_source {
 public:
  using ptr = std::unique_ptr<measurements_source>;
  virtual ~measurements_source() = default;
  // Throws std::runtime_error when they cannot be had.
  virtual project_measurements read_measurements(const std::string& _project) = 0;
};

// svel's database, opened read-only: one read per project, in one
// transaction, of its anchors and every pair of two of them that is not
// temporary (also the pairs never measured). Errors name the file.
class database_measurements_source_impl : public measurements_source {
 public:
  explicit database_measurements_source_impl(std::string _file);
  project_measurements read_measurements(const std::string& _project) override;

 private:
  std::string m_file;
};

// The REST API: GET /api/anchors/neighbors?all_neighbors for the anchors and
// adjusted LQIs, then GET /api/anchors/neighbors/history once per anchor.
// A pair without any entry cannot be told from two anchors without a pair,
// nor a temporary pair within the project from a watched one; pairs with
// anchors of other projects are left out.
class rest_measurements_source_impl : public measurements_source {
 public:
  rest_measurements_source_impl(const std::string& _base_url, std::string _token);
  project_measurements read_measurements(const std::string& _project) override;

 private:
  rest_api m_api;
};

}  // namespace kavo::svel::map
