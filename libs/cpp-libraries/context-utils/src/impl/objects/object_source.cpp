#include "impl/objects/object_source.h"

namespace kavo::libs::context_utils::objects {

namespace {

// jsoncpp throws its own error when a key is looked up in an array or a
// scalar; an object that is not one reads as having no fields instead.
Json::Value object_or_null(const Json::Value& _value) {
  return _value.isObject() ? _value : Json::Value();
}

// The changed object is kept once, as the object's own fields.
Json::Value notification_without_plist(const Json::Value& _notification) {
  if (!_notification.isObject()) {
    return Json::Value();
  }
  Json::Value envelope(Json::objectValue);
  for (auto member = _notification.begin(); member != _notification.end(); ++member) {
    const auto name = member.name();
    if (name != "plist") {
      envelope[name] = *member;
    }
  }
  return envelope;
}

}  // namespace

object_source::object_source(const json_object& _object) : m_json_value(object_or_null(_object.get_json())) {}

object_source::object_source(const json_notify& _notify)
    : m_json_value(object_or_null(_notify.get_json().isObject() ? _notify.get_json()["plist"] : Json::Value())),
      m_json_notify(notification_without_plist(_notify.get_json())) {}

timestamp object_source::get_updated_at() const {
  if (m_json_notify) {
    const unsigned int ms = m_ms.get(*m_json_notify, "ms", nullptr);
    const unsigned int ts = m_ts.get(*m_json_notify, "ts", nullptr);
    return timestamp(static_cast<time_t>(ts), ms);
  }
  return m_updated_at.get(m_json_value, "updated_at", nullptr);
}

}  // namespace kavo::libs::context_utils::objects
