// The map built from neighbours answers, its layout, its page and its table.
#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <boost/optional/optional_io.hpp>

#include "health.h"
#include "link_table.h"
#include "map_page.h"
#include "neighbors_source.h"
#include "network_map.h"

namespace kavo::svel::map {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Json::Value fixture() {
  return file_neighbors_source_impl(SVEL_MAP_FIXTURES "/north_neighbors.json").read_neighbors("north");
}

// Parses inline JSON text for a test. A parse failure is recorded against the test with the text
// attached, but the value is still returned so the test goes on to report what follows from it.
Json::Value json(const std::string& _text) {
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(_text.data(), _text.data() + _text.size(), &value, &errors)) << _text;
  return value;
}

// One link reduced to the uids of both ends and its optional LQI. Equality compares all three, so
// a whole expected vector can be checked with one EXPECT_EQ.
struct link_row {
  std::string a, b;
  boost::optional<int> lqi;
  bool operator==(const link_row& _other) const { return a == _other.a && b == _other.b && lqi == _other.lqi; }
};

// Looks up each link's anchor_1 and anchor_2 indices in map.anchors, so expectations can be
// written with uids instead of indices.
std::vector<link_row> rows(const network_map& _map) {
  std::vector<link_row> result;
  for (const auto& link : _map.links)
    result.push_back({_map.anchors[link.anchor_1].uid, _map.anchors[link.anchor_2].uid, link.lqi});
  return result;
}

TEST(network_map_test, each_pair_once_unanswered_pairs_kept_and_bare_scope_entries_dropped) {
  // Only a-100 has a database entry here (x 1000, y 2000, third value 2700, battery true, empty
  // area), so it is the only anchor expected to be positioned.
  const auto map = build_network_map("north", fixture(), {{"a-100", {1000, 2000, 2700, true, ""}}});
  ASSERT_EQ(map.anchors.size(), 6u);
  EXPECT_EQ(map.anchors[0].uid, "a-100");
  EXPECT_TRUE(map.anchors[0].positioned);
  EXPECT_TRUE(map.anchors[0].position.battery);
  EXPECT_EQ(map.anchors[0].position.y, 2000);
  EXPECT_FALSE(map.anchors[1].positioned);
  EXPECT_EQ(map.anchors[4].area_uid, "floor2");
  // a-100 lists a-104 with neither LQI nor time (an "all_neighbors" filler),
  // a-104 lists the measured pair: the value wins whatever the order.
  const std::vector<link_row> expected{
      {"a-100", "a-101", 182}, {"a-100", "a-102", 131}, {"a-100", "a-103", boost::none}, {"a-100", "a-104", 150},
      {"a-101", "a-102", 95},  {"a-102", "a-103", 40},  {"a-104", "a-105", 119}};
  // Each pair appears exactly once, written with the smaller uid first. a-100/a-103 stays with no
  // LQI because no side reports one.
  EXPECT_EQ(rows(map), expected);
  // The time is the fixture's measurement text in epoch milliseconds, the same value parse_time
  // gives in time_text_test.
  EXPECT_EQ(map.links[0].time_ms, boost::make_optional<std::int64_t>(1709632800000));
}

TEST(network_map_test, an_anchor_named_only_as_a_neighbour_is_drawn_too) {
  // x is listed in the answer; y appears only as x's neighbour. The database gives x area "stale"
  // and y area "g" with battery true, so the test can see which source each field comes from.
  const auto map =
      build_network_map("p", json(R"({"anchors":[{"area_uid":"f","mac":"m1","node_id":1,"uid":"x","neighbors":[
        {"lqi":100,"mac":"m2","node_id":2,"ts":"2024-01-01T00:00:00.000Z","uid":"y"}]}]})"),
                        {{"x", {0, 0, 0, false, "stale"}}, {"y", {5000, 0, 0, true, "g"}}});
  ASSERT_EQ(map.anchors.size(), 2u);
  EXPECT_EQ(map.anchors[0].area_uid, "f") << "the answer's area wins";
  EXPECT_TRUE(map.anchors[0].listed);
  EXPECT_FALSE(map.anchors[1].listed);
  EXPECT_EQ(map.anchors[1].uid, "y");
  // y has no anchor entry of its own, so its node_id can only come from the neighbour entry under
  // x.
  EXPECT_EQ(map.anchors[1].node_id, 2u);
  EXPECT_EQ(map.anchors[1].area_uid, "g") << "a partner outside the list takes its area from the database";
  EXPECT_TRUE(map.anchors[1].position.battery);
  EXPECT_EQ(map.links.size(), 1u);
}

