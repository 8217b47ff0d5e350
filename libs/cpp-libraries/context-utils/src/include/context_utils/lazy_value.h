#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <boost/optional.hpp>

#include "context_utils/timestamp.h"
#include "core/exception.h"

// Context objects keep their JSON and convert a field only when it is first
// read: most fields of the thousands of objects held are never read at all.
namespace kavo::libs::context_utils {

namespace utils {

// The name is the description when there is one, else the key.
inline const char* field_name(const char* _key, const char* _description) {
  return _description != nullptr ? _description : _key;
}

// "\"uid\" is not a string!"
inline core::exception make_exception(const char* _key, const char* _description, const char* _type_name) {
  return core::exception("\"" + std::string(field_name(_key, _description)) + "\" is not " + _type_name + "!",
                         CORE_LOCATION);
}

inline core::exception make_timestamp_exception(const char* _key, const char* _description) {
  return core::exception("failed to parse timestamp: \"" + std::string(field_name(_key, _description)) + "\"",
                         CORE_LOCATION);
}

}  // namespace utils

// A policy over a plain JSON type: a test, a conversion and the type word
// of the error. The return type is the storage type, or a reference to it.
template <typename Storage, typename Return, bool (Json::Value::*Test)() const, Storage (*Convert)(const Json::Value&),
          const char* const* TypeName>
struct plain_value {
  using storage_type = Storage;
  using return_type = Return;

  static storage_type convert(const Json::Value& _value, const char* _key, const char* _description) {
    if (!(_value.*Test)()) {
      throw utils::make_exception(_key, _description, *TypeName);
    }
    return Convert(_value);
  }
  static boost::optional<storage_type> try_convert(const Json::Value& _value) {
    // One expression: separate returns make gcc warn of an uninitialised optional.
    return (_value.*Test)() ? boost::optional<storage_type>(Convert(_value)) : boost::optional<storage_type>();
  }
  static return_type get_from_storage(const boost::optional<storage_type>& _storage) { return *_storage; }
};

namespace detail {

inline std::string as_string(const Json::Value& _value) {
  return _value.asString();
}
inline bool as_bool(const Json::Value& _value) {
  return _value.asBool();
}
inline int as_int(const Json::Value& _value) {
  return _value.asInt();
}
inline unsigned int as_uint(const Json::Value& _value) {
  return _value.asUInt();
}

inline constexpr const char* a_string = "a string";
inline constexpr const char* a_bool = "a bool";
inline constexpr const char* an_int = "an int";
inline constexpr const char* an_unsigned_int = "an unsigned int";
inline constexpr const char* a_number = "a number";
inline constexpr const char* an_object = "an object";
inline constexpr const char* an_array = "an array";

// Any JSON number, with the conversion of the given JSON type. A number out
// of that type's range passes the test but makes jsoncpp throw.
template <Json::ValueType Type, typename Storage, Storage (*Convert)(const Json::Value&)>
struct numeric_policy : plain_value<Storage, Storage, &Json::Value::isNumeric, Convert, &a_number> {
  // Never throws, as the optional fields promise: an unconvertible number is no value.
  static boost::optional<Storage> try_convert(const Json::Value& _value) {
    // One expression: separate returns make gcc warn of an uninitialised optional.
    return _value.isNumeric() && _value.isConvertibleTo(Type) ? boost::optional<Storage>(Convert(_value))
                                                              : boost::optional<Storage>();
  }
};

}  // namespace detail

using string_value =
    plain_value<std::string, const std::string&, &Json::Value::isString, &detail::as_string, &detail::a_string>;
using bool_value = plain_value<bool, bool, &Json::Value::isBool, &detail::as_bool, &detail::a_bool>;
using int_value = plain_value<int, int, &Json::Value::isInt, &detail::as_int, &detail::an_int>;
using uint_value =
    plain_value<unsigned int, unsigned int, &Json::Value::isUInt, &detail::as_uint, &detail::an_unsigned_int>;
// Any number, the fraction dropped.
using numeric_value = detail::numeric_policy<Json::intValue, int, &detail::as_int>;
using unumeric_value = detail::numeric_policy<Json::uintValue, unsigned int, &detail::as_uint>;

// Text "YYYY-MM-DD?hh:mm:ss[.fff]", read as UTC whatever follows the seconds.
struct timestamp_value {
  using storage_type = timestamp;
  using return_type = timestamp;

