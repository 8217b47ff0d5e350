#include "impl/context_updater.h"

#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/optional.hpp>

#include "context_utils/lazy_value.h"
#include "core/exception.h"
#include "core/json.h"

namespace kavo::libs::context_utils {

namespace {

const std::string groups_object = "TRACKABLE_OBJECT_GROUPS";
const std::string association_object = "TRACKABLE_OBJECT_ASSOCIATION";

const std::array<const object_info*, 5> notified_kinds = {&object_infos::zone, &object_infos::trackable_object,
                                                          &object_infos::sublocation, &object_infos::zan_anchor,
                                                          &object_infos::node};

Json::Value parse(const std::string& _text) {
  auto parsed = core::json::try_parse(_text);
  if (!parsed.ok) {
    throw core::exception("parse_error: " + parsed.error, CORE_LOCATION);
  }
  return std::move(parsed.result);
}

// A message that is no JSON object has no members at all.
std::string string_member(const Json::Value& _message, const char* _key) {
  const auto& value = _message.isObject() ? _message[_key] : Json::Value::nullSingleton();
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
  if (_info.m_notify_json_name.empty()) {
    return;
  }
  m_kind_callbacks[static_cast<std::size_t>(_info.m_type)][_action] = std::move(_callback);
}

boost::optional<context_updater::routes> context_updater::routes_for(const std::string& _object) const {
  for (const auto* info : notified_kinds) {
    if (info->m_notify_json_name == _object) {
      const auto& callbacks = m_kind_callbacks[static_cast<std::size_t>(info->m_type)];
      return routes{&callbacks[created], &callbacks[updated], &callbacks[deleted]};
    }
  }
  if (_object == groups_object) {
    return routes{nullptr, &m_trackable_object_groups_updating_callback, nullptr};
  }
  if (_object == association_object) {
    return routes{&m_trackable_object_association_creating_callback, &m_trackable_object_association_updating_callback,
                  nullptr};
  }
  return boost::none;
}

void context_updater::handle_notify(const std::string& _text) {
  auto message = parse(_text);
  const auto routes = routes_for(boost::algorithm::to_upper_copy(string_member(message, "object")));
  // Other services notify on the same topic without an action: the object decides first.
  if (!routes) {
    return;
  }
  const auto action = boost::algorithm::to_lower_copy(string_member(message, "action"));
  const callback* route = nullptr;
  if (action == "created") {
    route = (*routes)[created];
  } else if (action == "updated") {
    route = (*routes)[updated];
  } else if (action == "deleted") {
    route = (*routes)[deleted];
  }
  if (route == nullptr || !*route) {
    return;
  }
  // A copy survives a callback that replaces itself.
  const auto target = *route;
  target(json_notify(std::move(message)));
}

void context_updater::handle_pos(const std::string& _text) {
  auto message = parse(_text);
  if (!m_pos_callback) {
    return;
  }
  const auto target = m_pos_callback;
  target(json_notify(std::move(message)));
}

}  // namespace kavo::libs::context_utils
