// Pages rendered by headless Chromium, as a person's browser would run them:
// the page's own script counts what it drew and what the slider hides into a
// hidden element, and the DOM is read back after the script ran.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "map_page.h"
#include "neighbors_source.h"
#include "network_map.h"
#include "support/child_process.h"
#include "temp_directory.h"

namespace kavo::svel::map {
namespace {

using libs::core::testing::temp_directory;
using libs::core::testing::write_file;
using test_doubles::child_process;

// Path of the browser binary. render checks that it is executable before each run.
const char* const chromium = "/usr/bin/chromium";

struct svg_element {
  std::map<std::string, std::string> attributes;
  // An attribute the tag lacks reads as an empty string, just as an empty one does. The dash and
  // hidden checks depend on that.
  std::string attribute(const std::string& _name) const {
    const auto found = attributes.find(_name);
    return found == attributes.end() ? "" : found->second;
  }
};

// Reads the serialised DOM with regexes, not a parser. Each start tag with at least one whitespace
// character after the name gives one element, so a bare "<circle>" is skipped. Only lowercase,
// hyphenated names with double-quoted values are kept, with entities left as written. A repeated
// attribute keeps its last value.
std::vector<svg_element> elements(const std::string& _dom, const std::string& _tag) {
  std::vector<svg_element> result;
  const std::regex tag("<" + _tag + "\\s([^>]*)>");
  const std::regex attribute("([a-z-]+)=\"([^\"]*)\"");
  for (std::sregex_iterator i(_dom.begin(), _dom.end(), tag), end; i != end; ++i) {
    svg_element element;
    const std::string text = (*i)[1];
    // The outer loop's default-constructed iterator also ends this inner scan, because an empty
    // sregex_iterator is the end of any sequence.
    for (std::sregex_iterator a(text.begin(), text.end(), attribute); a != end; ++a)
      element.attributes[(*a)[1]] = (*a)[2];
    result.push_back(element);
  }
  return result;
}

// One browser run: the dumped DOM, the counts the script wrote, and the circles and paths parsed
// from that DOM.
struct rendered {
  std::string dom;
  Json::Value check;                        // what the page's script counted
  std::vector<svg_element> circles, lines;  // lines: the links, drawn as paths
};

// Runs the page in headless Chromium and returns its DOM after the scripts ran.
rendered render(const network_map& _map, const page_options& _options, const std::string& _fragment = "") {
  rendered result;
  // Without the browser the test fails and an empty DOM comes back. Each test asserts that the DOM
  // is not empty so that it stops there.
  if (access(chromium, X_OK) != 0) {
    ADD_FAILURE() << chromium << " is missing: scripts/install-deps installs the chromium package";
    return result;
  }
  // Each render gets its own directory for the page, the browser profile and the dumped DOM, so no
  // two renders share state.
  temp_directory directory("svel-map-render");
  write_file(directory.file("map.html"), render_page(_map, _options));
  // Networking, updates and sync are turned off, so the run depends only on the local file.
  // --dump-dom writes the DOM after the scripts ran, and the child's output goes to dom.html. The
  // fragment is appended to the file URL, which is how the slider cases pass "#min-lqi=...".
  child_process browser(chromium,
                        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--user-data-dir=" + directory.file("profile"), "--dump-dom",
                         "file://" + directory.file("map.html") + _fragment},
                        directory.file("dom.html"));
  const auto status = browser.wait_exit(std::chrono::seconds(120));
  // The DOM is read whatever the exit status, so a failed run still prints what the browser
  // produced.
  result.dom = libs::core::testing::read_file(directory.file("dom.html"));
  EXPECT_EQ(status, 0) << result.dom;
  std::smatch found;
  // Group 1 holds the pre's other attributes and group 2 its JSON text. The text stops at the
  // first "<", so the counts must contain none.
  if (!std::regex_search(result.dom, found, std::regex("<pre id=\"map-check\"([^>]*)>([^<]*)</pre>"))) {
    ADD_FAILURE() << "no counts written by the page's script:\n" << result.dom;
    return result;
  }
  // An error after the counts were written still shows in this attribute.
  EXPECT_THAT(std::string(found[1]), ::testing::HasSubstr("data-errors=\"0\"")) << "script errors in the page";
  std::string errors;
  const std::string text = found[2];
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // When parsing fails, the failure shows the raw text; check then holds whatever the reader left
  // in it.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &result.check, &errors)) << text;
  // A missing errors key reads as null, which also fails against an empty array.
  EXPECT_EQ(result.check["errors"], Json::Value(Json::arrayValue)) << "script errors in the page";
  // The legend's circles are included here; the links are the page's paths.
  result.circles = elements(result.dom, "circle");
  result.lines = elements(result.dom, "path");
  return result;
}

// Only an inline style containing exactly "display: none" counts as hidden. Any other spacing or
// way of hiding reads as visible.
bool hidden(const svg_element& _line) {
  return _line.attribute("style").find("display: none") != std::string::npos;
}

// Positions for six of the fixture's anchors. a-104 and a-105 share x and y with a-100 and a-101
// but sit 4000 higher. Only a-101 has the fourth field set.
network_map fixture_map() {
  const auto answer = file_neighbors_source_impl(SVEL_MAP_FIXTURES "/north_neighbors.json").read_neighbors("north");
  return build_network_map("north", answer,
                           {{"a-100", {0, 0, 2700, false}},
                            {"a-101", {6000, 0, 2700, true}},
                            {"a-102", {6100, 50, 2700, false}},  // 10 cm from a-101
                            {"a-103", {3000, 8000, 2700, false}},
                            {"a-104", {0, 0, 6700, false}},
                            {"a-105", {6000, 0, 6700, false}}});
}

// The script's counts must match the map. Each anchor uid must appear on a circle whose class
// contains "anchor", plus the two legend circles. Each fixture pair must be drawn once with its
// LQI text, band colour and dash, and none may be hidden at the default threshold of 0.
TEST(map_render_test, one_circle_per_anchor_and_one_line_per_pair_in_its_band_colour) {
  const auto map = fixture_map();
  const auto page = render(map, {});
  ASSERT_FALSE(page.dom.empty());
  EXPECT_EQ(page.check["anchors"].asUInt(), map.anchors.size());
  EXPECT_EQ(page.check["links"].asUInt(), map.links.size());

  std::set<std::string> drawn;
  for (const auto& circle : page.circles)
    if (circle.attribute("class").find("anchor") != std::string::npos)
      drawn.insert(circle.attribute("data-uid"));
  EXPECT_EQ(drawn, (std::set<std::string>{"a-100", "a-101", "a-102", "a-103", "a-104", "a-105"}));
  EXPECT_EQ(page.circles.size() - 2, map.anchors.size()) << "two circles are the legend's";

  // pair -> (LQI text, colour, dashed)
  const std::map<std::string, std::tuple<std::string, std::string, bool>> expected{
      {"a-100 a-101", {"182", "#1b7837", false}}, {"a-100 a-102", {"131", "#7cb342", false}},
      {"a-100 a-103", {"", no_lqi_colour, true}}, {"a-100 a-104", {"150", "#1b7837", false}},
      {"a-101 a-102", {"95", "#f39c12", false}},  {"a-102 a-103", {"40", "#d73027", false}},
      {"a-104 a-105", {"119", "#f39c12", false}}};
  std::map<std::string, std::tuple<std::string, std::string, bool>> lines;
  for (const auto& line : page.lines) {
    // Pairs are keyed in the order data-a then data-b, so a pair drawn with its ends swapped makes
    // a key the table lacks.
    const auto key = line.attribute("data-a") + " " + line.attribute("data-b");
    EXPECT_EQ(lines.count(key), 0u) << "a second line for " << key;
    lines[key] = {line.attribute("data-lqi"), line.attribute("stroke"), !line.attribute("stroke-dasharray").empty()};
    EXPECT_FALSE(hidden(line)) << key << " hidden at threshold 0";
  }
  // In the table, 150 and 182 share one colour, 131 has another, 95 and 119 share a third, and 40
  // has a fourth. The unmeasured a-100 a-103 has an empty data-lqi, no_lqi_colour and a dash.
  EXPECT_EQ(lines, expected);
}

// The fragment wins over the start value whenever it is present, even when it is 0. Start 0 with
// #min-lqi=120 gives 120, start 150 alone gives 150, and start 150 with #min-lqi=0 gives 0.
TEST(map_render_test, the_slider_hides_the_links_below_it_from_the_fragment_or_the_start_value) {
  const auto map = fixture_map();
  struct slider_case {
    int start;
    std::string fragment;
    int threshold;
  };
  for (const auto& [start, fragment, threshold] :
       std::vector<slider_case>{{0, "#min-lqi=120", 120}, {150, "", 150}, {150, "#min-lqi=0", 0}}) {
    SCOPED_TRACE("start " + std::to_string(start) + " fragment " + fragment);
    // The first option is the slider's start value; the second is left unset.
    const auto page = render(map, {start, boost::none}, fragment);
    ASSERT_FALSE(page.dom.empty());
    EXPECT_EQ(page.check["min_lqi"].asInt(), threshold);
    std::size_t visible = 0;
    for (const auto& line : page.lines) {
      const auto lqi = line.attribute("data-lqi");
      // The comparison is strict: at 120 the 119 link is hidden and a link of exactly 120 would
      // stay shown. A link without LQI is hidden at any threshold above 0.
      const bool below = lqi.empty() ? threshold > 0 : std::stoi(lqi) < threshold;
      EXPECT_EQ(hidden(line), below) << line.attribute("data-a") << " " << line.attribute("data-b");
      visible += hidden(line) ? 0 : 1;
    }
    EXPECT_EQ(page.check["visible_links"].asUInt(), visible);
    // The slider's label must hold the threshold as its whole text.
    EXPECT_THAT(page.dom, ::testing::HasSubstr("id=\"min-lqi-value\">" + std::to_string(threshold) + "<"));
  }
}

// A project with no anchors must draw nothing without script errors. The fixture's anchors, all at
// 0,0,0 or with no positions at all, must still give six anchors and seven links. Anchors of one
// area must then be drawn at least 30 apart in cx and cy.
TEST(map_render_test, an_empty_project_and_anchors_without_positions_render_without_error) {
  Json::Value no_anchors;
  no_anchors["anchors"] = Json::Value(Json::arrayValue);
  const auto empty = render(build_network_map("empty", no_anchors, {}), {});
  ASSERT_FALSE(empty.dom.empty());
  EXPECT_EQ(empty.check["anchors"].asUInt(), 0u);
  EXPECT_EQ(empty.check["links"].asUInt(), 0u);

  // Every anchor at 0,0,0, as a context without positions gives them.
  const auto answer = file_neighbors_source_impl(SVEL_MAP_FIXTURES "/north_neighbors.json").read_neighbors("north");
  // Every uid maps to a value-initialised position.
  anchor_positions origin;
  for (const char* uid : {"a-100", "a-101", "a-102", "a-103", "a-104", "a-105"})
    origin[uid] = {};
  // The first map gives every anchor a position at the origin; the second gives none.
  for (const auto& positions : {origin, anchor_positions{}}) {
    const auto map = build_network_map("north", answer, positions);
    const auto page = render(map, {});
    ASSERT_FALSE(page.dom.empty());
    EXPECT_EQ(page.check["anchors"].asUInt(), 6u);
    EXPECT_EQ(page.check["links"].asUInt(), 7u);
    // Circle centres grouped by the anchor's area, so the distance check only compares anchors of
    // one area.
    std::map<std::string, std::vector<std::pair<double, double>>> by_area;
    std::map<std::string, std::string> area_of;
    for (const auto& anchor : map.anchors)
      area_of[anchor.uid] = anchor.area_uid;
    // The legend's circles carry no data-uid and are skipped.
    for (const auto& circle : page.circles)
      if (!circle.attribute("data-uid").empty())
        by_area[area_of[circle.attribute("data-uid")]].push_back(
            {std::stod(circle.attribute("cx")), std::stod(circle.attribute("cy"))});
    for (const auto& [area, points] : by_area)
      for (std::size_t a = 0; a < points.size(); ++a)
        for (std::size_t b = a + 1; b < points.size(); ++b)
          EXPECT_GE(std::hypot(points[a].first - points[b].first, points[a].second - points[b].second), 30)
              << "anchors of " << area << " drawn on top of each other";
  }
}

}  // namespace
}  // namespace kavo::svel::map