  static storage_type convert(const Json::Value& _value, const char* _key, const char* _description) {
    const auto& text = string_value::convert(_value, _key, _description);
    const auto parsed = timestamp::try_parse(text);
    if (!parsed) {
      throw utils::make_timestamp_exception(_key, _description);
    }
    return *parsed;
  }
  static boost::optional<storage_type> try_convert(const Json::Value& _value) {
    if (!_value.isString()) {
      return boost::none;
    }
    return timestamp::try_parse(_value.asString());
  }
  static return_type get_from_storage(const boost::optional<storage_type>& _storage) { return *_storage; }
};

// A field that may be absent: absent or mistyped gives empty, never an error.
template <typename T>
struct optional_value {
  using storage_type = boost::optional<typename T::storage_type>;
  using return_type = boost::optional<typename T::return_type>;

  static storage_type convert(const Json::Value& _value, const char*, const char*) { return T::try_convert(_value); }
  static boost::optional<storage_type> try_convert(const Json::Value& _value) { return T::try_convert(_value); }
  static return_type get_from_storage(const boost::optional<storage_type>& _storage) {
    const auto& inner = *_storage;
    return inner ? return_type(T::get_from_storage(inner)) : return_type();
  }
};

// A nested object: Impl keeps a reference into the owner's JSON, so it lives
// exactly as long as the object that read it.
template <typename I, typename Impl>
struct object_value {
  using storage_type = Impl;
  using return_type = const I&;

  static storage_type convert(const Json::Value& _value, const char* _key, const char* _description) {
    if (!_value.isObject()) {
      throw utils::make_exception(_key, _description, detail::an_object);
    }
    return Impl(_value);
  }
  static boost::optional<storage_type> try_convert(const Json::Value& _value) {
    if (!_value.isObject()) {
      return boost::none;
    }
    return Impl(_value);
  }
  static return_type get_from_storage(const boost::optional<storage_type>& _storage) { return *_storage; }
};

struct sort_values {
  template <typename V>
  static void apply(std::vector<V>& _values) {
    std::sort(_values.begin(), _values.end());
  }
};

struct do_not_sort_values {
  template <typename V>
  static void apply(std::vector<V>&) {}
};

// Elements that fail the element policy's test are skipped.
template <typename T, typename Order = do_not_sort_values>
struct array_value {
  using storage_type = std::vector<typename T::storage_type>;
  using return_type = const storage_type&;

  static storage_type convert(const Json::Value& _value, const char* _key, const char* _description) {
    if (!_value.isArray()) {
      throw utils::make_exception(_key, _description, detail::an_array);
    }
    return elements(_value);
  }
  static boost::optional<storage_type> try_convert(const Json::Value& _value) {
    if (!_value.isArray()) {
      return boost::none;
    }
    return elements(_value);
  }
  static return_type get_from_storage(const boost::optional<storage_type>& _storage) { return *_storage; }

 private:
  static storage_type elements(const Json::Value& _value) {
    storage_type result;
    result.reserve(_value.size());
    for (const auto& element : _value) {
      auto converted = T::try_convert(element);
      if (converted) {
        result.push_back(std::move(*converted));
      }
    }
    Order::apply(result);
    return result;
  }
};

// One field of an object, converted on the first successful read and kept.
// A failed read caches nothing: it is looked up, and fails, again next time.
template <typename T>
class lazy_value {
 public:
  typename T::return_type get(const Json::Value& _json, const char* _key, const char* _description) const {
    if (!m_value) {
      // The const operator[] never adds the key: a missing one reads as null.
      m_value.emplace(T::convert(_json[_key], _key, _description));
    }
    return T::get_from_storage(m_value);
  }

 private:
  mutable boost::optional<typename T::storage_type> m_value;
};

}  // namespace kavo::libs::context_utils
