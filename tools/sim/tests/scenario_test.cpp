/*
 * Checks reading scenarios from JSON text and files, and the errors read_scenario raises. It also
 * checks generate_anchors, which replaces a scenario's anchors with a seeded, generated set and
 * drops events about anchors that no longer exist. figures_of measures a generated site as pairing
 * and hearing see it, so generated sites can be held to tens of partners and heard anchors at any
 * size. The final tests pin site_plan's counts and compare its sized constructor with the default
 * one.
 */
#include <algorithm>
#include <filesystem>
#include <numeric>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "radio_model.h"
#include "scenario.h"
#include "site_plan.h"

namespace kavo::svel::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

scenario read_text(const std::string& _text) {
  std::istringstream input(_text);
  return read_scenario(input);
}

// Events are listed out of time order. Anchor b sits in g1, a sublocation of p2, so its project
// comes from there.
const std::string two_floors = R"({"seed": 3, "projects": [
  {"uid": "p1", "sublocations": [{"uid": "f1"}, {"uid": "f2", "floor_z": 4000}]},
  {"uid": "p2", "sublocations": [{"uid": "g1"}]}],
  "anchors": [{"uid": "a", "mac": "0011223344AA", "node_id": 1, "sublocation": "f1", "position": {"x": 0, "y": 0, "z": 0}},
              {"uid": "b", "mac": "0011223344BB", "node_id": 2, "sublocation": "g1", "position": {"x": 1, "y": 2, "z": 3}}],
  "events": [{"at": 9, "type": "service_mode", "project": "p2", "seconds": 30},
             {"at": 2, "type": "move", "anchor": "a", "position": {"x": 5, "y": 0, "z": 0}},
             {"at": 4, "type": "remove", "anchor": "b"}]})";

TEST(scenario, the_default_file_has_two_projects_on_two_floors_with_battery_and_silent_anchors) {
  const auto read = read_scenario_file(SVEL_SIM_DEFAULT_SCENARIO);
  EXPECT_EQ(read.projects.size(), 2u);
  EXPECT_EQ(read.sublocations.size(), 4u);
  const auto present =
      std::count_if(read.anchors.begin(), read.anchors.end(), [](const anchor& _a) { return _a.present; });
  const auto battery =
      std::count_if(read.anchors.begin(), read.anchors.end(), [](const anchor& _a) { return _a.battery; });
  const auto silent =
      std::count_if(read.anchors.begin(), read.anchors.end(), [](const anchor& _a) { return _a.silent; });
  // Exactly 40 anchors are present at the start, at least 3 run on battery, and one is silent.
  EXPECT_EQ(present, 40);
  EXPECT_GE(battery, 3);
  EXPECT_EQ(silent, 1);
  std::set<event::kind> kinds;
  for (const auto& played : read.events) {
    kinds.insert(played.what);
  }
  EXPECT_EQ(kinds.size(), 5u) << "every kind of event is shown";
}

TEST(scenario, every_shipped_scenario_reads) {
  // Every file beside the default scenario is read, and there must be at least two.
  const auto folder = std::filesystem::path(SVEL_SIM_DEFAULT_SCENARIO).parent_path();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_NO_THROW(read_scenario_file(entry.path().string())) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 2);
}

TEST(scenario, reads_projects_anchors_and_events_in_time_order) {
  const auto read = read_text(two_floors);
  EXPECT_EQ(read.seed, 3u);
  ASSERT_EQ(read.anchors.size(), 2u);
  // The anchor's project is taken from its sublocation, not given in the JSON.
  EXPECT_EQ(read.anchors[1].project_uid, "p2") << "an anchor belongs to its sublocation's project";
  EXPECT_EQ(read.anchors[1].where.z, 3);
  EXPECT_EQ(read.sublocations[1].floor_z, 4000);
  std::vector<double> times;
  for (const auto& played : read.events) {
    times.push_back(played.at);
  }
  // Read in file order as 9, 2, 4, and sorted by time.
  EXPECT_THAT(times, ElementsAre(2, 4, 9));
  // After sorting, index 2 is the service_mode event, whose seconds is 30.
  EXPECT_EQ(read.events[2].seconds, 30);
}

