/*
 * Keeps the simulated location system's state, copied from a scenario: projects, sublocations and
 * anchors, with per-anchor update times and per-project service-mode windows. The constructor
 * indexes anchors by extended address, node id and uid; the change methods find an anchor by uid,
 * alter it and return a body built by the local notification helper, while the answer methods
 * build the context API's lists from the same state. An anchor's present flag decides whether it
 * is seen: address and node-id lookups and the anchor list skip absent anchors, but uid lookups
 * still find them so they can be changed and added back.
 */
#include "world.h"

#include <cmath>

#include "zan_protocol.h"

namespace kavo::svel::sim {

namespace {

// Shared notification envelope: object and action name the change, plist carries the item, and ts
// and ms come from _now.
Json::Value notification(const char* _object, const char* _action, Json::Value _plist, world::timestamp _now) {
  Json::Value body(Json::objectValue);
  body["object"] = _object;
  body["action"] = _action;
  body["plist"] = std::move(_plist);
  body["ts"] = Json::UInt64(_now.get_ts());
  body["ms"] = _now.get_ms();
  return body;
}

}  // namespace

// Every anchor starts with its update time equal to the load time.
world::world(const scenario& _scenario, timestamp _now)
    : m_company_uid(_scenario.company_uid),
      m_projects(_scenario.projects),
      m_sublocations(_scenario.sublocations),
      m_anchors(_scenario.anchors),
      m_updated_at(_scenario.anchors.size(), _now),
      m_loaded_at(_now) {
  // The indexes hold vector positions; when two anchors share a key, the later one wins.
  for (std::size_t i = 0; i < m_anchors.size(); ++i) {
    m_by_address[extended_address(m_anchors[i].mac)] = i;
    m_by_node_id[m_anchors[i].node_id] = i;
    m_by_uid[m_anchors[i].uid] = i;
  }
}

// An anchor that is known but absent counts as not found.
const anchor* world::find_by_address(const std::string& _extended_address) const {
  const auto found = m_by_address.find(_extended_address);
  return found == m_by_address.end() || !m_anchors[found->second].present ? nullptr : &m_anchors[found->second];
}

const anchor* world::find_by_node_id(std::uint16_t _node_id) const {
  const auto found = m_by_node_id.find(_node_id);
  return found == m_by_node_id.end() || !m_anchors[found->second].present ? nullptr : &m_anchors[found->second];
}

// Unlike the two lookups above, this ignores present, so absent anchors are returned too.
const anchor* world::find_by_uid(const std::string& _uid) const {
  const auto found = m_by_uid.find(_uid);
  return found == m_by_uid.end() ? nullptr : &m_anchors[found->second];
}

anchor* world::find(const std::string& _uid) {
  const auto found = m_by_uid.find(_uid);
  return found == m_by_uid.end() ? nullptr : &m_anchors[found->second];
}

// Active only strictly before the end; an expired entry stays in the map but reads as off.
bool world::in_service_mode(const std::string& _project_uid, timestamp _now) const {
  const auto found = m_service_modes.find(_project_uid);
  return found != m_service_modes.end() && _now < found->second.end;
}

// Stamps the update time before building the JSON so the body's updated_at equals _now; at throws
// for an anchor not indexed by uid.
Json::Value world::anchor_notification(const anchor& _anchor, const char* _action, timestamp _now) {
  m_updated_at[m_by_uid.at(_anchor.uid)] = _now;
  return notification("ZAN_ANCHOR", _action, anchor_json(_anchor), _now);
}

// Returns none for an unknown uid, and also for an absent anchor, whose new position is still
// stored.
boost::optional<Json::Value> world::move(const std::string& _uid, const position& _where, timestamp _now) {
  auto* moved = find(_uid);
  if (moved == nullptr) {
    return boost::none;
  }
  moved->where = _where;
  if (!moved->present) {
    return boost::none;  // the context learns where it stands when it is added
  }
  return anchor_notification(*moved, "updated", _now);
}

// No notification for an unknown uid or an anchor already present, so a repeated add is silent.
boost::optional<Json::Value> world::add(const std::string& _uid, timestamp _now) {
  auto* added = find(_uid);
  if (added == nullptr || added->present) {
    return boost::none;
  }
  added->present = true;
  return anchor_notification(*added, "created", _now);
}

// Likewise, removing an unknown or absent anchor changes nothing and returns none.
boost::optional<Json::Value> world::remove(const std::string& _uid, timestamp _now) {
  auto* removed = find(_uid);
  if (removed == nullptr || !removed->present) {
    return boost::none;
  }
  removed->present = false;
  return anchor_notification(*removed, "deleted", _now);
}

// Like move: the flag is stored whatever the presence, but only a present anchor gets an updated
// notification.
boost::optional<Json::Value> world::set_battery(const std::string& _uid, bool _battery, timestamp _now) {
  auto* changed = find(_uid);
  if (changed == nullptr) {
    return boost::none;
  }
  changed->battery = _battery;
  if (!changed->present) {
    return boost::none;
  }
  return anchor_notification(*changed, "updated", _now);
}

// Replaces any earlier window for the project. For 90.4 seconds, end is start plus 90400 ms and
// the notification reports a duration of 2 minutes.
Json::Value world::start_service_mode(const std::string& _project_uid, double _seconds, timestamp _now) {
  m_service_modes[_project_uid] = service_mode{
      _now, _now + std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(_seconds * 1000))), _seconds};
  return notification("NWK_SETTINGS", "updated", network_settings_item(_project_uid, _now), _now);
}

