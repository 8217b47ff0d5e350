#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/optional.hpp>

#include "context_utils/activity_observer.h"
#include "impl/ignored_activity.h"
#include "impl/json_value.h"
#include "impl/object_infos.h"

namespace kavo::libs::context_utils {

// Parses the context's change notifications and hands each to the callback
// of its kind and action. Every text is reported to the activity observer.
class context_updater {
 public:
  using callback = std::function<void(const json_notify&)>;

  explicit context_updater(activity_observer& _observer = ignored_activity()) : m_observer(_observer) {}

  // One callback per kind and action; a later one replaces the earlier. A
  // kind that is never notified (alarms) is passed over.
  void on_creating(const object_info& _info, callback _callback);
  void on_updating(const object_info& _info, callback _callback);
  void on_deleting(const object_info& _info, callback _callback);

  void on_zone_creating(callback _callback) { on_creating(object_infos::zone, std::move(_callback)); }
  void on_zone_updating(callback _callback) { on_updating(object_infos::zone, std::move(_callback)); }
  void on_zone_deleting(callback _callback) { on_deleting(object_infos::zone, std::move(_callback)); }
  void on_trackable_object_creating(callback _callback) {
    on_creating(object_infos::trackable_object, std::move(_callback));
  }
  void on_trackable_object_updating(callback _callback) {
    on_updating(object_infos::trackable_object, std::move(_callback));
  }
  void on_trackable_object_deleting(callback _callback) {
    on_deleting(object_infos::trackable_object, std::move(_callback));
  }
  void on_sublocation_creating(callback _callback) { on_creating(object_infos::sublocation, std::move(_callback)); }
  void on_sublocation_updating(callback _callback) { on_updating(object_infos::sublocation, std::move(_callback)); }
  void on_sublocation_deleting(callback _callback) { on_deleting(object_infos::sublocation, std::move(_callback)); }
  void on_zan_anchor_creating(callback _callback) { on_creating(object_infos::zan_anchor, std::move(_callback)); }
  void on_zan_anchor_updating(callback _callback) { on_updating(object_infos::zan_anchor, std::move(_callback)); }
  void on_zan_anchor_deleting(callback _callback) { on_deleting(object_infos::zan_anchor, std::move(_callback)); }
  void on_node_creating(callback _callback) { on_creating(object_infos::node, std::move(_callback)); }
  void on_node_updating(callback _callback) { on_updating(object_infos::node, std::move(_callback)); }
  void on_node_deleting(callback _callback) { on_deleting(object_infos::node, std::move(_callback)); }
  void on_pos(callback _callback) { m_pos_callback = std::move(_callback); }
  void on_trackable_object_association_creating(callback _callback) {
    m_trackable_object_association_creating_callback = std::move(_callback);
  }
  void on_trackable_object_association_updating(callback _callback) {
    m_trackable_object_association_updating_callback = std::move(_callback);
  }
  void on_trackable_object_groups_updating(callback _callback) {
    m_trackable_object_groups_updating_callback = std::move(_callback);
  }

  // Throws for text that is not JSON, and for a notification of a kind it
  // knows whose "object" or "action" is not a string. Notifications of other
  // objects share the topic (network settings, say) and are passed over.
  void handle_notify(const std::string& _text);
  void handle_pos(const std::string& _text);

 private:
  enum action : std::size_t { created, updated, deleted, _action_count };
  using kind_callbacks = std::array<callback, _action_count>;
  // Where each action of one object goes; null for an action it does not have.
  using routes = std::array<const callback*, _action_count>;

  // A notification as far as it is read before it is dispatched.
  struct notification {
    Json::Value message;
    // Upper-cased.
    std::string object;
    // Lower-cased; empty when an object passed over has none.
    std::string action;
    // Empty for an object this updater passes over.
    boost::optional<routes> object_routes;
  };

  void set(const object_info& _info, action _action, callback _callback);
  // Empty for an object this updater does not handle.
  boost::optional<routes> routes_for(const std::string& _object) const;
  // Throws as handle_notify says.
  notification read(const std::string& _text) const;

  // Indexed by object_type; the entry of alarms stays empty.
  std::array<kind_callbacks, static_cast<std::size_t>(object_type::_count)> m_kind_callbacks;
  callback m_pos_callback;
  callback m_trackable_object_association_creating_callback;
  callback m_trackable_object_association_updating_callback;
  callback m_trackable_object_groups_updating_callback;
  activity_observer& m_observer;
};

}  // namespace kavo::libs::context_utils
