// svel-map: network maps of svel's neighbour measurements, one HTML page per project.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "anchor_source.h"
#include "known_projects.h"
#include "link_table.h"
#include "map_page.h"
#include "neighbors_source.h"
#include "options.h"

int main(int argc, char** argv) {
  using namespace kavo::svel::map;
  const auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok) {
    std::cerr << "svel-map: " << parsed.error << "\n(svel-map --help lists the options)\n";
    return 2;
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
      positions = database.read_positions();
    }
    neighbors_source::ptr source;
    if (!options.url.empty())
      source = std::make_unique<rest_neighbors_source_impl>(options.url, options.token);
    else
      source = std::make_unique<file_neighbors_source_impl>(options.neighbors_file);

    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::filesystem::create_directories(options.output_directory);
    for (const auto& project : options.projects) {
      const auto map = build_network_map(project, source->read_neighbors(project), positions);
      // The REST API answers a project it does not know like one without anchors.
      if (options.database_file.empty() && map.anchors.empty())
        std::cerr << "svel-map: no anchors in project " << project << "; --db would check that svel knows it\n";
      const auto file = options.output_directory + "/" + page_file_name(project);
      std::ofstream page(file, std::ios::binary | std::ios::trunc);
      page << render_page(map, {options.min_lqi, now_ms});
      page.close();
      if (!page)
        throw std::runtime_error("cannot write " + file);
      if (options.table)
        std::cout << "project " << project << ": " << map.anchors.size() << " anchors, " << map.links.size()
                  << " pairs\n"
                  << link_table(map, now_ms);
      std::cout << "map of project " << project << ": " << file << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "svel-map: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
