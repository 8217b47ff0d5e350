#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace kavo::svel::map {

// One pair of anchors as svel keeps it.
struct measured_pair {
  std::string anchor_1, anchor_2;             // uids, in either order
  boost::optional<int> lqi;                   // adjusted LQI; none: nothing answered (yet)
  std::vector<boost::optional<int>> history;  // one LQI per request, oldest first; none: unanswered
};

// svel's database holds every pair; its REST API cannot tell a pair without
// any entry from two anchors that are no pair.
enum class pair_coverage { every_pair, measured_pairs_only };

struct project_measurements {
  std::string project;
  std::vector<std::string> anchors;  // the project's own anchors
  // The pairs svel watches: both anchors of the project, within the configured
  // distance. Pairs made from neighbour tables (with far anchors or those of
  // other projects) are not requested; a weak one is no fault.
  std::vector<measured_pair> pairs;
  pair_coverage coverage = pair_coverage::every_pair;
};

struct health_thresholds {
  int weak_lqi = 0;  // adjusted LQIs below this are weak
  int fall_lqi = 0;  // a fall of the averaged LQI by this much or more
};
// weak_lqi where the map's "fair" band starts, fall_lqi 20.
health_thresholds default_health_thresholds();
// Answered entries a pair needs before its trend is judged: a third of them
// (rounded down) is averaged at each end, so three at least; one reading
// against another differs by the radio's noise alone.
constexpr std::size_t trend_min_answered = 9;

struct anchor_pair {
  std::string anchor_1, anchor_2;  // anchor_1 < anchor_2
};
struct neighbor_lqi {
  std::string neighbor;
  int lqi = 0;
};

// Requests went to its pairs, and none was answered. Its pairs are not
// listed again as weak, falling or never measured links.
struct silent_anchor {
  std::string anchor;
  std::size_t measured_pairs = 0;                     // pairs with entries
  std::size_t requests = 0;                           // their entries, all unanswered
  boost::optional<std::size_t> never_measured_pairs;  // none: the source cannot tell
};
// Answered, but no pair reaches the weak threshold.
struct isolated_anchor {
  std::string anchor;
  std::size_t measured_pairs = 0;
  boost::optional<neighbor_lqi> best;  // none: no pair has an adjusted LQI
};
struct weak_link {
  anchor_pair pair;
  boost::optional<int> lqi;  // none: requests went out, none was answered
  std::size_t answered = 0, requests = 0;
};
struct falling_link {
  anchor_pair pair;
  boost::optional<int> lqi;
  std::size_t answered = 0;
  std::size_t third = 0;  // answered entries averaged at each end
  double oldest_average = 0, newest_average = 0;
};

// Every list in ascending uid order.
struct project_health {
  std::string project;
  std::size_t anchors = 0, pairs = 0;
  std::vector<silent_anchor> silent_anchors;
  std::vector<isolated_anchor> isolated_anchors;
  std::vector<weak_link> weak_links;
  std::vector<falling_link> falling_links;
  boost::optional<std::vector<anchor_pair>> never_measured_pairs;  // none: the source cannot tell

  std::size_t finding_count() const;
};

// Anchors without any entry on their pairs are not judged: nothing is known
// of them yet (their pairs are never measured ones).
project_health judge_health(const project_measurements& _measurements, const health_thresholds& _thresholds);

}  // namespace kavo::svel::map
