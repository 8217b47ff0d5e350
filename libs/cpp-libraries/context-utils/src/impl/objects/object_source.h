#pragma once

#include <json/value.h>
#include <boost/optional.hpp>

#include "context_utils/lazy_value.h"
#include "context_utils/timestamp.h"
#include "impl/json_value.h"

namespace kavo::libs::context_utils::objects {

// The JSON of one context object and its update time, which a list answer
// and a notification give in different places.
class object_source {
 public:
  // A copy of the listed object.
  explicit object_source(const json_object& _object);
  // A copy of the notification's "plist", and of the rest of the notification.
  explicit object_source(const json_notify& _notify);

  // The object's own fields; null when the JSON held no object there, so
  // that every required getter fails with its own message.
  const Json::Value& json() const { return m_json_value; }
  // From a notification its top-level ts and ms, else the object's updated_at.
  timestamp get_updated_at() const;

 private:
  lazy_value<uint_value> m_ts;
  lazy_value<uint_value> m_ms;
  lazy_value<timestamp_value> m_updated_at;
  Json::Value m_json_value;
  boost::optional<Json::Value> m_json_notify;
};

}  // namespace kavo::libs::context_utils::objects