TEST(network_map_test, documents_of_another_shape_are_refused_with_the_place) {
  // Each case pairs a malformed document with text the error must contain: the offending field
  // and, for nested fields, its index path. The cases are a top-level array, anchors as an object,
  // a missing area_uid, a negative node_id, missing neighbors, an LQI of 300, and a ts that is not
  // a time.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"([])", "\"anchors\""},
      {R"({"anchors":{}})", "\"anchors\""},
      {R"({"anchors":[{"mac":"m","node_id":1,"uid":"x","neighbors":[]}]})", "anchors[0]: \"area_uid\""},
      {R"({"anchors":[{"area_uid":"f","mac":"m","node_id":-1,"uid":"x","neighbors":[]}]})", "\"node_id\""},
      {R"({"anchors":[{"area_uid":"f","mac":"m","node_id":1,"uid":"x"}]})", "\"neighbors\""},
      {R"({"anchors":[{"area_uid":"f","mac":"m","node_id":1,"uid":"x","neighbors":[
          {"lqi":300,"mac":"m","node_id":2,"ts":null,"uid":"y"}]}]})",
       "neighbors[0]: \"lqi\""},
      {R"({"anchors":[{"area_uid":"f","mac":"m","node_id":1,"uid":"x","neighbors":[
          {"lqi":3,"mac":"m","node_id":2,"ts":"yesterday","uid":"y"}]}]})",
       "\"ts\""},
  };
  // build_network_map must throw std::runtime_error. Reaching ADD_FAILURE means the document was
  // accepted.
  for (const auto& [text, place] : cases) {
    try {
      build_network_map("p", json(text), {});
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(place)) << text;
    }
  }
}

// Builds anchors in one area with uids "<area>-<index>" and the given plan positions, where 25000
// is 25 m as the hall test counts it. The map has no links, and positioned keeps its default.
network_map grid_map(const std::vector<std::pair<std::int64_t, std::int64_t>>& _positions, const std::string& _area) {
  network_map map;
  for (std::size_t i = 0; i < _positions.size(); ++i) {
    map_anchor anchor;
    anchor.uid = _area + "-" + std::to_string(i);
    anchor.area_uid = _area;
    anchor.position.x = _positions[i].first;
    anchor.position.y = _positions[i].second;
    map.anchors.push_back(anchor);
  }
  return map;
}

// Brute-force smallest distance over all pairs of the given layout indices. The 1e18 start means
// fewer than two members pass any minimum.
double closest(const map_layout& _layout, const std::vector<std::size_t>& _members) {
  double result = 1e18;
  for (std::size_t a = 0; a < _members.size(); ++a)
    for (std::size_t b = a + 1; b < _members.size(); ++b)
      result = std::min(result, std::hypot(_layout.anchors[_members[a]].x - _layout.anchors[_members[b]].x,
                                           _layout.anchors[_members[a]].y - _layout.anchors[_members[b]].y));
  return result;
}

