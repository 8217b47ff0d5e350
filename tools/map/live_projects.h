#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <json/value.h>

#include "anchor_source.h"
#include "measurements_source.h"
#include "neighbors_source.h"
#include "options.h"

namespace kavo::svel::map {

// What svel-map --serve shows of svel's projects, read anew on every call
// so that a page that asks again sees what svel holds now. Every call throws
// std::runtime_error naming the request or the file when svel's REST API or
// its database cannot be read.
class live_projects {
 public:
  using ptr = std::unique_ptr<live_projects>;
  virtual ~live_projects() = default;
  // The projects served: the ones asked for, else every one svel's database
  // knows now (ascending uid).
  virtual std::vector<std::string> projects() = 0;
  // page_data() of the project: its map, positioned, and its health.
  virtual Json::Value page_data(const std::string& _project) = 0;
  // history_data() of one anchor of the project.
  virtual Json::Value history(const std::string& _project, const std::string& _anchor) = 0;
  // svel's GET /api/svel/state answer: "anchors", "measurement_progress",
  // "estimated_time_remaining".
  virtual Json::Value state(const std::string& _project) = 0;
};

// The REST API of --url for the histories and the state, and for the map
// when no --db is given; the database of --db for the map, the positions and
// the projects; the health from _measurements.
class live_projects_impl : public live_projects {
 public:
  live_projects_impl(const options& _options, measurements_source::ptr _measurements);
  std::vector<std::string> projects() override;
  Json::Value page_data(const std::string& _project) override;
  Json::Value history(const std::string& _project, const std::string& _anchor) override;
  Json::Value state(const std::string& _project) override;

 private:
  std::vector<std::string> m_projects;  // none: those of the database
  boost::optional<database_anchor_source_impl> m_database;
  rest_api m_api;
  // The database when given: one query, where the REST answer that has the
  // unanswered pairs too lists every anchor under every other.
  neighbors_source::ptr m_neighbors;
  measurements_source::ptr m_measurements;
  health_thresholds m_thresholds;
  int m_min_lqi;
};

}  // namespace kavo::svel::map
