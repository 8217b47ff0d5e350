#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/optional.hpp>

namespace kavo::svel::map {

// Where an anchor stands and what it runs on; the neighbours answer has
// neither, so they come from elsewhere (svel's database).
struct anchor_position {
  std::int64_t x = 0, y = 0, z = 0;  // millimetres
  bool battery = false;
  std::string area_uid;  // for partners the answer does not list with their area
};
using anchor_positions = std::map<std::string, anchor_position>;  // by anchor uid

struct map_anchor {
  std::string uid;
  std::string mac;
  std::string area_uid;
  std::uint32_t node_id = 0;
  anchor_position position;
  bool positioned = false;  // false: no position was known, drawn at 0,0,0
  bool listed = false;      // false: only named as the partner of a listed anchor
};

// One pair of anchors, listed once whatever the order the answer gave it in.
struct map_link {
  std::size_t anchor_1 = 0, anchor_2 = 0;  // indexes into network_map::anchors
  boost::optional<int> lqi;                // adjusted LQI; none: measured, nothing heard
  boost::optional<std::int64_t> time_ms;   // time of the adjusted LQI
};

struct network_map {
  std::string project;
  std::vector<map_anchor> anchors;  // ascending uid
  std::vector<map_link> links;      // ascending (anchor_1, anchor_2) uids
};

// From GET /api/anchors/neighbors (with or without "all_neighbors"). An
// entry with neither LQI nor time is no link: with "all_neighbors" it only
// says that the two anchors share a project. Throws std::runtime_error on a
// document of another shape.
network_map build_network_map(const std::string& _project, const Json::Value& _answer,
                              const anchor_positions& _positions);

// _object's member _name when it is of the type _is checks; throws
// std::runtime_error naming _where and the member otherwise.
const Json::Value& checked_member(const Json::Value& _object, const char* _name, bool (Json::Value::*_is)() const,
                                  const std::string& _where);
// The "lqi" member of an entry of svel's answers: 0-255, or null for none.
// Throws std::runtime_error naming _where for anything else.
boost::optional<int> lqi_member(const Json::Value& _entry, const std::string& _where);

// The time text of the REST API ("2024-03-05T10:00:00.000Z") in milliseconds.
boost::optional<std::int64_t> parse_time(const std::string& _text);

}  // namespace kavo::svel::map
