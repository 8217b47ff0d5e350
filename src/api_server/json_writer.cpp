/*
 * Writes compact JSON text straight into a string while tracking two pieces of state: whether the
 * last thing written was a complete value, which decides if a comma comes first, and how many
 * containers are open. Strings that need no escaping are copied as they are; all others go through
 * the JSON library, so the bytes match its output.
 */
#include "api_server/json_writer.h"

#include <charconv>
#include <iterator>

#include <json/value.h>

#include "core/exception.h"
#include "core/json.h"
#include "core/timestamp.h"

namespace kavo::svel {

namespace {

bool is_plain(std::string_view _text) {
  for (const char c : _text) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, DEL, every non-ASCII byte, the quote and the backslash send the text to the
    // library; anything else is written between quotes unchanged.
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

void append_json_string(std::string& _out, std::string_view _text) {
  if (is_plain(_text)) {
    _out += '"';
    _out.append(_text);
    _out += '"';
    return;
  }
  // Escapes and code points exactly as the library writes them.
  _out += libs::core::json::to_string(Json::Value(_text.data(), _text.data() + _text.size()));
}

void append_json_time(std::string& _out, std::int64_t _seconds) {
  _out += '"';
  libs::core::timestamp(static_cast<time_t>(_seconds), 0).append_iso_8601(_out, true, 'T', true);
  _out += '"';
}

// For example, begin_object, key("a"), value(1), key("b") writes {"a":1,"b": because open and key
// leave m_after_value false, so the item after them gets no comma.
void json_writer::separate() {
  if (m_after_value) {
    m_text += ',';
  }
  m_after_value = true;
}

json_writer& json_writer::open(char _bracket) {
  separate();
  m_text += _bracket;
  m_after_value = false;
  ++m_depth;
  return *this;
}

json_writer& json_writer::close(char _bracket) {
  m_text += _bracket;
  m_after_value = true;
  --m_depth;
  return *this;
}

json_writer& json_writer::begin_object() {
  return open('{');
}

json_writer& json_writer::end_object() {
  return close('}');
}

json_writer& json_writer::begin_array() {
  return open('[');
}

json_writer& json_writer::end_array() {
  return close(']');
}

json_writer& json_writer::key(std::string_view _key) {
  separate();
  m_text += '"';
  m_text.append(_key);
  m_text += "\":";
  m_after_value = false;
  return *this;
}

json_writer& json_writer::value(std::string_view _text) {
  separate();
  append_json_string(m_text, _text);
  return *this;
}

json_writer& json_writer::value(std::uint64_t _number) {
  separate();
  // Twenty characters hold the largest std::uint64_t in decimal.
  char digits[20];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), _number);
  m_text.append(digits, written.ptr);
  return *this;
}

json_writer& json_writer::value(const written_json& _value) {
  separate();
  m_text.append(_value.text());
  return *this;
}

written_json json_writer::take_value() {
  // Requires every container to be closed and at least one value to be written. Clearing the flag
  // keeps the next value from starting with a comma.
  CORE_CHECK(m_depth == 0 && m_after_value);
  m_after_value = false;
  return written_json(std::move(m_text));
}

json_writer& json_writer::null() {
  separate();
  m_text += "null";
  return *this;
}

json_writer& json_writer::time(std::int64_t _seconds) {
  separate();
  append_json_time(m_text, _seconds);
  return *this;
}

}  // namespace kavo::svel