Json::Value world::end_service_mode(const std::string& _project_uid, timestamp _now) {
  // After the erase the item reports enabled false.
  m_service_modes.erase(_project_uid);
  return notification("NWK_SETTINGS", "updated", network_settings_item(_project_uid, _now), _now);
}

Json::Value world::network_settings_item(const std::string& _project_uid, timestamp _now) const {
  Json::Value item(Json::objectValue);
  item["project_uid"] = _project_uid;
  Json::Value mode(Json::objectValue);
  const auto found = m_service_modes.find(_project_uid);
  // Same test as in_service_mode, so an expired window is reported as off.
  if (found != m_service_modes.end() && _now < found->second.end) {
    mode["enabled"] = true;
    mode["enabled_at"] = found->second.start.to_json_string();
    // The service ends it at start + minutes; an "off" notification ends it sooner.
    mode["duration"] = static_cast<int>(std::ceil(found->second.seconds / 60));
  } else {
    mode["enabled"] = false;
  }
  item["service_mode"] = mode;
  return item;
}

Json::Value world::anchor_json(const anchor& _anchor) const {
  Json::Value json(Json::objectValue);
  json["uid"] = _anchor.uid;
  json["name"] = _anchor.name;
  json["node"]["responsive"] = !_anchor.silent;
  json["node"]["mac_address"] = _anchor.mac;
  json["node"]["node_id"] = _anchor.node_id;
  json["sublocation_uid"] = _anchor.sublocation_uid;
  json["project_uid"] = _anchor.project_uid;
  json["company_uid"] = m_company_uid;
  json["position"]["x"] = Json::Int64(_anchor.where.x);
  json["position"]["y"] = Json::Int64(_anchor.where.y);
  json["position"]["z"] = Json::Int64(_anchor.where.z);
  json["device_config"]["battery"] = _anchor.battery;
  // The time set by the last notification about this anchor, or else the load time.
  json["updated_at"] = m_updated_at[m_by_uid.at(_anchor.uid)].to_json_string();
  return json;
}

Json::Value world::sublocations_answer() const {
  Json::Value list(Json::arrayValue);
  // Ids are numbered from 1 in scenario order, not taken from the scenario.
  unsigned id = 1;
  for (const auto& sublocation : m_sublocations) {
    Json::Value json(Json::objectValue);
    json["uid"] = sublocation.uid;
    json["name"] = sublocation.name;
    json["id"] = id++;
    json["project_uid"] = sublocation.project_uid;
    // If several projects share the uid, the last one's name wins; with none, project_name is left
    // out.
    for (const auto& project : m_projects) {
      if (project.uid == sublocation.project_uid) {
        json["project_name"] = project.name;
      }
    }
    json["company_uid"] = m_company_uid;
    json["offset_x"] = 0;
    json["offset_y"] = 0;
    json["offset_z"] = Json::Int64(sublocation.floor_z);
    // Sublocations never change here, so all carry the load time.
    json["updated_at"] = m_loaded_at.to_json_string();
    list.append(json);
  }
  Json::Value answer(Json::objectValue);
  answer["sublocations"] = list;
  return answer;
}

Json::Value world::zan_anchors_answer() const {
  Json::Value list(Json::arrayValue);
  for (const auto& anchor : m_anchors) {
    // Absent anchors are left out of the list.
    if (anchor.present) {
      list.append(anchor_json(anchor));
    }
  }
  Json::Value answer(Json::objectValue);
  answer["zan_anchors"] = list;
  return answer;
}

Json::Value world::network_settings_answer(timestamp _now) const {
  Json::Value list(Json::arrayValue);
  // One item per project in scenario order, each judged at _now.
  for (const auto& project : m_projects) {
    list.append(network_settings_item(project.uid, _now));
  }
  Json::Value answer(Json::objectValue);
  answer["network_settings"] = list;
  return answer;
}

}  // namespace kavo::svel::sim
