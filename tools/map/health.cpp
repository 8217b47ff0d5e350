/*
 * Judges one project's pair measurements against thresholds. judge_health first normalises the
 * pairs with ordered_pairs and sums each own anchor's pairs into anchor_totals. It then classifies
 * anchors as silent or isolated. Skipping the pairs of silent anchors, it classifies the remaining
 * pairs as weak, falling or never measured. falling() finds a trend by comparing the oldest and
 * newest thirds of the answered entries. Never measured pairs are reported only when the source
 * covers every pair.
 */
#include "health.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include "map_page.h"

namespace kavo::svel::map {
namespace {

// Used as fall_lqi by default_health_thresholds.
constexpr int default_fall_lqi = 20;

// What the pairs of one anchor of the project add up to.
struct anchor_totals {
  // measured_pairs counts the anchor's pairs that have a history entry or an LQI, and
  // never_measured_pairs those with neither. requests and answered sum their history entries and
  // the answered ones. best keeps the highest adjusted LQI seen and its partner.
  std::size_t measured_pairs = 0, never_measured_pairs = 0;
  std::size_t requests = 0, answered = 0;
  boost::optional<neighbor_lqi> best;
};

// Returns the answered LQIs, oldest first, with unanswered entries dropped. A history that is all
// none gives an empty vector.
std::vector<int> answers(const measured_pair& _pair) {
  std::vector<int> result;
  for (const auto& entry : _pair.history)
    if (entry)
      result.push_back(*entry);
  return result;
}

// A pair that has an adjusted LQI but no history entry counts as measured.
bool never_measured(const measured_pair& _pair) {
  return _pair.history.empty() && !_pair.lqi;
}

// Pairs once each, anchor_1 < anchor_2, ascending.
std::vector<measured_pair> ordered_pairs(std::vector<measured_pair> _pairs) {
  // Swapping first makes (b,a) and (a,b) equal keys. The sort then puts them side by side, so
  // unique keeps only one of them.
  for (auto& pair : _pairs)
    if (pair.anchor_2 < pair.anchor_1)
      std::swap(pair.anchor_1, pair.anchor_2);
  const auto uids = [](const measured_pair& _pair) { return std::tie(_pair.anchor_1, _pair.anchor_2); };
  std::sort(_pairs.begin(), _pairs.end(), [&](const auto& _a, const auto& _b) { return uids(_a) < uids(_b); });
  _pairs.erase(
      std::unique(_pairs.begin(), _pairs.end(), [&](const auto& _a, const auto& _b) { return uids(_a) == uids(_b); }),
      _pairs.end());
  // Self-pairs are dropped because judge_health credits both ends of a pair. A pair of an anchor
  // with itself would otherwise count twice in its totals.
  _pairs.erase(
      std::remove_if(_pairs.begin(), _pairs.end(), [](const auto& _pair) { return _pair.anchor_1 == _pair.anchor_2; }),
      _pairs.end());
  return _pairs;
}

boost::optional<falling_link> falling(const measured_pair& _pair, int _fall_lqi) {
  const auto values = answers(_pair);
  // Example: 10 answers give third = 3, so entries 0..2 are compared with entries 7..9 and the
  // middle four are ignored.
  if (values.size() < trend_min_answered)
    return boost::none;
  const auto third = values.size() / 3;
  const auto oldest = std::accumulate(values.begin(), values.begin() + third, 0LL);
  const auto newest = std::accumulate(values.end() - third, values.end(), 0LL);
  // Compared as sums over equal counts: no rounding decides a finding.
  if (oldest - newest < static_cast<long long>(_fall_lqi) * static_cast<long long>(third))
    return boost::none;
  // Example: with fall_lqi 20 and third 3, oldest sums 240 and newest 180. Since 60 >= 60 the link
  // is reported, with averages 80.0 and 60.0. With a positive fall_lqi, a rise never makes a
  // finding.
  return falling_link{
      {_pair.anchor_1, _pair.anchor_2},   _pair.lqi, values.size(), third, static_cast<double>(oldest) / third,
      static_cast<double>(newest) / third};
}

}  // namespace

health_thresholds default_health_thresholds() {
  // weak_lqi is taken from where the map page's "fair" band starts, via band_named.
  return {band_named("fair").from, default_fall_lqi};
}

std::size_t project_health::finding_count() const {
  // When the source cannot tell, never_measured_pairs adds nothing, and the count covers only the
  // four other kinds.
  return silent_anchors.size() + isolated_anchors.size() + weak_links.size() + falling_links.size() +
         (never_measured_pairs ? never_measured_pairs->size() : 0);
}

project_health judge_health(const project_measurements& _measurements, const health_thresholds& _thresholds) {
  project_health result;
  result.project = _measurements.project;
  const auto pairs = ordered_pairs(_measurements.pairs);
  result.pairs = pairs.size();

  std::map<std::string, anchor_totals> totals;
  // Seeding the map with every own anchor makes result.anchors count anchors without pairs too,
  // and counts a repeated uid once.
  for (const auto& uid : _measurements.anchors)
    totals[uid];
  result.anchors = totals.size();
  for (const auto& pair : pairs) {
    const auto answered = answers(pair).size();
    // Each pair is credited to both of its ends, and each end sees the other as its neighbour.
    for (const auto& [uid, other] :
         {std::make_pair(pair.anchor_1, pair.anchor_2), std::make_pair(pair.anchor_2, pair.anchor_1)}) {
      const auto found = totals.find(uid);
      if (found == totals.end())
        continue;  // a partner of another project: judged there
      auto& anchor = found->second;
      if (never_measured(pair)) {
        ++anchor.never_measured_pairs;
        continue;
      }
      ++anchor.measured_pairs;
      anchor.requests += pair.history.size();
      anchor.answered += answered;
      // The strict comparison makes a tie keep the earlier pair in uid order.
      if (pair.lqi && (!anchor.best || *pair.lqi > anchor.best->lqi))
        anchor.best = neighbor_lqi{other, *pair.lqi};
    }
  }

  const auto covered = _measurements.coverage == pair_coverage::every_pair;
  std::set<std::string> silent;
  for (const auto& [uid, anchor] : totals) {
    // Silent needs at least one request and no answer at all. An anchor with only never measured
    // pairs has no requests and no measured pairs, so it is neither silent nor isolated. Because
    // of the else, silent wins over isolated.
    if (anchor.requests > 0 && anchor.answered == 0) {
      silent.insert(uid);
      result.silent_anchors.push_back({uid, anchor.measured_pairs, anchor.requests,
                                       covered ? boost::make_optional(anchor.never_measured_pairs) : boost::none});
    } else if (anchor.measured_pairs > 0 && (!anchor.best || anchor.best->lqi < _thresholds.weak_lqi)) {
      // Isolated means not silent, yet no pair's adjusted LQI reaches weak_lqi, or no pair has an
      // adjusted LQI at all.
      result.isolated_anchors.push_back({uid, anchor.measured_pairs, anchor.best});
    }
  }

  std::vector<anchor_pair> unmeasured;
  for (const auto& pair : pairs) {
    // A silent anchor explains its pairs.
    if (silent.count(pair.anchor_1) > 0 || silent.count(pair.anchor_2) > 0)
      continue;
    if (never_measured(pair)) {
      unmeasured.push_back({pair.anchor_1, pair.anchor_2});
      continue;
    }
    // A pair with history but no adjusted LQI is weak as well. A weak pair can also be listed as
    // falling.
    if (!pair.lqi || *pair.lqi < _thresholds.weak_lqi)
      result.weak_links.push_back(
          {{pair.anchor_1, pair.anchor_2}, pair.lqi, answers(pair).size(), pair.history.size()});
    if (auto link = falling(pair, _thresholds.fall_lqi))
      result.falling_links.push_back(std::move(*link));
  }
  // Only with every_pair coverage does an empty list mean that every pair was measured. Otherwise
  // the field stays none.
  if (covered)
    result.never_measured_pairs = std::move(unmeasured);
  return result;
}

}  // namespace kavo::svel::map
