/*
 * Turns a neighbours answer into a network_map: one anchor per uid named anywhere, and one link
 * per unordered pair that carries an LQI or a time. Entries are checked as they are read, and a
 * malformed member throws naming its path, such as anchors[2].neighbors[5]. Anchors are collected
 * in a uid-keyed map, then given positions and indexes in ascending uid order. Links are built
 * last from a map keyed by ordered uid pairs, so they come out sorted too.
 */
#include "network_map.h"

#include <ctime>
#include <stdexcept>
#include <utility>

namespace kavo::svel::map {
namespace {

std::string text(const Json::Value& _object, const char* _name, const std::string& _where) {
  return checked_member(_object, _name, &Json::Value::isString, _where).asString();
}

std::uint32_t node_id(const Json::Value& _object, const std::string& _where) {
  // isUInt holds for non-negative integers that fit in 32 bits, so a negative or larger node_id
  // throws.
  const auto& value = checked_member(_object, "node_id", &Json::Value::isUInt, _where);
  return value.asUInt();
}

}  // namespace

const Json::Value& checked_member(const Json::Value& _object, const char* _name, bool (Json::Value::*_is)() const,
                                  const std::string& _where) {
  // Reading through the const object, a missing member yields null, which fails every check except
  // isNull.
  if (!_object.isObject() || !(_object[_name].*_is)())
    throw std::runtime_error(_where + ": \"" + _name + "\" is missing or of the wrong type");
  return _object[_name];
}

boost::optional<int> lqi_member(const Json::Value& _entry, const std::string& _where) {
  if (!_entry.isObject())
    throw std::runtime_error(_where + ": not an object");
  const auto& lqi = _entry["lqi"];
  // Values outside 0-255, fractions and strings throw; only a missing or null lqi gives none.
  if (lqi.isInt() && lqi.asInt() >= 0 && lqi.asInt() <= 255)
    return lqi.asInt();
  if (!lqi.isNull())
    throw std::runtime_error(_where + ": \"lqi\" is not an LQI or null");
  return boost::none;
}

boost::optional<std::int64_t> parse_time(const std::string& _text) {
  std::tm parts{};
  int milliseconds = 0;
  char zone = 0;
  // All eight fields and a trailing 'Z' are needed. For example, "1970-01-01T00:00:01.250Z" gives
  // tm_year 70 and tm_mon 0 after the adjustments below; timegm then returns 1 second, for a
  // result of 1250 ms.
  if (std::sscanf(_text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &milliseconds, &zone) != 8 ||
      zone != 'Z')
    return boost::none;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&parts)) * 1000 + milliseconds;
}

network_map build_network_map(const std::string& _project, const Json::Value& _answer,
                              const anchor_positions& _positions) {
  network_map result;
  result.project = _project;
  const auto& listed = checked_member(_answer, "anchors", &Json::Value::isArray, "answer");

  // Every anchor named anywhere, listed or only a neighbour of one.
  std::map<std::string, map_anchor> anchors;
  const auto add_anchor = [&](const Json::Value& _entry, const std::string& _where, const std::string& _area) {
    const auto uid = text(_entry, "uid", _where);
    // The last mention of an anchor sets its mac and node_id. Only a listed entry (non-empty area)
    // sets area and listed, and a later mention as a partner never clears them.
    auto& anchor = anchors[uid];
    anchor.uid = uid;
    anchor.mac = text(_entry, "mac", _where);
    anchor.node_id = node_id(_entry, _where);
    if (!_area.empty()) {
      anchor.area_uid = _area;
      anchor.listed = true;
    }
    return uid;
  };
  std::map<std::pair<std::string, std::string>, std::pair<boost::optional<int>, boost::optional<std::int64_t>>> values;
  for (Json::ArrayIndex i = 0; i < listed.size(); ++i) {
    const auto where = "anchors[" + std::to_string(i) + "]";
    const auto uid = add_anchor(listed[i], where, text(listed[i], "area_uid", where));
    const auto& neighbors = checked_member(listed[i], "neighbors", &Json::Value::isArray, where);
    for (Json::ArrayIndex j = 0; j < neighbors.size(); ++j) {
      const auto& entry = neighbors[j];
      const auto entry_where = where + ".neighbors[" + std::to_string(j) + "]";
      const auto other = add_anchor(entry, entry_where, "");
      const auto lqi = lqi_member(entry, entry_where);
      boost::optional<std::int64_t> time;
      // A missing ts reads as null, the same as an explicit null.
      if (entry["ts"].isString()) {
        time = parse_time(entry["ts"].asString());
        if (!time)
          throw std::runtime_error(entry_where + ": \"ts\" is not a time text");
      } else if (!entry["ts"].isNull()) {
        throw std::runtime_error(entry_where + ": \"ts\" is not a time text or null");
      }
      if (!lqi && !time)
        continue;
      // With all_neighbors both anchors list the pair, and the value read later replaces the
      // earlier one.
      values[uid < other ? std::make_pair(uid, other) : std::make_pair(other, uid)] = {lqi, time};
    }
  }

  std::map<std::string, std::size_t> index;
  for (auto& [uid, anchor] : anchors) {
    const auto found = _positions.find(uid);
    if (found != _positions.end()) {
      anchor.position = found->second;
      anchor.positioned = true;
      // An area from the answer wins over the one stored with the position.
      if (anchor.area_uid.empty())
        anchor.area_uid = found->second.area_uid;
    }
    // Iterating the uid-keyed map assigns indexes in ascending uid order, which also makes each
    // link's anchor_1 index lower than its anchor_2 index.
    index[uid] = result.anchors.size();
    result.anchors.push_back(std::move(anchor));
  }
  for (const auto& [uids, value] : values) {
    // An anchor that names itself as a partner gets no link but stays an anchor.
    if (uids.first == uids.second)
      continue;
    // at() cannot miss, because both uids went through add_anchor.
    result.links.push_back({index.at(uids.first), index.at(uids.second), value.first, value.second});
  }
  return result;
}

}  // namespace kavo::svel::map
