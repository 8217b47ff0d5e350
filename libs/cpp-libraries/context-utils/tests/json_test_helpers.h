#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <json/value.h>
#include <boost/optional/optional_io.hpp>

#include "core/exception.h"
#include "core/json.h"
#include "core/timestamp.h"

namespace kavo::libs::core {

inline std::ostream& operator<<(std::ostream& _stream, const timestamp& _time) {
  return _stream << _time.to_json_string();
}

}  // namespace kavo::libs::core

namespace kavo::libs::context_utils::testing {

// The document of a JSON text the test itself wrote.
inline Json::Value json(const std::string& _text) {
  auto parsed = core::json::try_parse(_text);
  EXPECT_TRUE(parsed.ok) << _text << ": " << parsed.error;
  return parsed.result;
}

// The text of the exception the call throws; "no exception" when it returns.
inline std::string message_of(const std::function<void()>& _call) {
  try {
    _call();
  } catch (const core::exception& error) {
    return error.get_string_error();
  }
  return "no exception";
}

// An optional reference as an optional value, which compares with a value.
template <typename T>
boost::optional<std::decay_t<T>> copied(const boost::optional<T&>& _reference) {
  if (!_reference) {
    return boost::none;
  }
  return *_reference;
}

}  // namespace kavo::libs::context_utils::testing