TEST(layout_test, close_and_coincident_anchors_are_drawn_apart_within_their_area_only) {
  // A 25 m hall with a cluster 10 cm apart, and eight anchors all at 0,0.
  std::vector<std::pair<std::int64_t, std::int64_t>> hall{{0, 0}, {25000, 0}, {0, 12000}, {25000, 12000}};
  for (int i = 0; i < 5; ++i)
    hall.push_back({12000 + 100 * i, 6000});
  const std::vector<std::pair<std::int64_t, std::int64_t>> unplaced(8, {0, 0});
  for (const auto& positions : {hall, unplaced}) {
    auto map = grid_map(positions, "floor1");
    auto upstairs = grid_map(positions, "floor2");
    // Appending the same positions as floor2 puts floor2's anchor i at index i + positions.size(),
    // which the loops below rely on.
    map.anchors.insert(map.anchors.end(), upstairs.anchors.begin(), upstairs.anchors.end());
    // With 34 as the spacing argument, anchors in one area must end up at least 33.9 apart, which
    // allows for rounding below 34.
    const auto layout = lay_out(map, 34);
    std::vector<std::size_t> floor1, floor2;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      floor1.push_back(i);
      floor2.push_back(i + positions.size());
    }
    EXPECT_GE(closest(layout, floor1), 33.9);
    EXPECT_GE(closest(layout, floor2), 33.9);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      // Floors overlay each other, anchor above anchor.
      EXPECT_NEAR(layout.anchors[i].x, layout.anchors[i + positions.size()].x, 1e-6);
      EXPECT_NEAR(layout.anchors[i].y, layout.anchors[i + positions.size()].y, 1e-6);
    }
    // Spreading anchors apart must not push any of them outside the layout's width and height.
    for (const auto& p : layout.anchors) {
      EXPECT_GE(p.x, 0);
      EXPECT_GE(p.y, 0);
      EXPECT_LE(p.x, layout.width);
      EXPECT_LE(p.y, layout.height);
    }
  }
}

TEST(layout_test, a_plan_keeps_its_orientation_with_y_upwards) {
  // Anchor 0 is at the origin, anchor 1 is east of it and anchor 2 north of it. North ends up with
  // a smaller drawn y, because the drawing's y grows downwards.
  const auto layout = lay_out(grid_map({{0, 0}, {20000, 0}, {0, 10000}}, "f"), 34);
  EXPECT_LT(layout.anchors[0].x, layout.anchors[1].x);
  EXPECT_NEAR(layout.anchors[0].y, layout.anchors[1].y, 1e-6);
  EXPECT_GT(layout.anchors[0].y, layout.anchors[2].y);
}

TEST(layout_test, a_large_site_is_drawn_larger_instead_of_pushed_apart) {
  // 40 x 40 anchors 7 m apart: fitted into 1000 pixels they would be 18
  // pixels apart, and pushing them apart would bend the rows.
  std::vector<std::pair<std::int64_t, std::int64_t>> grid;
  for (int row = 0; row < 40; ++row)
    for (int column = 0; column < 40; ++column)
      grid.push_back({column * 7000, row * 7000});
  // The grid spans 273000 each way. Each 7000 step must come out as exactly 34, so the scale
  // follows the spacing instead of a fixed width.
  const auto layout = lay_out(grid_map(grid, "hall"), 34);
  for (int row = 0; row < 40; ++row)
    for (int column = 0; column + 1 < 40; ++column) {
      // row * 40 + column is the push order of the grid loop above.
      const auto& p = layout.anchors[row * 40 + column];
      const auto& q = layout.anchors[row * 40 + column + 1];
      ASSERT_NEAR(q.x - p.x, 34, 0.01) << row << "," << column;
      ASSERT_NEAR(q.y, p.y, 0.01) << row << "," << column;
    }
}