TEST(scenario, errors_name_the_field_and_the_problem) {
  struct bad_case {
    std::string from;
    std::string to;
    std::string message;
  };
  // Error indexes follow the file, not the sorted order: the remove event is events[2] here,
  // though it sorts second. Each case edits the first occurrence of its text, so "x": 1 and
  // "node_id": 2 hit anchor b.
  const std::vector<bad_case> cases = {
      {R"("mac": "0011223344AA")", R"("mac": "00:11:22:33:44:AA")", "anchors[0].mac: not twelve hex digits"},
      {R"("node_id": 2)", R"("node_id": 1)", "anchors[1].node_id: duplicate 1"},
      {R"("node_id": 2)", R"("node_id": 70000)", "anchors[1].node_id: must be in range [1,65535]"},
      {R"("sublocation": "g1")", R"("sublocation": "nowhere")", "anchors[1].sublocation: unknown 'nowhere'"},
      {R"("x": 1, )", "", "anchors[1].position.x: missing"},
      {R"("type": "remove")", R"("type": "explode")", "events[2].type: unknown event type 'explode'"},
      {R"("anchor": "b")", R"("anchor": "c")", "events[2]: remove names unknown 'c'"},
      {R"("seed": 3)", R"("seed": -3)", "seed: must be in range"},
      {R"("seed": 3)", R"("seed": 3, "radio": {"loss_share": 1.5})", "radio.loss_share: must be in range [0,1]"},
      {R"({"uid": "g1"})", R"({"uid": "g1", "floor_z": "high"})",
       "projects[1].sublocations[0].floor_z: not an integer"},
  };
  for (const auto& bad : cases) {
    std::string text = two_floors;
    const auto at = text.find(bad.from);
    // Without this check, a case whose text is not found would test the unchanged, valid scenario.
    ASSERT_NE(at, std::string::npos) << bad.from;
    text.replace(at, bad.from.size(), bad.to);
    try {
      read_text(text);
      ADD_FAILURE() << "accepted: " << bad.to;
    } catch (const scenario_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(bad.message)) << bad.to;
    }
  }
  EXPECT_THROW(read_text("{"), scenario_error);
  EXPECT_THROW(read_scenario_file("/nonexistent/scenario.json"), scenario_error);
}

TEST(generated_site, spreads_the_anchors_over_the_floors_with_unique_addresses) {
  auto site = read_text(two_floors);
  const auto dropped = generate_anchors(site, 500);
  ASSERT_EQ(site.anchors.size(), 500u);
  std::map<std::string, int> per_floor;
  std::set<std::string> macs;
  std::set<std::uint16_t> node_ids;
  for (const auto& generated : site.anchors) {
    ++per_floor[generated.sublocation_uid];
    macs.insert(generated.mac);
    node_ids.insert(generated.node_id);
    EXPECT_EQ(generated.mac.size(), 12u) << generated.mac;
    if (generated.sublocation_uid == "f2") {
      EXPECT_GE(generated.where.z, 4000) << "stands on its floor";
    }
  }
  // 500 over three floors is 166 each with 2 left over, which go to the first two. So f1 and f2
  // get 167 and g1 gets 166.
  EXPECT_EQ(per_floor, (std::map<std::string, int>{{"f1", 167}, {"f2", 167}, {"g1", 166}}));
  EXPECT_EQ(site.anchors[0].project_uid, "p1");
  EXPECT_EQ(macs.size(), 500u);
  EXPECT_EQ(node_ids.size(), 500u);
  // Events about anchors the site no longer has go; the service mode stays.
  EXPECT_THAT(dropped, ElementsAre("move of 'a' at 2 s", "remove of 'b' at 4 s"));
  ASSERT_EQ(site.events.size(), 1u);
  EXPECT_EQ(site.events[0].what, event::kind::service_mode);
}

