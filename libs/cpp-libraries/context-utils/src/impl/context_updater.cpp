/*
 * Turns context change notifications into calls of the callback registered for the notified object
 * and action. read parses the text, upper-cases "object" and looks up its routes. The five kinds
 * in notified_kinds map to their slots in m_kind_callbacks, while the group and association
 * objects map to their own callbacks. handle_notify reports each text to the observer, then picks
 * the route for "created", "updated" or "deleted". An unknown object, any other action or an empty
 * callback does nothing. handle_pos hands every text that parses to the position callback.
 */
#include "impl/context_updater.h"

#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/optional.hpp>

#include "context_utils/lazy_value.h"
#include "core/exception.h"
#include "core/json.h"

namespace kavo::libs::context_utils {

namespace {

// Compared with the upper-cased "object", so a notification naming it in any case matches.
const std::string groups_object = "TRACKABLE_OBJECT_GROUPS";
const std::string association_object = "TRACKABLE_OBJECT_ASSOCIATION";

// Alarm is left out: its notify name is empty, and set never stores a callback for it.
const std::array<const object_info*, 5> notified_kinds = {&object_infos::zone, &object_infos::trackable_object,
                                                          &object_infos::sublocation, &object_infos::zan_anchor,
                                                          &object_infos::node};

// Text that is not JSON throws core::exception carrying the parser's error.
Json::Value parse(const std::string& _text) {
  auto parsed = core::json::try_parse(_text);
  if (!parsed.ok) {
    throw core::exception("parse_error: " + parsed.error, CORE_LOCATION);
  }
  return std::move(parsed.result);
}

// A message that is no JSON object has no members at all.
const Json::Value& member(const Json::Value& _message, const char* _key) {
  return _message.isObject() ? _message[_key] : Json::Value::nullSingleton();
}

std::string string_member(const Json::Value& _message, const char* _key) {
  const auto& value = member(_message, _key);
  if (!value.isString()) {
    throw utils::make_exception(_key, nullptr, detail::a_string);
  }
  return value.asString();
}

}  // namespace

void context_updater::on_creating(const object_info& _info, callback _callback) {
  set(_info, created, std::move(_callback));
}

void context_updater::on_updating(const object_info& _info, callback _callback) {
  set(_info, updated, std::move(_callback));
}

void context_updater::on_deleting(const object_info& _info, callback _callback) {
  set(_info, deleted, std::move(_callback));
}

void context_updater::set(const object_info& _info, action _action, callback _callback) {
  // A kind without a notify name is never routed, so a callback for it is dropped.
  if (_info.m_notify_json_name.empty()) {
    return;
  }
  m_kind_callbacks[static_cast<std::size_t>(_info.m_type)][_action] = std::move(_callback);
}

boost::optional<context_updater::routes> context_updater::routes_for(const std::string& _object) const {
  for (const auto* info : notified_kinds) {
    if (info->m_notify_json_name == _object) {
      const auto& callbacks = m_kind_callbacks[static_cast<std::size_t>(info->m_type)];
      // The routes point at the stored callbacks instead of copying them.
      return routes{&callbacks[created], &callbacks[updated], &callbacks[deleted]};
    }
  }
  if (_object == groups_object) {
    // Groups only have an updated route; a created or deleted group gets a null route and is
    // ignored.
    return routes{nullptr, &m_trackable_object_groups_updating_callback, nullptr};
  }
  if (_object == association_object) {
    return routes{&m_trackable_object_association_creating_callback, &m_trackable_object_association_updating_callback,
                  nullptr};
  }
  return boost::none;
}

context_updater::notification context_updater::read(const std::string& _text) const {
  notification result;
  result.message = parse(_text);
  result.object = boost::algorithm::to_upper_copy(string_member(result.message, "object"));
  result.object_routes = routes_for(result.object);
  // Other services notify on the same topic without an action: the object decides first.
  if (result.object_routes) {
    // Required for a known object: a missing or non-string action throws.
    result.action = boost::algorithm::to_lower_copy(string_member(result.message, "action"));
  } else if (const auto& action = member(result.message, "action"); action.isString()) {
    result.action = boost::algorithm::to_lower_copy(action.asString());
  }
  return result;
}

void context_updater::handle_notify(const std::string& _text) {
  notification received;
  try {
    received = read(_text);
  } catch (...) {
    // A text that fails to read is still reported, with empty object and action, before the
    // exception goes on.
    m_observer.on_notification({}, {});
    throw;
  }
  m_observer.on_notification(received.object, received.action);
  if (!received.object_routes) {
    return;
  }
  const auto& routes = *received.object_routes;
  const callback* route = nullptr;
  // Compared after lower-casing, so "Created" matches too.
  if (received.action == "created") {
    route = routes[created];
  } else if (received.action == "updated") {
    route = routes[updated];
  } else if (received.action == "deleted") {
    route = routes[deleted];
  }
  // A null route is an action the object lacks; an empty function is one nobody registered.
  if (route == nullptr || !*route) {
    return;
  }
  // A copy survives a callback that replaces itself.
  const auto target = *route;
  target(json_notify(std::move(received.message)));
}

void context_updater::handle_pos(const std::string& _text) {
  auto message = parse(_text);
  // The text is parsed, and can throw, even when no callback is set.
  if (!m_pos_callback) {
    return;
  }
  const auto target = m_pos_callback;
  target(json_notify(std::move(message)));
}

}  // namespace kavo::libs::context_utils