TEST(map_page_test, the_data_has_each_anchor_once_and_each_link_by_index_with_its_age) {
  auto map = build_network_map("north", fixture(), {{"a-100", {1000, 2000, 2700, false, "floor1"}}});
  ASSERT_GE(map.links.size(), 2u);
  // One link with a time and one without, to check both a number and a null age.
  map.links[0].time_ms = 1'709'632'800'000;
  map.links[1].time_ms = boost::none;
  project_health health;
  health.project = "north";
  // A single silent-anchor finding, so the health part of the data has something to carry.
  health.silent_anchors.push_back({"north-106", 3, 9, std::size_t{0}});
  // min_lqi is 95, and now is 12500 ms after link 0's time. The age is given in whole seconds, so
  // 12500 ms shows as 12.
  const auto data = page_data(map, page_health{health, default_health_thresholds()}, {95, 1'709'632'812'500});

  EXPECT_EQ(data["project"].asString(), "north");
  EXPECT_EQ(data["min_lqi"].asInt(), 95);
  ASSERT_EQ(data["anchors"].size(), map.anchors.size());
  for (Json::ArrayIndex i = 0; i < data["anchors"].size(); ++i) {
    const auto& anchor = data["anchors"][i];
    EXPECT_EQ(anchor["uid"].asString(), map.anchors[i].uid);
    // The anchor's area is an index into data["areas"], so each area name is stored once.
    EXPECT_EQ(data["areas"][anchor["area"].asUInt()].asString(), map.anchors[i].area_uid);
    EXPECT_EQ(anchor["position"].isNull(), !map.anchors[i].positioned) << anchor["uid"].asString();
  }
  const auto& a_100 = data["anchors"][0];
  ASSERT_EQ(a_100["uid"].asString(), "a-100");
  EXPECT_EQ(a_100["position"], json("[1000, 2000, 2700]"));

  ASSERT_EQ(data["links"].size(), map.links.size());
  for (Json::ArrayIndex i = 0; i < data["links"].size(); ++i) {
    const auto& link = data["links"][i];
    // Links refer to anchors by their index in data["anchors"], the same order as map.anchors.
    // Element 2 is the LQI, and element 3 is the age.
    EXPECT_EQ(link[0].asUInt(), map.links[i].anchor_1);
    EXPECT_EQ(link[1].asUInt(), map.links[i].anchor_2);
    EXPECT_EQ(link[2].isNull(), !map.links[i].lqi);
  }
  EXPECT_EQ(data["links"][0][3].asInt(), 12) << "seconds old when the data was made";
  EXPECT_TRUE(data["links"][1][3].isNull());
  EXPECT_EQ(data["health"]["projects"][0]["findings"]["silent_anchors"][0]["anchor"].asString(), "north-106");
  // The default weak_lqi threshold of 90 matches the lower edge of the "fair" band in
  // bands_cover_every_lqi_in_order.
  EXPECT_EQ(data["health"]["thresholds"]["weak_lqi"].asInt(), 90);

  EXPECT_TRUE(page_data(map, boost::none, {})["health"].isNull()) << "no source of histories";
  EXPECT_TRUE(page_data(map, boost::none, {})["links"][0][3].isNull()) << "no time to tell ages against";
}

TEST(map_page_test, histories_for_the_page_are_times_and_lqis_of_the_partners_with_entries) {
  const auto data = history_data("a", json(R"({"neighbors":[
      {"uid":"b","history":[{"lqi":100,"ts":"2024-03-05T10:00:00.000Z"},{"lqi":null,"ts":"2024-03-05T10:00:01.500Z"}]},
      {"uid":"c","history":[]}]})"));
  // c, with an empty history, is left out. Each entry becomes [epoch ms, lqi], and a null LQI is
  // kept as null.
  EXPECT_EQ(data, json(R"({"anchor":"a","partners":{"b":[[1709632800000,100],[1709632801500,null]]}})"));

  // Refusals: no neighbors array, an entry without ts, an LQI of 300 and a ts that is not a time.
  // Each error names the path down to the entry.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"anchors":[]})", "\"neighbors\""},
      {R"({"neighbors":[{"uid":"b","history":[{"lqi":100}]}]})", "neighbors[0].history[0]"},
      {R"({"neighbors":[{"uid":"b","history":[{"lqi":300,"ts":"2024-03-05T10:00:00.000Z"}]}]})",
       "neighbors[0].history[0]"},
      {R"({"neighbors":[{"uid":"b","history":[{"lqi":1,"ts":"yesterday"}]}]})", "neighbors[0].history[0].ts"}};
  for (const auto& [text, place] : refused) {
    try {
      history_data("a", json(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(place)) << text;
    }
  }
}

