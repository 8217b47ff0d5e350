#include "core/timestamp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "core/exception.h"

namespace kavo::libs::core {

namespace {

constexpr std::int64_t milliseconds_per_second = 1000;
constexpr std::int64_t seconds_per_day = 86400;

// Floor division and its remainder in [0, _divisor), without the overflow of
// subtracting first: the least millisecond count has a time too.
std::int64_t floor_div(std::int64_t _value, std::int64_t _divisor) {
  const std::int64_t quotient = _value / _divisor;
  return _value % _divisor < 0 ? quotient - 1 : quotient;
}

std::int64_t floor_mod(std::int64_t _value, std::int64_t _divisor) {
  const std::int64_t remainder = _value % _divisor;
  return remainder < 0 ? remainder + _divisor : remainder;
}

struct civil_date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01, as gmtime_r
// gives it (it counts no leap seconds either, unless TZ names a "right/"
// zone). Years are counted from a March, so that a leap day ends its year,
// in eras of 400 years that each repeat the same calendar.
civil_date civil_from_days(std::int64_t _days) {
  constexpr std::int64_t days_from_0000_03_01_to_epoch = 719468;
  constexpr std::int64_t days_per_era = 146097;
  const std::int64_t shifted = _days + days_from_0000_03_01_to_epoch;
  const std::int64_t era = floor_div(shifted, days_per_era);
  const auto day_of_era = static_cast<unsigned>(shifted - era * days_per_era);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  return {era * 400 + year_of_era + (month <= 2 ? 1 : 0), month, day};
}

char* put_digits(char* _at, unsigned _value, int _width) {
  for (int i = _width - 1; i >= 0; --i) {
    _at[i] = static_cast<char>('0' + _value % 10);
    _value /= 10;
  }
  return _at + _width;
}

// Every digit the year has, none more, and a '-' for the years before 0.
char* put_year(char* _at, std::int64_t _year) {
  if (_year < 0) {
    *_at++ = '-';
  }
  // The magnitude of any year a timestamp reaches fits in unsigned.
  auto magnitude = static_cast<unsigned>(_year < 0 ? -_year : _year);
  int width = 1;
  for (unsigned rest = magnitude / 10; rest != 0; rest /= 10) {
    ++width;
  }
  return put_digits(_at, magnitude, width);
}

}  // namespace

timestamp::timestamp(time_t _seconds, unsigned _milliseconds)
    : m_time_point(std::chrono::milliseconds(static_cast<std::int64_t>(_seconds) * 1000 + _milliseconds)) {}

timestamp::timestamp(std::chrono::milliseconds _since_epoch) : m_time_point(_since_epoch) {}

timestamp::timestamp(const boost::string_view& _text) {
  // sscanf needs a terminated string; a view need not be one.
  const std::string text(_text);
  int year = 0;
  int month = 0;
  int day = 0;
  char separator = 0;
  int hour = 0;
  int minute = 0;
  float seconds = 0;
  const auto invalid = [&text] { return exception("timestamp: \"" + text + "\" is invalid!", CORE_LOCATION); };
  if (std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%f", &year, &month, &day, &separator, &hour, &minute, &seconds) < 7) {
    throw invalid();
  }
  // Numbers that scan but are no time would overflow the arithmetic below.
  constexpr float seconds_limit = 1e9f;
  if (!std::isfinite(seconds) || std::fabs(seconds) > seconds_limit || year < std::numeric_limits<int>::min() + 1900) {
    throw invalid();
  }
  std::tm calendar{};
  calendar.tm_year = year - 1900;
  calendar.tm_mon = month - 1;
  calendar.tm_mday = day;
  calendar.tm_hour = hour;
  calendar.tm_min = minute;
  const float whole_seconds = std::floor(seconds);
  calendar.tm_sec = static_cast<int>(whole_seconds);
  const auto fraction_ms = static_cast<std::int64_t>(std::roundf((seconds - whole_seconds) * 1000.0f));
  const auto since_epoch = static_cast<std::int64_t>(timegm(&calendar));
  // About 300,000 years either way: far enough from the limits of the
  // millisecond count that adding any duration a caller has stays in range.
  constexpr std::int64_t seconds_limit_of_epoch = 10'000'000'000'000;
  if (since_epoch > seconds_limit_of_epoch || since_epoch < -seconds_limit_of_epoch) {
    throw invalid();
  }
  m_time_point = time_point(std::chrono::milliseconds(since_epoch * 1000 + fraction_ms));
}

boost::optional<timestamp> timestamp::try_parse(const boost::string_view& _text) {
  try {
    return timestamp(_text);
  } catch (const exception&) {
    return boost::none;
  }
}

timestamp timestamp::current_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return timestamp(std::chrono::milliseconds(static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000));
}

time_t timestamp::get_ts() const {
  // Floor division, so times before the epoch keep get_ms() in 0-999.
  return static_cast<time_t>(floor_div(m_time_point.time_since_epoch().count(), milliseconds_per_second));
}

unsigned timestamp::get_ms() const {
  return static_cast<unsigned>(floor_mod(m_time_point.time_since_epoch().count(), milliseconds_per_second));
}

void timestamp::append_iso_8601(std::string& _out, bool _with_milleseconds, char _delimiter, bool _with_Z) const {
  const std::int64_t seconds = get_ts();
  const std::int64_t days = floor_div(seconds, seconds_per_day);
  const auto second_of_day = static_cast<unsigned>(seconds - days * seconds_per_day);
  const civil_date date = civil_from_days(days);
  // The longest: "-292275055-05-16T16:47:04.192Z".
  char text[32];
  char* end = put_year(text, date.year);
  *end++ = '-';
  end = put_digits(end, date.month, 2);
  *end++ = '-';
  end = put_digits(end, date.day, 2);
  *end++ = _delimiter;
  end = put_digits(end, second_of_day / 3600, 2);
  *end++ = ':';
  end = put_digits(end, second_of_day % 3600 / 60, 2);
  *end++ = ':';
  end = put_digits(end, second_of_day % 60, 2);
  if (_with_milleseconds) {
    *end++ = '.';
    end = put_digits(end, get_ms(), 3);
  }
  if (_with_Z) {
    *end++ = 'Z';
  }
  _out.append(text, end);
}

std::string timestamp::to_iso_8601(bool _with_milleseconds, char _delimiter, bool _with_Z) const {
  std::string text;
  append_iso_8601(text, _with_milleseconds, _delimiter, _with_Z);
  return text;
}

std::string timestamp::to_json_string() const {
  return to_iso_8601(true, 'T', true);
}

std::string timestamp::to_iso_8601_string(bool _with_milleseconds) const {
  return to_iso_8601(_with_milleseconds, 'T', true);
}

std::string timestamp::to_string() const {
  return to_iso_8601(true, ' ', false);
}

std::string timestamp::serialize() const {
  return std::to_string(m_time_point.time_since_epoch().count());
}

timestamp timestamp::deserialize(boost::string_view _text) {
  const std::string text(_text);
  std::size_t used = 0;
  long long milliseconds = 0;
  try {
    milliseconds = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) {
    throw exception("timestamp: \"" + text + "\" is not a serialized timestamp", CORE_LOCATION);
  }
  return timestamp(std::chrono::milliseconds(milliseconds));
}

}  // namespace kavo::libs::core
