// svel-map: network maps of svel's neighbour measurements, one HTML page per
// project, or a health report of them, or live pages served over HTTP.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "anchor_source.h"
#include "health.h"
#include "health_report.h"
#include "known_projects.h"
#include "link_table.h"
#include "live_projects.h"
#include "map_page.h"
#include "map_server.h"
#include "measurements_source.h"
#include "neighbors_source.h"
#include "options.h"

namespace {

using namespace kavo::svel::map;

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
// With --health a failure must not read as a finding.
constexpr int exit_findings = 1;
constexpr int exit_health_failure = 3;

// The REST API answers a project it does not know like one without anchors.
void note_if_empty(const options& _options, const std::string& _project, bool _empty) {
  if (_options.database_file.empty() && _empty)
    std::cerr << "svel-map: no anchors in project " << _project << "; --db would check that svel knows it\n";
}

// svel's database when given: one read, where the REST API takes a request per anchor.
measurements_source::ptr measurements_source_for(const options& _options) {
  if (!_options.database_file.empty())
    return std::make_unique<database_measurements_source_impl>(_options.database_file);
  return std::make_unique<rest_measurements_source_impl>(_options.url, _options.token);
}

void write_maps(const options& _options, const anchor_positions& _positions) {
  neighbors_source::ptr source;
  if (!_options.url.empty())
    source = std::make_unique<rest_neighbors_source_impl>(_options.url, _options.token);
  else
    source = std::make_unique<file_neighbors_source_impl>(_options.neighbors_file);

  // The health report from svel's database, read at once; from the REST API
  // it would take a request per anchor (svel-map --serve and --health do that).
  const auto measurements = _options.database_file.empty() ? nullptr : measurements_source_for(_options);
  const auto now = now_ms();
  std::filesystem::create_directories(_options.output_directory);
  for (const auto& project : _options.projects) {
    const auto map = build_network_map(project, source->read_neighbors(project), _positions);
    note_if_empty(_options, project, map.anchors.empty());
    boost::optional<page_health> health;
    if (measurements)
      health = page_health{judge_health(measurements->read_measurements(project), _options.thresholds),
                           _options.thresholds};
    const auto file = _options.output_directory + "/" + page_file_name(project);
    std::ofstream page(file, std::ios::binary | std::ios::trunc);
    page << render_page(map, health, {_options.min_lqi, now});
    page.close();
    if (!page)
      throw std::runtime_error("cannot write " + file);
    if (_options.table)
      std::cout << "project " << project << ": " << map.anchors.size() << " anchors, " << map.links.size() << " pairs\n"
                << link_table(map, now);
    std::cout << "map of project " << project << ": " << file << "\n";
  }
}

// Every project is read before anything is printed: a failure prints no half report.
int report_health(const options& _options) {
  const auto source = measurements_source_for(_options);
  std::vector<project_health> report;
  std::size_t findings = 0;
  for (const auto& project : _options.projects) {
    const auto measurements = source->read_measurements(project);
    note_if_empty(_options, project, measurements.anchors.empty());
    report.push_back(judge_health(measurements, _options.thresholds));
    findings += report.back().finding_count();
  }
  std::cout << (_options.json ? json_text(health_json(report, _options.thresholds))
                              : health_table(report, _options.thresholds));
  return findings > 0 ? exit_findings : 0;
}

// Until SIGTERM or SIGINT; the line on standard output says where, for
// whoever started it (a script reads the port from it).
int serve(const options& _options) {
  live_projects_impl projects(_options, measurements_source_for(_options));
  map_server_impl server(*_options.serve, projects, _options.refresh_seconds);
  std::string served;
  for (const auto& project : projects.projects())
    served += (served.empty() ? "" : ", ") + project;
  std::cout << "svel-map: serving http://" << server.endpoint()
            << "/ (projects: " << (served.empty() ? "none yet" : served) << ")" << std::endl;
  server.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok) {
    std::cerr << "svel-map: " << parsed.error << "\n(svel-map --help lists the options)\n";
    return exit_usage;
  }
  const auto& options = parsed.value;
  if (options.help) {
    std::cout << help_text();
    return 0;
  }
  try {
    anchor_positions positions;
    if (!options.database_file.empty()) {
      database_anchor_source_impl database(options.database_file);
      // Before anything is fetched or written: one mistyped uid leaves no page behind.
      if (const auto refusal =
              unknown_projects_error(options.projects, database.read_projects(), "database " + options.database_file))
        throw std::runtime_error(*refusal);
      if (!options.health && !options.serve)
        positions = database.read_positions();
    }
    if (options.serve)
      return serve(options);
    if (options.health)
      return report_health(options);
    write_maps(options, positions);
  } catch (const std::exception& error) {
    std::cerr << "svel-map: " << error.what() << "\n";
    return options.health ? exit_health_failure : exit_failure;
  }
  return 0;
}
