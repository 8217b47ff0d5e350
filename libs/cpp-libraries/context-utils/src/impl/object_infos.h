#pragma once

#include <string>

namespace kavo::libs::context_utils {

enum class object_type {
  zone = 0,
  trackable_object = 1,
  zan_anchor = 2,
  sublocation = 3,
  alarm = 4,
  node = 5,
  _count = 6
};

// Where the context API lists a kind and how its notifications name it.
struct object_info {
  object_type m_type;
  std::string m_rest_endpoint;
  std::string m_rest_json_name;
  // Empty for a kind that is never notified.
  std::string m_notify_json_name;
};

namespace object_infos {

extern const object_info zone;
extern const object_info trackable_object;
extern const object_info zan_anchor;
extern const object_info sublocation;
extern const object_info alarm;
extern const object_info node;

}  // namespace object_infos

}  // namespace kavo::libs::context_utils
