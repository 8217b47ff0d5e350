#pragma once

#include <utility>

#include <json/value.h>

#include "context_utils/json_fwd.h"

namespace kavo::libs::context_utils {

struct _json_answer_tag {};
struct _json_notify_tag {};
struct _json_object_tag {};

// JSON whose origin the type tells, so that an answer is never taken for a
// notification or one of its objects.
template <typename Tag>
class json_template {
 public:
  explicit json_template(Json::Value _value) : m_value(std::move(_value)) {}

  const Json::Value& get_json() const& { return m_value; }
  Json::Value get_json() && { return std::move(m_value); }

 private:
  Json::Value m_value;
};

}  // namespace kavo::libs::context_utils