TEST(generated_site, the_same_seed_gives_the_same_site) {
  auto first = read_text(two_floors);
  auto second = read_text(two_floors);
  auto other = read_text(two_floors);
  // Only the seed differs for other.
  other.seed = 4;
  for (auto* site : {&first, &second, &other}) {
    generate_anchors(*site, 40);
  }
  const auto layout = [](const scenario& _site) {
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::int64_t, bool>> rows;
    for (const auto& generated : _site.anchors) {
      rows.emplace_back(generated.uid, generated.mac, generated.where.x, generated.where.y, generated.battery);
    }
    return rows;
  };
  EXPECT_EQ(layout(first), layout(second));
  // uids are part of the rows too, yet the layouts must differ, so the seed changes at least MACs,
  // positions or battery flags.
  EXPECT_NE(layout(first), layout(other));
}

// What a site engineer sees of a generated site, per anchor: the partners
// svel pairs it with (same project, within the maximum distance, compared
// in coordinate units as svel does) and the anchors its radio hears.
struct site_figures {
  // The mean number of same-project anchors within the maximum distance.
  double partners = 0;  // on average
  // The lowest partner count of any anchor.
  std::size_t fewest_partners = 0;
  // The mean number of anchors within hearing range, of any project.
  double heard = 0;  // on average
  std::size_t most_heard = 0;
  std::size_t unheard_pairs = 0;  // pairs svel keeps that the radio can never measure
  // Pairs from different projects within hearing range.
  std::size_t heard_across_projects = 0;
};

// Each unordered pair is visited once and credited to both anchors. The maximum distance is
// converted to millimetres (15 m gives 15000) and compared squared in 64-bit integers, so no
// square root is taken. Hearing uses the radio's own range.
site_figures figures_of(const scenario& _site, std::int64_t _maximum_distance_m) {
  const radio_model radio(_site.radio, 1);
  const auto& anchors = _site.anchors;
  const std::int64_t limit = _maximum_distance_m * 1000;
  std::vector<std::size_t> partners(anchors.size()), heard(anchors.size());
  site_figures seen;
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    for (std::size_t b = a + 1; b < anchors.size(); ++b) {
      const auto &one = anchors[a].where, &other = anchors[b].where;
      const std::int64_t dx = one.x - other.x, dy = one.y - other.y, dz = one.z - other.z;
      const bool same_project = anchors[a].project_uid == anchors[b].project_uid;
      const bool paired = same_project && dx * dx + dy * dy + dz * dz <= limit * limit;
      const bool hears = radio.hears(one, other);
      for (const auto i : {a, b}) {
        partners[i] += paired ? 1 : 0;
        heard[i] += hears ? 1 : 0;
      }
      seen.unheard_pairs += paired && !hears ? 1 : 0;
      seen.heard_across_projects += hears && !same_project ? 1 : 0;
    }
  }
  // A mean over all anchors, including any with no partners.
  const auto average = [&](const std::vector<std::size_t>& _counts) {
    return static_cast<double>(std::accumulate(_counts.begin(), _counts.end(), std::size_t(0))) /
           static_cast<double>(_counts.size());
  };
  seen.partners = average(partners);
  seen.fewest_partners = *std::min_element(partners.begin(), partners.end());
  seen.heard = average(heard);
  seen.most_heard = *std::max_element(heard.begin(), heard.end());
  return seen;
}

// The demo's, scripts/soak's and bench/load's collection_settings.maximum_distance, in metres.
constexpr std::int64_t demo_maximum_distance = 15;

