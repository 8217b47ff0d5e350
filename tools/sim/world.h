#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>
#include <boost/optional.hpp>

#include "core/timestamp.h"
#include "scenario.h"

namespace kavo::svel::sim {

// What the simulated location system knows at a moment: the anchors as they
// stand and which projects are in service mode. The context API answers from
// it, the scenario's events change it (each change giving the notification
// the context publishes), and the gateway's radio reads it. Loop thread only.
class world {
 public:
  using timestamp = libs::core::timestamp;

  world(const scenario& _scenario, timestamp _now);

  const std::vector<anchor>& anchors() const { return m_anchors; }
  // Anchors that a command can reach: in the context, whatever their radio does.
  const anchor* find_by_address(const std::string& _extended_address) const;
  const anchor* find_by_node_id(std::uint16_t _node_id) const;
  const anchor* find_by_uid(const std::string& _uid) const;
  bool in_service_mode(const std::string& _project_uid, timestamp _now) const;

  // Each change returns the body of its "notify" notification; none when it changes nothing.
  boost::optional<Json::Value> move(const std::string& _uid, const position& _where, timestamp _now);
  boost::optional<Json::Value> add(const std::string& _uid, timestamp _now);
  boost::optional<Json::Value> remove(const std::string& _uid, timestamp _now);
  boost::optional<Json::Value> set_battery(const std::string& _uid, bool _battery, timestamp _now);
  // Service mode from now for the given time; the context speaks of whole minutes, rounded up.
  Json::Value start_service_mode(const std::string& _project_uid, double _seconds, timestamp _now);
  Json::Value end_service_mode(const std::string& _project_uid, timestamp _now);

  // The context API's list answers.
  Json::Value sublocations_answer() const;
  Json::Value zan_anchors_answer() const;
  Json::Value network_settings_answer(timestamp _now) const;

 private:
  struct service_mode {
    timestamp start;
    timestamp end;
    double seconds = 0;
  };

  anchor* find(const std::string& _uid);
  Json::Value anchor_json(const anchor& _anchor) const;
  Json::Value network_settings_item(const std::string& _project_uid, timestamp _now) const;
  Json::Value anchor_notification(const anchor& _anchor, const char* _action, timestamp _now);

  std::string m_company_uid;
  std::vector<project> m_projects;
  std::vector<sublocation> m_sublocations;
  std::vector<anchor> m_anchors;
  std::vector<timestamp> m_updated_at;  // by anchor index
  timestamp m_loaded_at;
  std::unordered_map<std::string, std::size_t> m_by_address;
  std::unordered_map<std::uint16_t, std::size_t> m_by_node_id;
  std::unordered_map<std::string, std::size_t> m_by_uid;
  std::map<std::string, service_mode> m_service_modes;
};

}  // namespace kavo::svel::sim
