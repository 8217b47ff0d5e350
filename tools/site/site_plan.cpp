/*
 * Builds a repeatable synthetic site from a seed: projects of anchors laid on jittered grids with
 * unique MACs and node ids, the anchor pairs close enough to count, and random measurement rows
 * per pair. Every draw comes from one generator, so the values depend on the seed and on the order
 * of construction and of history_of calls. Anchor ids run on across projects from 1, and m_battery
 * holds each anchor's battery flag at the index of its id.
 */
#include "site_plan.h"

#include <algorithm>
#include <cstdio>

#include "internal_storage/history.h"

namespace kavo::svel::site {

namespace {
// The default site is one 50 by 40 project and twenty 10 by 10 ones: 2000 + 20 × 100 = 4000
// anchors.
constexpr int small_projects = 20;
constexpr int small_side = 10;
constexpr int big_columns = 50;
constexpr int big_rows = 40;
}  // namespace

site_plan::site_plan(std::uint32_t _seed) : m_random(_seed) {
  int next_id = 1;
  add_project({"big", big_columns, big_rows, compact_grid}, next_id);
  // Small projects get uids p00 to p19 and ids after the big project's 1 to 2000.
  for (int p = 0; p < small_projects; ++p) {
    char uid[16];
    std::snprintf(uid, sizeof(uid), "p%02d", p);
    add_project({uid, small_side, small_side, compact_grid}, next_id);
  }
}

site_plan::site_plan(std::uint32_t _seed, const std::vector<project_shape>& _shapes) : m_random(_seed) {
  int next_id = 1;
  for (const auto& shape : _shapes) {
    add_project(shape, next_id);
  }
}

std::size_t site_plan::anchor_count() const {
  std::size_t count = 0;
  for (const auto& project : m_projects) {
    count += project.anchors.size();
  }
  return count;
}

std::size_t site_plan::pair_count() const {
  std::size_t count = 0;
  for (const auto& project : m_projects) {
    count += project.pairs.size();
  }
  return count;
}

// The row is for the given id pair and is marked battery when either end is. 70% of pairs get 10
// to 60 readings starting a day before now plus up to an hour, spaced 60 to 1200 seconds apart;
// 90% of those carry an LQI within 15 of a per-pair level, clamped to 0..255.
internal_storage::measurement site_plan::history_of(const id_pair& _pair) {
  internal_storage::measurement row(_pair.first, _pair.second, chance(0.01),
                                    battery(_pair.first) || battery(_pair.second), {}, {}, {});
  if (chance(0.7)) {
    history view(row.data);
    const int entries = uniform(10, 60);
    std::int64_t ts = now - 86400 + uniform(0, 3600);
    const int level = uniform(40, 200);
    for (int e = 0; e < entries; ++e) {
      ts += uniform(60, 1200);
      if (chance(0.9)) {
        view.push_back(
            {static_cast<std::uint32_t>(std::clamp(level + uniform(-15, 15), 0, 255)), static_cast<std::uint64_t>(ts)});
      } else {
        view.push_back({boost::none, static_cast<std::uint64_t>(ts)});
      }
    }
    // The average is set only when the history yields one, while the timestamp is always the last
    // reading's.
    if (const auto average = view.get_adjusted_average_lqi()) {
      row.adjusted_average_measurement.lqi = static_cast<std::uint8_t>(*average);
    }
    row.adjusted_average_measurement.timestamp = ts;
  }
  if (chance(0.8)) {
    // 80% of rows get a counter of 0 to 5 and a time up to two hours before now.
    row.req_counter = {static_cast<std::uint32_t>(uniform(0, 5)), now - uniform(0, 7200)};
  }
  return row;
}

bool site_plan::chance(double _p) {
  return std::uniform_real_distribution<double>(0, 1)(m_random) < _p;
}

// Both bounds are included.
int site_plan::uniform(int _low, int _high) {
  return std::uniform_int_distribution<int>(_low, _high)(m_random);
}

std::string site_plan::unique_mac() {
  while (true) {
    int bytes[6];
    for (int& byte : bytes) {
      byte = uniform(0, 255);  // drawn in order: the same seed gives the same MACs with any compiler
    }
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    // Draws again on a repeated MAC, so each stays unique within this plan.
    if (m_macs.insert(text).second) {
      return text;
    }
  }
}

std::uint32_t site_plan::unique_node_id() {
  while (true) {
    // Ids range from 1 to 0xffffff and are redrawn when already used.
    const auto id = static_cast<std::uint32_t>(uniform(1, 0xffffff));
    if (m_node_ids.insert(id).second) {
      return id;
    }
  }
}

void site_plan::add_project(const project_shape& _shape, int& _next_id) {
  planned_project project;
  project.uid = _shape.uid;
  project.first_id = _next_id;
  // Slot 0 fills index 0, so m_battery at an anchor's id holds that anchor's flag.
  if (m_battery.empty()) {
    m_battery.push_back(false);  // ids start at 1
  }
  // Column-major: ids run down each column, so in a 10 by 10 project the anchor at column 1, row 0
  // is first_id + 10.
  for (int column = 0; column < _shape.columns; ++column) {
    for (int row = 0; row < _shape.rows; ++row) {
      internal_storage::anchor body;
      body.anchor_uid = _shape.uid + "-" + std::to_string(_next_id);
      body.project_uid = _shape.uid;
      body.mac = unique_mac();
      body.node_id = unique_node_id();
      body.area_uid = _shape.uid + "-area";
      body.x = column * _shape.grid.spacing + uniform(-_shape.grid.jitter, _shape.grid.jitter);
      body.y = row * _shape.grid.spacing + uniform(-_shape.grid.jitter, _shape.grid.jitter);
      body.z = uniform(2600, 3000);
      body.battery = chance(0.1);
      m_battery.push_back(body.battery);
      project.anchors.push_back(std::move(body));
      ++_next_id;
    }
  }
  // Comparing squared distances avoids square roots.
  const std::int64_t limit = maximum_distance * 1000;
  for (std::size_t i = 0; i < project.anchors.size(); ++i) {
    for (std::size_t j = i + 1; j < project.anchors.size(); ++j) {
      const auto& a = project.anchors[i];
      const auto& b = project.anchors[j];
      const std::int64_t dx = a.x - b.x;
      const std::int64_t dy = a.y - b.y;
      const std::int64_t dz = a.z - b.z;
      if (dx * dx + dy * dy + dz * dz <= limit * limit) {
        // Each close pair is stored once, later id first.
        project.pairs.emplace_back(project.first_id + static_cast<int>(j), project.first_id + static_cast<int>(i));
      }
    }
  }
  m_projects.push_back(std::move(project));
}

}  // namespace kavo::svel::site
