#include "api_server/json_writer.h"

#include <json/value.h>

#include "core/json.h"
#include "core/timestamp.h"

namespace kavo::svel {

namespace {

// Every time the calendar arithmetic below covers: 0000-03-01 is its start,
// but times before the epoch and after year 9999 are left to the library.
constexpr std::int64_t last_fast_second = 253402300799;  // 9999-12-31T23:59:59Z

void append_digits(std::string& _out, unsigned _value, int _width) {
  char digits[4];
  for (int i = _width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + _value % 10);
    _value /= 10;
  }
  _out.append(digits, static_cast<std::size_t>(_width));
}

bool is_plain(std::string_view _text) {
  for (const char c : _text) {
    const auto byte = static_cast<unsigned char>(c);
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
  if (_seconds < 0 || _seconds > last_fast_second) {
    append_json_string(_out, libs::core::timestamp(static_cast<time_t>(_seconds), 0).to_json_string());
    return;
  }
  // Days to the civil date, counted in 400-year eras from 0000-03-01.
  const std::int64_t days = _seconds / 86400;
  const auto of_day = static_cast<unsigned>(_seconds % 86400);
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = shifted / 146097;
  const auto day_of_era = static_cast<unsigned>(shifted - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const auto year = static_cast<unsigned>(year_of_era + era * 400 + (month <= 2 ? 1 : 0));

  _out += '"';
  append_digits(_out, year, 4);
  _out += '-';
  append_digits(_out, month, 2);
  _out += '-';
  append_digits(_out, day, 2);
  _out += 'T';
  append_digits(_out, of_day / 3600, 2);
  _out += ':';
  append_digits(_out, of_day % 3600 / 60, 2);
  _out += ':';
  append_digits(_out, of_day % 60, 2);
  _out += ".000Z\"";
}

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
  return *this;
}

json_writer& json_writer::close(char _bracket) {
  m_text += _bracket;
  m_after_value = true;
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
  m_text += std::to_string(_number);
  return *this;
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

json_writer& json_writer::raw(std::string_view _json) {
  separate();
  m_text.append(_json);
  return *this;
}

}  // namespace kavo::svel
