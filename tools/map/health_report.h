#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "health.h"

namespace kavo::svel::map {

// For a terminal: per project a heading ("project north: 20 anchors, 97
// pairs, 1 finding") and one row per finding: kind, anchor, neighbour, LQI
// and the figures that made it.
std::string health_table(const std::vector<project_health>& _projects, const health_thresholds& _thresholds);

// For machines, the shape that svel-map --help documents:
// {"finding_count": N, "projects": [{"anchors", "finding_count", "findings":
// {"falling_links", "isolated_anchors", "never_measured_pairs" (null when the
// source cannot tell), "silent_anchors", "weak_links"}, "pairs", "project"}],
// "thresholds": {"fall_lqi", "trend_min_answered", "weak_lqi"}}.
Json::Value health_json(const std::vector<project_health>& _projects, const health_thresholds& _thresholds);
// A document as one line (and a line end), numbers to one decimal: the
// report's averages, the pages' data and svel-map --serve's answers.
std::string json_text(const Json::Value& _document);

}  // namespace kavo::svel::map
