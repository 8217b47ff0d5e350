// The health report: which anchors and pairs it names, at and around its
// thresholds, and the text and JSON it prints them as.
#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <boost/optional/optional_io.hpp>

#include "health.h"
#include "health_report.h"
#include "map_page.h"

namespace kavo::svel::map {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using entries = std::vector<boost::optional<int>>;

// An empty optional is a request that went unanswered; it differs from an answer of LQI 0, which
// the isolated cases below use as a real, if useless, figure.
const boost::optional<int> unanswered;

// A history of _count equal entries: repeated(3, unanswered) is three requests without an answer,
// and repeated(4, 89) four answers of 89.
entries repeated(std::size_t _count, boost::optional<int> _lqi) {
  return entries(_count, _lqi);
}

// svel's adjusted LQI does not matter to most cases: a good one unless given.
measured_pair pair(const std::string& _a, const std::string& _b, entries _history, boost::optional<int> _lqi = 150) {
  // The braced list is evaluated left to right, so empty() is read before _history is moved. A
  // pair with no entry never carries an adjusted LQI, whatever _lqi was given. The fields go in
  // the order anchor_1, anchor_2, lqi, history.
  return {_a, _b, _history.empty() ? boost::none : _lqi, std::move(_history)};
}

// Every test project is named "p". The default coverage, every_pair, is the only one under which
// these tests expect never_measured_pairs to be filled; with measured_pairs_only it stays none.
project_measurements project(std::vector<std::string> _anchors, std::vector<measured_pair> _pairs,
                             pair_coverage _coverage = pair_coverage::every_pair) {
  return {"p", std::move(_anchors), std::move(_pairs), _coverage};
}

// Given as {weak_lqi, fall_lqi}: weak below 90, falling by 20 or more. These equal
// default_health_thresholds, as the first test checks.
const health_thresholds thresholds{90, 20};

// Keeps judge_health's order, so that expectations compare whole sequences rather than sets.
template <typename Finding>
std::vector<std::string> anchors_of(const std::vector<Finding>& _findings) {
  std::vector<std::string> result;
  for (const auto& finding : _findings)
    result.push_back(finding.anchor);
  return result;
}

// anchor_pair findings hold the two names themselves, while the other kinds wrap them in a member
// named pair. The if constexpr instantiates only the access that fits Finding.
template <typename Finding>
std::vector<std::string> pairs_of(const std::vector<Finding>& _findings) {
  std::vector<std::string> result;
  for (const auto& finding : _findings) {
    if constexpr (std::is_same_v<Finding, anchor_pair>)
      result.push_back(finding.anchor_1 + "-" + finding.anchor_2);
    else
      result.push_back(finding.pair.anchor_1 + "-" + finding.pair.anchor_2);
  }
  return result;
}

// band_named throws std::out_of_range for a name it does not know. The weak threshold starts where
// the map's "fair" band starts.
TEST(health_test, defaults_are_the_maps_fair_band_and_a_fall_of_twenty) {
  EXPECT_EQ(default_health_thresholds().weak_lqi, band_named("fair").from);
  EXPECT_EQ(default_health_thresholds().weak_lqi, 90);
  EXPECT_EQ(default_health_thresholds().fall_lqi, 20);
  EXPECT_THROW(band_named("excellent"), std::out_of_range);
}

TEST(health_test, silent_anchors_are_those_with_requests_and_no_answer_at_all) {
  struct silent_case {
    const char* name;
    project_measurements measurements;
    std::vector<std::string> silent;
  };
  // An anchor is silent when it has requests and not one answer on any of its pairs. In the third
  // case, c-a's single answer saves a even though a-b never answered, so b alone is silent. A pair
  // with no entry, or no pair at all, leaves an anchor unjudged.
  const std::vector<silent_case> cases{
      {"every request of every pair unanswered",
       project({"a", "b", "c"}, {pair("a", "b", repeated(3, unanswered)), pair("a", "c", repeated(2, unanswered)),
                                 pair("b", "c", repeated(4, 150))}),
       {"a"}},
      {"one answer among many is not silent",
       project({"a", "b"}, {pair("a", "b", {unanswered, unanswered, 40, unanswered})}),
       {}},
      {"a has one pair answered: only b is silent",
       project({"a", "b", "c"}, {pair("a", "b", repeated(3, unanswered)), pair("c", "a", repeated(1, 120))}),
       {"b"}},
      {"no entry yet is not judged", project({"a", "b"}, {pair("a", "b", {})}), {}},
      {"no pair at all is not judged", project({"a"}, {}), {}},
      {"a partner of another project is judged there",
       project({"a"}, {pair("a", "x", repeated(2, unanswered)), pair("a", "b", repeated(2, 100))}),
       {}},
  };
  // The case name is streamed into the failure message to tell the cases apart.
  for (const auto& [name, measurements, silent] : cases)
    EXPECT_EQ(anchors_of(judge_health(measurements, thresholds).silent_anchors), silent) << name;
}

TEST(health_test, a_silent_anchor_carries_its_figures_and_its_pairs_are_not_listed_again) {
  const auto measurements =
      project({"a", "b", "c", "d"}, {pair("a", "b", repeated(3, unanswered)), pair("c", "a", repeated(2, unanswered)),
                                     pair("a", "d", {}), pair("b", "c", repeated(3, 150)), pair("b", "d", {})});
  // a has a-b (3 requests) and c-a (2), both unanswered: 2 measured pairs and 5 requests. a-d has
  // no entry, so it counts as a's one never-measured pair. Its unanswered pairs are not listed
  // again as weak links. The two findings are silent a and never-measured b-d.
  const auto health = judge_health(measurements, thresholds);
  ASSERT_EQ(health.silent_anchors.size(), 1u);
  const auto& silent = health.silent_anchors[0];
  EXPECT_EQ(silent.anchor, "a");
  EXPECT_EQ(silent.measured_pairs, 2u);
  EXPECT_EQ(silent.requests, 5u);
  EXPECT_EQ(silent.never_measured_pairs, boost::make_optional<std::size_t>(1));
  EXPECT_TRUE(health.weak_links.empty()) << "a-b and a-c went unanswered because of a";
  EXPECT_THAT(pairs_of(*health.never_measured_pairs), ElementsAre("b-d")) << "a-d waits for a";
  EXPECT_TRUE(health.isolated_anchors.empty());
  EXPECT_EQ(health.finding_count(), 2u);

  // Without every pair known, the number of a's never-measured pairs is unknown: none rather than
  // 0.
  auto unknown = measurements;
  unknown.coverage = pair_coverage::measured_pairs_only;
  EXPECT_EQ(judge_health(unknown, thresholds).silent_anchors[0].never_measured_pairs, boost::none);
}

TEST(health_test, isolated_anchors_have_no_pair_at_the_weak_threshold_or_above) {
  struct isolated_case {
    int best_lqi;
    int weak_lqi;
    bool isolated;
  };
  // An anchor is isolated only when its best adjusted LQI is strictly below weak_lqi. So 90
  // against 90 is not isolated, and a threshold of 0 isolates nothing. b, c and d hold each other
  // at 200, so a is the only candidate.
  const std::vector<isolated_case> cases{
      {89, 90, true},  {90, 90, false},   {91, 90, false}, {1, 90, true},
      {99, 100, true}, {100, 100, false}, {0, 0, false},
  };
  for (const auto& [best_lqi, weak_lqi, isolated] : cases) {
    SCOPED_TRACE("best " + std::to_string(best_lqi) + ", weak below " + std::to_string(weak_lqi));
    // a's best pair is a-c; its other pair is weaker still or unanswered.
    const auto health = judge_health(
        project({"a", "b", "c", "d"}, {pair("a", "b", repeated(3, 0), 0), pair("a", "c", {90}, best_lqi),
                                       pair("a", "d", repeated(2, unanswered), boost::none), pair("b", "c", {200}, 200),
                                       pair("b", "d", {200}, 200), pair("c", "d", {200}, 200)}),
        {weak_lqi, 20});
    if (!isolated) {
      EXPECT_TRUE(health.isolated_anchors.empty());
      continue;
    }
    ASSERT_EQ(health.isolated_anchors.size(), 1u);
    const auto& anchor = health.isolated_anchors[0];
    EXPECT_EQ(anchor.anchor, "a");
    // All three of a's pairs have entries, so all three count as measured, the unanswered a-d
    // included. best names the partner with the highest adjusted LQI.
    EXPECT_EQ(anchor.measured_pairs, 3u);
    ASSERT_TRUE(anchor.best);
    EXPECT_EQ(anchor.best->neighbor, "c");
    EXPECT_EQ(anchor.best->lqi, best_lqi);
  }
  // A pair without entries gives nothing to judge.
  EXPECT_TRUE(judge_health(project({"a", "b"}, {pair("a", "b", {})}), thresholds).isolated_anchors.empty())
      << "nothing measured yet";
}

TEST(health_test, weak_links_are_below_the_threshold_or_never_answered) {
  struct weak_case {
    measured_pair pair;
    bool weak;
  };
  // The adjusted LQI decides, not the history: the third case opens with an answer of 200 yet is
  // weak at 40. A pair whose requests were never answered (LQI none) is weak. A pair never
  // requested is not weak.
  const std::vector<weak_case> cases{
      {pair("a", "b", repeated(4, 89), 89), true},
      {pair("a", "b", repeated(4, 90), 90), false},
      {pair("a", "b", {200, unanswered, unanswered, unanswered}, 40), true},
      {pair("a", "b", repeated(2, unanswered), boost::none), true},
      {pair("a", "b", {}), false},
  };
  for (const auto& [measured, weak] : cases) {
    // c keeps both anchors answered, so that neither is silent.
    const auto health = judge_health(
        project({"a", "b", "c"}, {measured, pair("a", "c", repeated(2, 200), 200), pair("b", "c", {200}, 200)}),
        thresholds);
    SCOPED_TRACE(::testing::PrintToString(measured.lqi) + " of " + std::to_string(measured.history.size()));
    EXPECT_EQ(pairs_of(health.weak_links), weak ? std::vector<std::string>{"a-b"} : std::vector<std::string>{});
  }
  // The reported lqi is the adjusted 51 that was passed in. answered counts the entries that hold
  // a value (200 and 10), which is 2. requests counts every entry, which is 5.
  const auto health =
      judge_health(project({"a", "b", "c"}, {pair("b", "a", {200, unanswered, 10, unanswered, unanswered}, 51),
                                             pair("a", "c", {200}, 200), pair("b", "c", {200}, 200)}),
                   thresholds);
  ASSERT_EQ(health.weak_links.size(), 1u);
  EXPECT_EQ(health.weak_links[0].lqi, boost::make_optional(51));
  EXPECT_EQ(health.weak_links[0].answered, 2u);
  EXPECT_EQ(health.weak_links[0].requests, 5u);
}

TEST(health_test, falling_links_compare_the_newest_third_of_the_answers_with_the_oldest) {
  struct falling_case {
    entries history;
    int fall_lqi;
    boost::optional<std::pair<double, double>> averages;  // oldest, newest; none: not falling
  };
  using averages = std::pair<double, double>;
  // A link is judged only with at least nine answers; unanswered entries are skipped. third is
  // answered / 3. The mean of the oldest third is compared with the mean of the newest third, and
  // the middle is ignored. For twelve answers, third is 4: 120 against 100 is a fall of 20, which
  // counts. With 119 among the oldest four, the mean becomes 119.75 and the fall 19.75, which does
  // not count. For ten answers, third is 3: (100 + 100 + 99) / 3 gives 99.67. The last case has
  // five answers, too few to judge.
  const std::vector<falling_case> cases{
      {{110, 110, 110, 100, 100, 100, 90, 90}, 20, boost::none},  // eight answers are too few
      // Nine: three at each end; a fall of exactly 20.
      {{110, 110, 110, unanswered, 100, 100, 100, 90, 90, 90}, 20, averages{110, 90}},
      {{110, 110, 110, 100, 100, 100, 91, 91, 91}, 20, boost::none},  // 19
      {{90, 90, 90, 100, 100, 100, 110, 110, 110}, 20, boost::none},  // rising
      {{120, 120, 120, 120, 150, 50, 150, 50, 100, 100, 100, 100}, 20, averages{120, 100}},
      {{120, 120, 120, 119, 150, 50, 150, 50, 100, 100, 100, 100}, 20, boost::none},  // 19.75
      {{120, 120, 120, 0, 0, 0, 0, 100, 100, 99}, 20, averages{120, 99.666666666666671}},  // ten: three at each end
      {{140, 130, 120, 200, 200, 200, 110, 110, 100}, 20, averages{130, 106.66666666666667}},
      {{140, 130, 120, 200, 200, 200, 110, 110, 100}, 30, boost::none},
      // One answer against one is the radio's noise, not a trend.
      {{140, 140, 140, unanswered, unanswered, unanswered, unanswered, 100, 100}, 20, boost::none},
  };
  for (const auto& [history, fall_lqi, expected] : cases) {
    SCOPED_TRACE(::testing::PrintToString(history) + " falling by " + std::to_string(fall_lqi));
    // The pair's adjusted LQI, 120, is reported unchanged on the falling link.
    const auto health = judge_health(project({"a", "b"}, {pair("a", "b", history, 120)}), {90, fall_lqi});
    if (!expected) {
      EXPECT_TRUE(health.falling_links.empty());
      continue;
    }
    ASSERT_EQ(health.falling_links.size(), 1u);
    const auto& link = health.falling_links[0];
    EXPECT_EQ(link.pair.anchor_1, "a");
    EXPECT_EQ(link.lqi, boost::make_optional(120));
    EXPECT_DOUBLE_EQ(link.oldest_average, expected->first);
    EXPECT_DOUBLE_EQ(link.newest_average, expected->second);
    std::size_t answered = 0;
    for (const auto& entry : history)
      answered += entry ? 1 : 0;
    EXPECT_EQ(link.answered, answered);
    // Integer division: ten answers give a third of 3, twelve give 4.
    EXPECT_EQ(link.third, answered / 3);
  }
}

TEST(health_test, never_measured_pairs_only_when_the_source_has_every_pair) {
  // b-d has an adjusted LQI but no entry, as the REST API may answer between a clear and the next request.
  const std::vector<measured_pair> pairs{pair("c", "a", {}), pair("a", "b", repeated(3, 150)), pair("b", "c", {}),
                                         measured_pair{"b", "d", 150, {}}};
  const auto health = judge_health(project({"a", "b", "c"}, pairs), thresholds);
  ASSERT_TRUE(health.never_measured_pairs);
  EXPECT_THAT(pairs_of(*health.never_measured_pairs), ElementsAre("a-c", "b-c"));
  EXPECT_TRUE(health.isolated_anchors.empty()) << "c has nothing measured yet";
  EXPECT_EQ(health.finding_count(), 2u);

  // With measured_pairs_only, never-measured pairs are neither listed nor counted, and
  // finding_count drops to 0.
  const auto rest = judge_health(project({"a", "b", "c"}, pairs, pair_coverage::measured_pairs_only), thresholds);
  EXPECT_FALSE(rest.never_measured_pairs);
  EXPECT_EQ(rest.finding_count(), 0u);
}

TEST(health_test, pairs_once_each_in_uid_order_and_counts_of_the_project) {
  const auto health =
      judge_health(project({"c", "a", "b"}, {pair("c", "b", repeated(3, 10), 10), pair("b", "a", repeated(3, 10), 10),
                                             pair("a", "b", repeated(3, 10), 10), pair("a", "a", repeated(3, 10), 10)}),
                   thresholds);
  EXPECT_EQ(health.anchors, 3u);
  EXPECT_EQ(health.pairs, 2u);
  EXPECT_THAT(pairs_of(health.weak_links), ElementsAre("a-b", "b-c"));
  EXPECT_THAT(anchors_of(health.isolated_anchors), ElementsAre("a", "b", "c"));
}

// A project with one finding of each kind, and one without any.
std::vector<project_health> report() {
  // n-4's only answered-for pair is n-1-n-4, which never answered, so n-4 is silent. n-3-n-4 has
  // no entry and counts as n-4's never-measured pair. n-6 has only n-3-n-6 at 70, which makes it
  // isolated, and that pair is also a weak link. n-1-n-3 falls from 150 to 100. n-2-n-5 is never
  // measured. n-5 has no entry, so it is neither silent nor isolated.
  const auto north =
      project({"n-1", "n-2", "n-3", "n-4", "n-5", "n-6"},
              {pair("n-1", "n-2", repeated(6, 150)), pair("n-1", "n-3", {150, 150, 150, 150, 150, 150, 100, 100, 100}, 126),
               pair("n-2", "n-3", repeated(5, 60), 60), pair("n-1", "n-4", repeated(4, unanswered), boost::none),
               pair("n-3", "n-4", {}), pair("n-2", "n-5", {}), pair("n-3", "n-6", repeated(4, 70), 70)});
  // project() names every project "p", so the real name is set after judging.
  auto north_health = judge_health(north, thresholds);
  north_health.project = "north";
  auto south_health = judge_health(
      project({"s-1", "s-2"}, {pair("s-1", "s-2", repeated(5, 200), 200)}, pair_coverage::measured_pairs_only),
      thresholds);
  south_health.project = "south";
  return {north_health, south_health};
}

TEST(health_report_test, the_table_names_each_finding_with_its_figures) {
  // The silent anchor has no neighbour or LQI, so it shows "-". The last line follows south, the
  // one project judged with measured_pairs_only.
  const auto table = health_table(report(), thresholds);
  EXPECT_EQ(
      table,
      "project north: 6 anchors, 7 pairs, 6 findings\n"
      "  finding         anchor    neighbour   lqi  figures\n"
      "  silent anchor   n-4       -             -  none of 4 requests on 1 pair answered, 1 pair never measured\n"
      "  isolated anchor n-6       n-3          70  best of 1 measured pair, below 90\n"
      "  weak link       n-2       n-3          60  below 90, 5 of 5 requests answered\n"
      "  weak link       n-3       n-6          70  below 90, 4 of 4 requests answered\n"
      "  falling link    n-1       n-3         126  fell 50.0: 150.0 to 100.0 (oldest and newest 3 of 9 answers)\n"
      "  never measured  n-2       n-5           -  no request recorded\n"
      "project south: 2 anchors, 1 pair, no finding\n"
      "  (pairs never measured are not known from the REST API; --db tells them)\n");
}

TEST(health_report_test, the_json_document_has_every_kind_for_every_project_and_null_where_unknown) {
  Json::Value expected;
  std::string errors;
  // south has never_measured_pairs null, unknown, where its other kinds are empty lists. The
  // thresholds also carry trend_min_answered, the nine answers a falling link needs.
  const std::string text = R"({
    "finding_count": 6,
    "projects": [
      {"anchors": 6, "finding_count": 6, "pairs": 7, "project": "north", "findings": {
        "silent_anchors": [{"anchor": "n-4", "measured_pairs": 1, "never_measured_pairs": 1, "requests": 4}],
        "isolated_anchors": [{"anchor": "n-6", "best_lqi": 70, "best_neighbor": "n-3", "measured_pairs": 1}],
        "weak_links": [{"anchor_1": "n-2", "anchor_2": "n-3", "answered": 5, "lqi": 60, "requests": 5},
                       {"anchor_1": "n-3", "anchor_2": "n-6", "answered": 4, "lqi": 70, "requests": 4}],
        "falling_links": [{"anchor_1": "n-1", "anchor_2": "n-3", "answered": 9, "lqi": 126, "newest_average": 100.0,
                           "oldest_average": 150.0, "third": 3}],
        "never_measured_pairs": [{"anchor_1": "n-2", "anchor_2": "n-5"}]}},
      {"anchors": 2, "finding_count": 0, "pairs": 1, "project": "south", "findings": {
        "silent_anchors": [], "isolated_anchors": [], "weak_links": [], "falling_links": [],
        "never_measured_pairs": null}}],
    "thresholds": {"fall_lqi": 20, "trend_min_answered": 9, "weak_lqi": 90}})";
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &expected, &errors)) << errors;
  // Compared as printed: the reader makes other integer types than the writer.
  const auto line = json_text(health_json(report(), thresholds));
  EXPECT_EQ(line, json_text(expected));
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << "one line, ended";
  // An average is written with its decimal even when whole: 100.0, not 100.
  EXPECT_THAT(line, HasSubstr(R"("newest_average":100.0,"oldest_average":150.0)"));
}

TEST(health_report_test, averages_are_written_to_one_decimal) {
  auto health = report();
  // 106.666… is written as 106.7, and the fall from 150 as 43.3, in both the JSON and the table.
  health[0].falling_links[0].newest_average = 106.66666666666667;
  EXPECT_THAT(json_text(health_json(health, thresholds)), HasSubstr(R"("newest_average":106.7)"));
  EXPECT_THAT(health_table(health, thresholds), HasSubstr("fell 43.3: 150.0 to 106.7"));
}

}  // namespace
}  // namespace kavo::svel::map
