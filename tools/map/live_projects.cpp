/*
 * Answers the live server's questions by reading every source anew on each call. The constructor
 * picks the neighbour source: svel's database when a file is given, otherwise the REST API. The
 * database also provides positions and the project list. page_data joins neighbours, positions and
 * judged health into one page. history and state pass REST answers through.
 */
#include "live_projects.h"

#include <utility>

#include "health.h"
#include "map_page.h"
#include "network_map.h"

namespace kavo::svel::map {

live_projects_impl::live_projects_impl(const options& _options, measurements_source::ptr _measurements)
    : m_projects(_options.projects),
      m_api(_options.url, _options.token),
      m_measurements(std::move(_measurements)),
      m_thresholds(_options.thresholds),
      m_min_lqi(_options.min_lqi) {
  // m_database is set only when a file is given. Without it, projects() returns the configured
  // list and page_data uses no positions.
  if (!_options.database_file.empty()) {
    m_database.emplace(_options.database_file);
    m_neighbors = std::make_unique<database_neighbors_source_impl>(_options.database_file);
  } else {
    m_neighbors = std::make_unique<rest_neighbors_source_impl>(_options.url, _options.token);
  }
}

std::vector<std::string> live_projects_impl::projects() {
  // An explicit project list always wins. With neither a list nor a database, the result is empty.
  if (!m_projects.empty() || !m_database)
    return m_projects;
  const auto known = m_database->read_projects();
  return {known.begin(), known.end()};
}

Json::Value live_projects_impl::page_data(const std::string& _project) {
  const auto positions = m_database ? m_database->read_positions() : anchor_positions{};
  const auto map = build_network_map(_project, m_neighbors->read_neighbors(_project), positions);
  // Health is judged from m_measurements, independent of which neighbour source built the map.
  const page_health health{judge_health(m_measurements->read_measurements(_project), m_thresholds), m_thresholds};
  return map::page_data(map, health, {m_min_lqi, now_ms()});
}

Json::Value live_projects_impl::history(const std::string& _project, const std::string& _anchor) {
  // The anchor uid is escaped into the query string, while the project goes to m_api.get as a
  // separate argument.
  return history_data(_anchor,
                      m_api.get("/api/anchors/neighbors/history?anchor_uid=" + query_escaped(_anchor), _project));
}

Json::Value live_projects_impl::state(const std::string& _project) {
  return m_api.get("/api/svel/state", _project);
}

}  // namespace kavo::svel::map
