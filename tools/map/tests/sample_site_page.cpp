// The network map of a large site as one static page, for the page's size
// and its time to interactive (bench/map_page and the browser tests): a project
// of N anchors laid out as `svel-sim --anchors N` lays them out over two
// floors, every two within 16 m a pair, LQIs from the simulator's radio
// model, a few anchors of the project next door among the partners, and the
// health report judged over synthetic histories.
// Usage: svel_map_sample_page OUT_FILE [ANCHORS]   (ANCHORS: 1-65535, default 2000)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "health.h"
#include "internal_storage/history.h"
#include "map_page.h"
#include "network_map.h"
#include "radio_model.h"
#include "scenario.h"

namespace kavo::svel::map {
namespace {

constexpr std::uint32_t seed = 20240305;
constexpr std::size_t default_anchors = 2000;
// Anchors farther apart form no pair: a metre above the demo's maximum
// distance, so that 2,000 anchors have about 30,000 pairs (some 25,000 at 15 m).
constexpr double maximum_distance_m = 16;
constexpr std::int64_t now_ms = 1709640000000;
constexpr int history_size = 20;
constexpr std::int64_t request_interval_ms = 60000;
const std::string project_uid = "sample";
const std::string next_door_uid = "next-door";
constexpr int next_door_anchors = 6;
// Shares of pairs that health finds something in: requests never answered,
// a link that fell, a pair never asked yet; and every how many anchors one
// is silent (a dead radio).
constexpr double unanswered_share = 0.003;
constexpr double falling_share = 0.005;
constexpr double never_measured_share = 0.005;
constexpr std::size_t silent_every = 700;
constexpr int fall_lqi = 40;

struct site_anchor {
  map_anchor anchor;
  sim::position where;
  bool silent = false;
};

// The project's anchors as svel-sim generates them, then the project next
// door: one column of anchors a few metres east of the first floor's edge.
std::vector<site_anchor> lay_out_site(std::size_t _anchors) {
  sim::scenario scenario;
  scenario.seed = seed;
  scenario.projects = {{project_uid, "Sample site"}, {next_door_uid, "Next door"}};
  scenario.sublocations = {{project_uid + "-floor1", "Floor 1", project_uid, 0},
                           {project_uid + "-floor2", "Floor 2", project_uid, 4000}};
  sim::generate_anchors(scenario, _anchors);

  std::vector<site_anchor> site;
  std::int64_t east = 0;
  for (const auto& generated : scenario.anchors) {
    site_anchor placed;
    placed.anchor.uid = generated.uid;
    placed.anchor.mac = generated.mac;
    placed.anchor.area_uid = generated.sublocation_uid;
    placed.anchor.node_id = generated.node_id;
    placed.anchor.position = {generated.where.x, generated.where.y, generated.where.z, generated.battery,
                              generated.sublocation_uid};
    placed.anchor.positioned = true;
    placed.anchor.listed = true;
    placed.where = generated.where;
    placed.silent = site.size() % silent_every == silent_every / 2;
    if (generated.where.z < 4000)
      east = std::max(east, generated.where.x);
    site.push_back(std::move(placed));
  }
  for (int i = 0; i < next_door_anchors; ++i) {
    site_anchor placed;
    char mac[13];
    std::snprintf(mac, sizeof(mac), "70b3d5ff%04x", i);
    placed.anchor.uid = next_door_uid + "-" + std::to_string(i + 1);
    placed.anchor.mac = mac;
    placed.anchor.area_uid = next_door_uid + "-floor1";
    placed.anchor.node_id = static_cast<std::uint32_t>(0xff00 + i);
    placed.where = {east + 6000, i * 7000, 2800};
    placed.anchor.position = {placed.where.x, placed.where.y, placed.where.z, false, placed.anchor.area_uid};
    placed.anchor.positioned = true;
    placed.anchor.listed = false;  // only a partner of the project's anchors
    site.push_back(std::move(placed));
  }
  std::sort(site.begin(), site.end(),
            [](const site_anchor& _a, const site_anchor& _b) { return _a.anchor.uid < _b.anchor.uid; });
  return site;
}

struct sample {
  network_map map;
  project_measurements measurements;
  std::size_t unanswered = 0, falling = 0, never_measured = 0, next_door_pairs = 0;
};

// Every pair with an anchor of the project, its history drawn from the
// radio model at the pair's distance; the map's adjusted LQI is the one svel
// keeps for that history.
sample measure(const std::vector<site_anchor>& _site) {
  sample result;
  result.map.project = project_uid;
  result.measurements.project = project_uid;
  result.measurements.coverage = pair_coverage::every_pair;
  for (const auto& placed : _site) {
    result.map.anchors.push_back(placed.anchor);
    if (placed.anchor.listed)
      result.measurements.anchors.push_back(placed.anchor.uid);
  }
  sim::radio_parameters radio;
  radio.loss_share = 0.05;
  sim::radio_model model(radio, seed);
  std::mt19937 random(seed);
  const auto chance = [&](double _p) { return std::uniform_real_distribution<double>(0, 1)(random) < _p; };

  for (std::size_t i = 0; i < _site.size(); ++i) {
    for (std::size_t j = i + 1; j < _site.size(); ++j) {
      const auto& a = _site[i];
      const auto& b = _site[j];
      if (!a.anchor.listed && !b.anchor.listed)
        continue;
      const double distance = model.distance_m(a.where, b.where);
      if (distance > maximum_distance_m)
        continue;
      measured_pair pair{a.anchor.uid, b.anchor.uid, boost::none, {}};
      map_link link{i, j, boost::none, boost::none};
      result.next_door_pairs += a.anchor.listed != b.anchor.listed;
      if (chance(never_measured_share)) {
        ++result.never_measured;
        result.measurements.pairs.push_back(std::move(pair));
        continue;  // no entry: no link on the map
      }
      const bool unanswered = a.silent || b.silent || chance(unanswered_share);
      const bool falling = !unanswered && chance(falling_share);
      result.unanswered += unanswered;
      result.falling += falling;
      std::vector<std::uint8_t> blob;
      history entries(blob);
      const auto newest_ms = now_ms - std::uniform_int_distribution<std::int64_t>(0, 600000)(random);
      for (int e = 0; e < history_size; ++e) {
        boost::optional<int> lqi;
        if (!unanswered && !model.draw_lost()) {
          int drawn = model.draw_lqi(distance);
          if (falling && e >= history_size / 2)
            drawn = std::max(0, drawn - fall_lqi);
          lqi = drawn;
        }
        pair.history.push_back(lqi);
        const auto time_ms = newest_ms - (history_size - 1 - e) * request_interval_ms;
        entries.push_back({lqi ? boost::make_optional(static_cast<std::uint32_t>(*lqi)) : boost::none,
                           static_cast<std::uint64_t>(time_ms / 1000)});
      }
      if (const auto adjusted = entries.get_adjusted_average_lqi())
        link.lqi = pair.lqi = static_cast<int>(*adjusted);
      link.time_ms = newest_ms;
      result.map.links.push_back(link);
      result.measurements.pairs.push_back(std::move(pair));
    }
  }
  return result;
}

int run(int _argc, char** _argv) {
  if (_argc < 2 || _argc > 3) {
    std::cerr << "usage: svel_map_sample_page OUT_FILE [ANCHORS]\n";
    return 2;
  }
  std::size_t anchors = default_anchors;
  if (_argc == 3) {
    char* end = nullptr;
    const auto parsed = std::strtoul(_argv[2], &end, 10);
    if (*_argv[2] == '\0' || *end != '\0' || parsed < 1 || parsed > 0xffff) {
      std::cerr << "svel_map_sample_page: ANCHORS must be 1-65535, not " << _argv[2] << "\n";
      return 2;
    }
    anchors = parsed;
  }
  const auto site = lay_out_site(anchors);
  const auto sampled = measure(site);
  const page_health health{judge_health(sampled.measurements, default_health_thresholds()),
                           default_health_thresholds()};
  const auto page = render_page(sampled.map, health, {0, now_ms});
  std::ofstream out(_argv[1], std::ios::binary | std::ios::trunc);
  out << page;
  out.close();
  if (!out) {
    std::cerr << "svel_map_sample_page: cannot write " << _argv[1] << "\n";
    return 1;
  }
  std::cout << "anchors " << anchors << " (and " << next_door_anchors << " of the project next door)\n"
            << "pairs " << sampled.map.links.size() << " on the map (within " << maximum_distance_m << " m; "
            << sampled.next_door_pairs << " with the project next door, " << sampled.unanswered << " never answered, "
            << sampled.falling << " falling), " << sampled.never_measured << " never measured\n"
            << "findings " << health.health.finding_count() << "\n"
            << "bytes " << page.size() << "\n";
  return 0;
}

}  // namespace
}  // namespace kavo::svel::map

int main(int argc, char** argv) {
  return kavo::svel::map::run(argc, argv);
}