TEST(map_page_test, bands_cover_every_lqi_in_order) {
  // Boundary pairs on each side of 90, 120 and 150, plus both ends 0 and 255, so the bands leave
  // no gap and do not overlap.
  const std::vector<std::pair<int, std::string>> cases{{0, "weak"},   {89, "weak"},  {90, "fair"},    {119, "fair"},
                                                       {120, "good"}, {149, "good"}, {150, "strong"}, {255, "strong"}};
  for (const auto& [lqi, name] : cases)
    EXPECT_EQ(band_of(lqi).name, name) << lqi;
}

TEST(map_page_test, names_from_the_answer_are_escaped_and_file_names_stay_in_the_folder) {
  // The project name, area, mac and uid all carry markup, so each route by which a name reaches
  // the page gets tested.
  const auto map = build_network_map(
      "<b>p</b>", json(R"({"anchors":[{"area_uid":"f\"><script>alert(1)</script>","mac":"<i>m</i>","node_id":1,
        "uid":"x&y","neighbors":[]}]})"),
      {});
  const auto page = render_page(map, boost::none, {});
  // Names travel as JSON inside the page, "<" escaped so that none can end
  // its script element; the page's script shows them as text.
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page, Not(HasSubstr("<i>m</i>")));
  // & is not escaped inside the JSON, so "x&y" appears verbatim.
  EXPECT_THAT(page, HasSubstr(R"("uid":"x&y")"));
  // The project name also appears as HTML text, where it is entity-escaped.
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;p&lt;/b&gt;"));
  EXPECT_THAT(page, Not(::testing::ContainsRegex("(src|href)=|url\\(|@import"))) << "the page must load nothing";

  EXPECT_EQ(page_file_name("north"), "north.html");
  // "../etc/passwd" becomes "___etc_passwd": the two dots and both slashes each turn into '_', so
  // the name cannot climb out of the output folder.
  EXPECT_EQ(page_file_name("../etc/passwd"), "___etc_passwd.html");
  // An empty name becomes "_", so the file is never just ".html".
  EXPECT_EQ(page_file_name(""), "_.html");
}

TEST(link_table_test, one_row_per_pair_with_age_and_battery_side) {
  // a-100 and a-104 are both on battery. That gives "both" for their pair, "anchor" for a-100's
  // other pairs and an empty column for a-102/a-103.
  const auto map = build_network_map("north", fixture(), {{"a-100", {0, 0, 0, true, ""}}, {"a-104", {0, 0, 0, true, ""}}});
  const auto now = *parse_time("2024-03-05T10:02:05.000Z");
  const auto table = link_table(map, now);
  EXPECT_THAT(table, HasSubstr("anchor"));
  // The age is now minus the link time, shown as minutes and two-digit seconds: 2m05s is 125 s.
  EXPECT_THAT(table, ::testing::ContainsRegex("a-100 +a-101 +182 +2m05s +anchor\n"));
  EXPECT_THAT(table, ::testing::ContainsRegex("a-100 +a-103 +- +2m03s +anchor\n"));
  EXPECT_THAT(table, ::testing::ContainsRegex("a-100 +a-104 +150 +2m00s +both\n"));
  EXPECT_THAT(table, ::testing::ContainsRegex("a-102 +a-103 +40 +2m01s +\n"));
  // Eight lines: the fixture's seven pairs, as in the first test, plus one more line.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 8);
}

TEST(time_text_test, the_rest_api_time_text_and_nothing_else) {
  // The millisecond fraction is kept: 1.250 s gives 1250.
  EXPECT_EQ(parse_time("1970-01-01T00:00:01.250Z"), boost::make_optional<std::int64_t>(1250));
  EXPECT_EQ(parse_time("2024-03-05T10:00:00.000Z"), boost::make_optional<std::int64_t>(1709632800000));
  // A time without the trailing Z, or a date alone, is refused rather than guessed.
  EXPECT_EQ(parse_time("2024-03-05T10:00:00.000"), boost::none);
  EXPECT_EQ(parse_time("2024-03-05"), boost::none);
}

}  // namespace
}  // namespace kavo::svel::map