// A generated site looks like a real one at any size: an anchor is paired
// with tens of neighbours, not with its whole floor, and hears tens of
// anchors of its own project, so that its neighbour table lists tens.
TEST(generated_site, an_anchor_has_tens_of_partners_and_hears_tens_of_anchors_at_every_size) {
  // The default scenario's site is regenerated at 40, 600 and 2000 anchors.
  for (const std::size_t count : {40, 600, 2000}) {
    auto site = read_scenario_file(SVEL_SIM_DEFAULT_SCENARIO);
    generate_anchors(site, count);
    const auto seen = figures_of(site, demo_maximum_distance);
    SCOPED_TRACE(::testing::Message() << count << " anchors: " << seen.partners << " partners on average (fewest "
                                      << seen.fewest_partners << "), " << seen.heard << " heard (most "
                                      << seen.most_heard << ")");
    EXPECT_GE(seen.partners, 10);
    EXPECT_LE(seen.partners, 40);
    EXPECT_GE(seen.fewest_partners, 3u) << "no anchor stands alone";
    // Every partner must also be heard, so hearing reaches at least as far as pairing.
    EXPECT_GE(seen.heard, seen.partners);
    EXPECT_LT(seen.most_heard, 100u) << "tens, not the whole site";
    // No anchor hears every other anchor of the site.
    EXPECT_LT(seen.most_heard, count - 1);
    EXPECT_EQ(seen.unheard_pairs, 0u) << "every pair svel keeps can be measured";
    EXPECT_EQ(seen.heard_across_projects, 0u) << "projects are separate buildings";
  }
}

TEST(generated_site, refuses_sizes_out_of_range) {
  // 0 and 65536 are refused.
  for (const std::size_t count : {std::size_t(0), std::size_t(65536)}) {
    auto site = read_text(two_floors);
    EXPECT_THROW(generate_anchors(site, count), scenario_error) << count;
  }
}

// The benchmarks' figures stay comparable only while their site does.
TEST(site_plan, the_benchmarks_site_keeps_its_layout) {
  // Fixed counts for the default plan: 4000 anchors and 52897 pairs, 29637 of them in the big
  // project.
  const site::site_plan plan;
  EXPECT_EQ(plan.anchor_count(), 4000u);
  EXPECT_EQ(plan.pair_count(), 52897u);
  EXPECT_EQ(plan.big().pairs.size(), 29637u);
}

// The benchmarks' site is the default constructor's: the sized one, given the
// same shapes, must draw exactly the same.
TEST(site_plan, the_sized_constructor_draws_as_the_default_one) {
  // The same shapes as the default plan: one "big" shape and twenty shapes p00 to p19, each with
  // 10 and 10.
  std::vector<site::project_shape> shapes = {{"big", 50, 40}};
  for (int p = 0; p < 20; ++p) {
    char uid[16];
    std::snprintf(uid, sizeof(uid), "p%02d", p);
    shapes.push_back({uid, 10, 10});
  }
  const site::site_plan by_default;
  // The draws can match only if this is the seed the default constructor uses.
  const site::site_plan sized(20240305, shapes);
  ASSERT_EQ(sized.anchor_count(), by_default.anchor_count());
  ASSERT_EQ(sized.pair_count(), by_default.pair_count());
  // Compared anchor by anchor in every project: MAC, node id, position and battery flag.
  for (std::size_t p = 0; p < by_default.projects().size(); ++p) {
    const auto& expected = by_default.projects()[p].anchors;
    const auto& actual = sized.projects()[p].anchors;
    for (std::size_t a = 0; a < expected.size(); ++a) {
      EXPECT_EQ(actual[a].mac, expected[a].mac);
      EXPECT_EQ(actual[a].node_id, expected[a].node_id);
      EXPECT_EQ(std::make_tuple(actual[a].x, actual[a].y, actual[a].z, actual[a].battery),
                std::make_tuple(expected[a].x, expected[a].y, expected[a].z, expected[a].battery));
    }
  }
}

}  // namespace
}  // namespace kavo::svel::sim
