#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kavo::svel {

// One complete JSON value written by a json_writer, to be written again
// whole, as often as needed, by another one.
class written_json {
 public:
  std::string_view text() const { return m_text; }

 private:
  friend class json_writer;
  explicit written_json(std::string _text) : m_text(std::move(_text)) {}
  std::string m_text;
};

// Compact JSON written straight into an answer's body. The neighbour answer
// of a whole project runs to a megabyte; building a value tree first cost
// several times the storage reads. The bytes equal those of
// libs::core::json::to_string for the same values, provided the caller
// writes an object's members in ascending key order, as every answer has them.
class json_writer {
 public:
  json_writer& begin_object();
  json_writer& end_object();
  json_writer& begin_array();
  json_writer& end_array();
  // _key is written as it stands: the answers' keys need no escaping.
  json_writer& key(std::string_view _key);
  json_writer& value(std::string_view _text);
  json_writer& value(std::uint64_t _number);
  json_writer& null();
  // A stored time in seconds, as every time of the answers is written.
  json_writer& time(std::int64_t _seconds);
  // A value written whole before: the same bytes as writing it again.
  json_writer& value(const written_json& _value);

  // Answers of a megabyte grow without copying themselves over and over.
  void reserve(std::size_t _bytes) { m_text.reserve(_bytes); }
  std::string take() { return std::move(m_text); }
  // The one complete value written so far; throws when there is none.
  written_json take_value();

 private:
  // Writes the comma between two values of one array or object.
  void separate();
  json_writer& open(char _bracket);
  json_writer& close(char _bracket);

  std::string m_text;
  bool m_after_value = false;
  int m_depth = 0;  // objects and arrays open
};

// _text as a JSON string, quotes included.
void append_json_string(std::string& _out, std::string_view _text);
// "YYYY-MM-DDThh:mm:ss.000Z" in UTC, quotes included.
void append_json_time(std::string& _out, std::int64_t _seconds);

}  // namespace kavo::svel
