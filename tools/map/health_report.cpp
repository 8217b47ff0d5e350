/*
 * Turns project_health results into a terminal table or a JSON document. rows_of flattens a
 * project's findings into table_rows in a fixed kind order: silent, isolated, weak, falling, never
 * measured. formatted pads those rows to a width shared within the project, and health_table puts
 * a heading above each project. health_json builds the same findings per project through
 * findings_json, totals finding_count across projects and records the thresholds. json_text then
 * writes any such document on one line.
 */
#include "health_report.h"

#include <algorithm>
#include <cstdio>

#include <json/writer.h>

namespace kavo::svel::map {
namespace {

// Only a count of exactly one is singular: counted(1, "pair") gives "1 pair" and counted(0,
// "pair") gives "0 pairs".
std::string counted(std::size_t _count, const std::string& _thing) {
  return std::to_string(_count) + " " + _thing + (_count == 1 ? "" : "s");
}

std::string lqi_text(const boost::optional<int>& _lqi) {
  return _lqi ? std::to_string(*_lqi) : "-";
}

// Rounds to one decimal, so 12.34 gives "12.3". snprintf truncates anything longer than the
// buffer.
std::string decimal(double _value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", _value);
  return text;
}

struct table_row {
  std::string kind, anchor, neighbor, lqi, figures;
};

std::vector<table_row> rows_of(const project_health& _project, const health_thresholds& _thresholds) {
  // Built once and reused by isolated and weak rows. With weak_lqi 40, for example, it reads
  // "below 40".
  const auto below = "below " + std::to_string(_thresholds.weak_lqi);
  std::vector<table_row> rows;
  // The never measured part appears only when the source can tell and the count is above zero.
  // Example: "none of 12 requests on 3 pairs answered, 2 pairs never measured".
  for (const auto& anchor : _project.silent_anchors)
    rows.push_back({"silent anchor", anchor.anchor, "-", "-",
                    "none of " + counted(anchor.requests, "request") + " on " + counted(anchor.measured_pairs, "pair") +
                        " answered" +
                        (anchor.never_measured_pairs && *anchor.never_measured_pairs > 0
                             ? ", " + counted(*anchor.never_measured_pairs, "pair") + " never measured"
                             : "")});
  // Without a best neighbour, the neighbour and LQI columns show "-" and the figures start with
  // "no adjusted LQI of".
  for (const auto& anchor : _project.isolated_anchors)
    rows.push_back({"isolated anchor", anchor.anchor, anchor.best ? anchor.best->neighbor : "-",
                    anchor.best ? std::to_string(anchor.best->lqi) : "-",
                    (anchor.best ? "best" : "no adjusted LQI") + std::string(" of ") +
                        counted(anchor.measured_pairs, "measured pair") + ", " + below});
  // A weak link without an LQI reads "none of 5 requests answered". With one it reads, for
  // example, "below 40, 2 of 5 requests answered".
  for (const auto& link : _project.weak_links)
    rows.push_back({"weak link", link.pair.anchor_1, link.pair.anchor_2, lqi_text(link.lqi),
                    (link.lqi ? below + ", " + std::to_string(link.answered) + " of " : "none of ") +
                        counted(link.requests, "request") + " answered"});
  // The fall is the difference of the two averages, each printed to one decimal. For example, 80.0
  // and 60.0 give "fell 20.0: 80.0 to 60.0 (oldest and newest 3 of 10 answers)".
  for (const auto& link : _project.falling_links)
    rows.push_back({"falling link", link.pair.anchor_1, link.pair.anchor_2, lqi_text(link.lqi),
                    "fell " + decimal(link.oldest_average - link.newest_average) + ": " + decimal(link.oldest_average) +
                        " to " + decimal(link.newest_average) + " (oldest and newest " + std::to_string(link.third) +
                        " of " + counted(link.answered, "answer") + ")"});
  // These rows are added only when the source can tell. Otherwise health_table prints a note
  // instead.
  if (_project.never_measured_pairs)
    for (const auto& pair : *_project.never_measured_pairs)
      rows.push_back({"never measured", pair.anchor_1, pair.anchor_2, "-", "no request recorded"});
  return rows;
}

// kind is padded to 15 characters and both uids to _width. A uid longer than _width is not cut; it
// pushes the following columns right. snprintf truncates a line longer than the buffer.
std::string formatted(const table_row& _row, std::size_t _width) {
  char text[1024];
  std::snprintf(text, sizeof(text), "  %-15s %-*s %-*s %5s  %s\n", _row.kind.c_str(), static_cast<int>(_width),
                _row.anchor.c_str(), static_cast<int>(_width), _row.neighbor.c_str(), _row.lqi.c_str(),
                _row.figures.c_str());
  return text;
}

// A missing best neighbour is written as JSON null, so the key is always present.
Json::Value uid_or_null(const boost::optional<neighbor_lqi>& _best) {
  return _best ? Json::Value(_best->neighbor) : Json::Value();
}

Json::Value number_or_null(const boost::optional<int>& _value) {
  return _value ? Json::Value(*_value) : Json::Value();
}

Json::Value pair_json(const anchor_pair& _pair) {
  Json::Value value;
  value["anchor_1"] = _pair.anchor_1;
  value["anchor_2"] = _pair.anchor_2;
  return value;
}

// What a weak and a falling link both say of themselves.
template <typename Link>
Json::Value link_json(const Link& _link) {
  auto value = pair_json(_link.pair);
  value["lqi"] = number_or_null(_link.lqi);
  value["answered"] = Json::UInt64(_link.answered);
  return value;
}

Json::Value findings_json(const project_health& _project) {
  Json::Value findings;
  // Each list starts as an empty array, so a project without findings of a kind writes [] rather
  // than null.
  auto& silent = findings["silent_anchors"] = Json::Value(Json::arrayValue);
  for (const auto& anchor : _project.silent_anchors) {
    Json::Value value;
    value["anchor"] = anchor.anchor;
    value["measured_pairs"] = Json::UInt64(anchor.measured_pairs);
    value["requests"] = Json::UInt64(anchor.requests);
    value["never_measured_pairs"] =
        anchor.never_measured_pairs ? Json::Value(Json::UInt64(*anchor.never_measured_pairs)) : Json::Value();
    silent.append(value);
  }
  auto& isolated = findings["isolated_anchors"] = Json::Value(Json::arrayValue);
  for (const auto& anchor : _project.isolated_anchors) {
    Json::Value value;
    value["anchor"] = anchor.anchor;
    value["measured_pairs"] = Json::UInt64(anchor.measured_pairs);
    value["best_neighbor"] = uid_or_null(anchor.best);
    value["best_lqi"] = anchor.best ? Json::Value(anchor.best->lqi) : Json::Value();
    isolated.append(value);
  }
  auto& weak = findings["weak_links"] = Json::Value(Json::arrayValue);
  for (const auto& link : _project.weak_links) {
    auto value = link_json(link);
    value["requests"] = Json::UInt64(link.requests);
    weak.append(value);
  }
  auto& falling = findings["falling_links"] = Json::Value(Json::arrayValue);
  for (const auto& link : _project.falling_links) {
    auto value = link_json(link);
    value["third"] = Json::UInt64(link.third);
    value["oldest_average"] = link.oldest_average;
    value["newest_average"] = link.newest_average;
    falling.append(value);
  }
  // operator[] creates the key as null. It becomes an array, possibly an empty one, only when the
  // source can tell.
  auto& unmeasured = findings["never_measured_pairs"];
  if (_project.never_measured_pairs) {
    unmeasured = Json::Value(Json::arrayValue);
    for (const auto& pair : *_project.never_measured_pairs)
      unmeasured.append(pair_json(pair));
  }
  return findings;
}

}  // namespace

std::string health_table(const std::vector<project_health>& _projects, const health_thresholds& _thresholds) {
  std::string text;
  for (const auto& project : _projects) {
    const auto findings = project.finding_count();
    text += "project " + project.project + ": " + counted(project.anchors, "anchor") + ", " +
            counted(project.pairs, "pair") + ", " + (findings == 0 ? "no finding" : counted(findings, "finding")) +
            "\n";
    const auto rows = rows_of(project, _thresholds);
    if (!rows.empty()) {
      // The width starts at 9, the length of "neighbour", so the header fits. It grows to the
      // longest uid in the rows and is capped at 40.
      std::size_t width = 9;
      for (const auto& row : rows)
        width = std::max({width, row.anchor.size(), row.neighbor.size()});
      width = std::min<std::size_t>(width, 40);
      text += formatted({"finding", "anchor", "neighbour", "lqi", "figures"}, width);
      for (const auto& row : rows)
        text += formatted(row, width);
    }
    // The note appears for each project whose source cannot tell, even a project without any
    // findings.
    if (!project.never_measured_pairs)
      text += "  (pairs never measured are not known from the REST API; --db tells them)\n";
  }
  return text;
}

Json::Value health_json(const std::vector<project_health>& _projects, const health_thresholds& _thresholds) {
  Json::Value document;
  auto& projects = document["projects"] = Json::Value(Json::arrayValue);
  // The top-level finding_count is the sum over all projects. It is zero only when no project has
  // a finding.
  std::size_t total = 0;
  for (const auto& project : _projects) {
    Json::Value value;
    value["project"] = project.project;
    value["anchors"] = Json::UInt64(project.anchors);
    value["pairs"] = Json::UInt64(project.pairs);
    value["finding_count"] = Json::UInt64(project.finding_count());
    value["findings"] = findings_json(project);
    projects.append(value);
    total += project.finding_count();
  }
  document["finding_count"] = Json::UInt64(total);
  auto& thresholds = document["thresholds"];
  thresholds["weak_lqi"] = _thresholds.weak_lqi;
  thresholds["fall_lqi"] = _thresholds.fall_lqi;
  // The fixed minimum of answered entries per trend is reported alongside the two configurable
  // thresholds.
  thresholds["trend_min_answered"] = Json::UInt64(trend_min_answered);
  return document;
}

std::string json_text(const Json::Value& _document) {
  Json::StreamWriterBuilder builder;
  // Empty indentation puts the whole document on one line. Decimal precision 1 writes doubles with
  // at most one digit after the point.
  builder["indentation"] = "";
  builder["precision"] = 1;
  builder["precisionType"] = "decimal";
  return Json::writeString(builder, _document) + "\n";
}

}  // namespace kavo::svel::map
