#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal_storage/internal_storage.h"

namespace kavo::svel::site {

using id_pair = std::pair<int, int>;

// Coordinates are in thousandths of the configured maximum distance's unit.
// The large site's pairs are those within this distance of its compact grid.
constexpr std::int64_t maximum_distance = 3;
constexpr std::int64_t now = 1700000000;  // whole seconds; the site's histories end before it
constexpr std::uint32_t history_size = 200;

struct planned_project {
  std::string uid;
  std::vector<internal_storage::anchor> anchors;
  int first_id = 0;            // anchor ids follow on from the previous project's
  std::vector<id_pair> pairs;  // (larger id, smaller id) of every two anchors within the maximum distance
};

// How the anchors of a project stand: on a grid of this spacing, each moved
// off its grid point by up to the jitter along x and along y.
struct grid_layout {
  std::int64_t spacing = 0;
  int jitter = 0;
};

// The large site's grid, scaled down with its maximum distance of 3: about
// 30 partners an anchor, as on a building's grid.
constexpr grid_layout compact_grid{950, 100};
// A building's grid at 1,000 units a metre: anchors every 7 m, as surveyed
// for indoor UWB/802.15.4 positioning (5-15 m), each up to 1.5 m off its
// grid point where a wall, a column or a cable run puts it.
constexpr grid_layout building_grid{7000, 1500};

// A large site, described once for benchmarks and tests: one project of
// 50 x 40 anchors and 20 of 10 x 10 on the compact grid, one in ten on
// battery, every two anchors within the maximum distance forming a pair.
// The same seed gives the same site everywhere.
// One grid of a site of another size: columns x rows anchors.
struct project_shape {
  std::string uid;
  int columns = 0;
  int rows = 0;
  grid_layout grid = compact_grid;
};

class site_plan {
 public:
  explicit site_plan(std::uint32_t _seed = 20240305);
  // A site of other sizes (the simulator's generated scenarios): one project
  // per shape, in order, drawn as the large site's projects are.
  site_plan(std::uint32_t _seed, const std::vector<project_shape>& _shapes);

  const std::vector<planned_project>& projects() const { return m_projects; }
  const planned_project& big() const { return m_projects.front(); }
  std::size_t anchor_count() const;
  std::size_t pair_count() const;
  bool battery(int _id) const { return m_battery[static_cast<std::size_t>(_id)]; }

  // A pair as the service keeps it once it has been watched for a while:
  // most with a history of a day, many with outstanding requests.
  internal_storage::measurement history_of(const id_pair& _pair);

 private:
  bool chance(double _p);
  int uniform(int _low, int _high);
  std::string unique_mac();
  std::uint32_t unique_node_id();
  void add_project(const project_shape& _shape, int& _next_id);

  std::mt19937 m_random;
  std::set<std::string> m_macs;
  std::set<std::uint32_t> m_node_ids;
  std::vector<bool> m_battery;  // by anchor id
  std::vector<planned_project> m_projects;
};

}  // namespace kavo::svel::site
