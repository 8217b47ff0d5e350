/*
 * Tests a time point type that counts milliseconds since the epoch. It checks construction from
 * seconds plus milliseconds or from a millisecond count, the ISO 8601 and JSON text forms,
 * parsing, arithmetic, serialization and the wall clock. The formatting tests compare every output
 * with a reference built from gmtime_r and strftime, first on chosen calendar edges and then on
 * seeded random counts across the whole long long range. Parsing is checked through the throwing
 * string_view constructor, whose message and source file are pinned, and through try_parse, which
 * signals failure without throwing.
 */
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/exception.h"
#include "core/timestamp.h"

namespace kavo::libs::core {
namespace {

using std::chrono::milliseconds;

// The type can only be built from an explicit duration or from separate parts, so a plain integer
// cannot be passed where a timestamp is expected.
static_assert(!std::is_constructible_v<timestamp, int>, "a bare int must not become a timestamp");

TEST(timestamp, seconds_and_milliseconds_agree_with_the_millisecond_count) {
  // 1709622489 seconds and 45 ms make the same count as 1709622489045 ms.
  const timestamp from_parts(1709622489, 45u);
  const timestamp from_ms(milliseconds(1709622489045));
  EXPECT_EQ(from_parts, from_ms);
  EXPECT_EQ(from_parts.get_ts(), 1709622489);
  EXPECT_EQ(from_parts.get_ms(), 45u);
  EXPECT_EQ(from_parts.get_time_since_epoch(), milliseconds(1709622489045));
  // A default-constructed timestamp sits at count zero.
  EXPECT_EQ(timestamp().get_time_since_epoch(), milliseconds(0));
}

struct format_case {
  bool with_milliseconds;
  char delimiter;
  bool with_z;
  const char* expected;
};

TEST(timestamp, formats_iso_8601) {
  const timestamp time(milliseconds(1709622489045));
  for (const auto& c :
       {format_case{true, 'T', true, "2024-03-05T07:08:09.045Z"}, format_case{false, 'T', true, "2024-03-05T07:08:09Z"},
        format_case{true, ' ', false, "2024-03-05 07:08:09.045"},
        format_case{false, '_', false, "2024-03-05_07:08:09"}}) {
    // Arguments are: milliseconds on or off, the character between date and time, and a trailing Z
    // on or off.
    EXPECT_EQ(time.to_iso_8601(c.with_milliseconds, c.delimiter, c.with_z), c.expected);
  }
  EXPECT_EQ(time.to_json_string(), "2024-03-05T07:08:09.045Z");
  // Seven milliseconds are zero-padded to three digits.
  EXPECT_EQ(timestamp(milliseconds(7)).to_json_string(), "1970-01-01T00:00:00.007Z");
}

// Times as to_string wrote them before the timestamp had a formatter of its
// own: gmtime_r, strftime, then the milliseconds.
std::string as_the_c_library_writes(long long _milliseconds) {
  // Division in C++ truncates toward zero, so -1 ms gives 0 seconds and a fraction of -1; the
  // fix-up below turns that into -1 seconds and 999.
  long long seconds = _milliseconds / 1000;
  long long fraction = _milliseconds % 1000;
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  const auto whole = static_cast<time_t>(seconds);
  std::tm calendar{};
  // On failure a marker string is returned, and it can never equal the timestamp's output.
  if (gmtime_r(&whole, &calendar) == nullptr) {
    return "(gmtime_r failed)";
  }
  char buffer[64];
  // strftime returns the number of characters written, so the string takes exactly that many, or
  // none if the buffer was too small.
  std::string text(buffer, std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &calendar));
  // The buffer is reused only after its text has been copied out.
  std::snprintf(buffer, sizeof(buffer), ".%03u", static_cast<unsigned>(fraction));
  return text + buffer;
}

// Empty when every textual form of the time is the C library's, else what differs.
std::string differences_from_the_c_library(long long _milliseconds) {
  const timestamp time{milliseconds(_milliseconds)};
  std::string differences;
  const auto compare = [&differences](const std::string& _written, const std::string& _expected) {
    if (_written != _expected) {
      differences += " \"" + _written + "\" instead of \"" + _expected + "\"";
    }
  };
  const std::string with_space = as_the_c_library_writes(_milliseconds);
  std::string with_t = with_space;
  // The reference has a single space, between date and time, and the JSON form puts a T there.
  with_t[with_t.find(' ')] = 'T';
  // The dot plus three digits; dropping them from the T form gives the form without milliseconds.
  const std::size_t fraction_length = 4;
  compare(time.to_string(), with_space);
  compare(time.to_json_string(), with_t + 'Z');
  compare(time.to_iso_8601_string(false), with_t.substr(0, with_t.size() - fraction_length) + 'Z');
  return differences;
}

struct edge_case {
  long long milliseconds;
  const char* expected_json;
};

// strftime's %Y pads no year to four digits and signs the years before 0;
// the least and the greatest millisecond counts are times too.
TEST(timestamp, writes_every_edge_of_the_calendar_as_the_c_library_does) {
  // The extreme counts must format as well, even though their years have nine digits.
  constexpr auto least = std::numeric_limits<long long>::min();
  constexpr auto greatest = std::numeric_limits<long long>::max();
  for (const auto& c : {
           // These cover the epoch and one millisecond before it, the leap-day rules for years
           // divisible by 400 and for other century years, the step from four-digit to five-digit
           // years, years 0 and below, and very large counts.
           edge_case{0, "1970-01-01T00:00:00.000Z"},
           edge_case{-1, "1969-12-31T23:59:59.999Z"},
           edge_case{951782399999, "2000-02-28T23:59:59.999Z"},
           edge_case{951782400000, "2000-02-29T00:00:00.000Z"},
           edge_case{-2203891201000, "1900-02-28T23:59:59.000Z"},
           edge_case{-2203891200000, "1900-03-01T00:00:00.000Z"},
           edge_case{4107542399000, "2100-02-28T23:59:59.000Z"},
           edge_case{4107542400000, "2100-03-01T00:00:00.000Z"},
           edge_case{253402300799999, "9999-12-31T23:59:59.999Z"},
           edge_case{253402300800000, "10000-01-01T00:00:00.000Z"},
           edge_case{-30610224000001, "999-12-31T23:59:59.999Z"},
           edge_case{-62135596800000, "1-01-01T00:00:00.000Z"},
           edge_case{-62135596800001, "0-12-31T23:59:59.999Z"},
           edge_case{-62162121600000, "0-02-29T00:00:00.000Z"},
           edge_case{-62167219200000, "0-01-01T00:00:00.000Z"},
           edge_case{-62167219200001, "-1-12-31T23:59:59.999Z"},
           edge_case{-63549360000000, "-44-03-15T00:00:00.000Z"},
           edge_case{10000000000000000, "318857-05-20T17:46:40.000Z"},
           edge_case{-10000000000000000, "-314918-08-13T06:13:20.000Z"},
           edge_case{least, "-292275055-05-16T16:47:04.192Z"},
           edge_case{greatest, "292278994-08-17T07:12:55.807Z"},
       }) {
    const timestamp time{milliseconds(c.milliseconds)};
    EXPECT_EQ(time.to_json_string(), c.expected_json) << c.milliseconds;
    EXPECT_EQ(differences_from_the_c_library(c.milliseconds), "") << c.milliseconds;
    std::string appended = "[";
    // Text already in the string must be kept, so the output is appended after the leading
    // bracket.
    time.append_iso_8601(appended, true, 'T', true);
    EXPECT_EQ(appended, std::string("[") + c.expected_json) << c.milliseconds;
  }
}

// Bit lengths drawn evenly: as many times near the epoch and in four-digit
// years as in the years of nine digits that most of the range holds.
TEST(timestamp, writes_random_times_across_the_range_as_the_c_library_does) {
  // A fixed seed makes every run draw the same counts.
  std::mt19937_64 random(20240305);
  constexpr int samples = 200'000;
  constexpr int reported = 10;
  int failures = 0;
  // Stops after ten mismatches so a systematic fault does not flood the output.
  for (int i = 0; i < samples && failures < reported; ++i) {
    const auto bits = static_cast<int>(random() % 64);
    // Shifting by 64 minus bits leaves a value of at most bits bits; a zero-bit draw is handled
    // separately because shifting a 64-bit value by 64 is undefined.
    const auto magnitude = static_cast<long long>(bits == 0 ? 0 : random() >> (64 - bits));
    // Magnitudes go up to 2^63-1, so -magnitude-1 reaches exactly the least long long without
    // overflowing, and the negative side starts at -1.
    const long long count = random() % 2 == 0 ? magnitude : -magnitude - 1;
    const auto differences = differences_from_the_c_library(count);
    if (!differences.empty()) {
      ADD_FAILURE() << count << ":" << differences;
      ++failures;
    }
  }
}

struct parse_case {
  const char* text;
  long long expected_ms;
};

// The fraction is rounded to milliseconds (.0456 gives 46 and .5 gives 500), any character may
// separate date from time, and a trailing offset is ignored rather than applied.
TEST(timestamp, parses_any_separator_fraction_and_ignores_the_tail) {
  for (const auto& c :
       {parse_case{"2024-03-05T07:08:09.045Z", 1709622489045}, parse_case{"2024-03-05 07:08:09.045", 1709622489045},
        parse_case{"2024-03-05T07:08:09Z", 1709622489000}, parse_case{"2024-03-05T07:08:09.5", 1709622489500},
        parse_case{"2024-03-05T07:08:09.0456+02:00", 1709622489046}, parse_case{"1970-01-01T00:00:00", 0},
        parse_case{"2024-02-29T23:59:59.999Z", 1709251199999}}) {
    EXPECT_EQ(timestamp(boost::string_view(c.text)).get_time_since_epoch().count(), c.expected_ms) << c.text;
    ASSERT_TRUE(timestamp::try_parse(c.text)) << c.text;
  }
}

// The last ones scan but hold numbers that are no time (the first of them
// found by fuzzing): their arithmetic overflowed.
TEST(timestamp, rejects_text_without_all_seven_fields_or_that_is_no_time) {
  // Each text fails either because a field is missing or because its numbers overflow or are not
  // plain integers, as with nan, inf and exponent notation.
  for (const char* text : {"2024-03-05T07:08", "", "yesterday", "2024-03-05", "12:00:00",
                           "2023-11-14T22:13:244444444444444444444444444444444444444444444444444444444444444444444444"
                           "444444444444440+02:00",
                           "2024-03-05T07:08:nan", "2024-03-05T07:08:-inf", "2024-03-05T07:08:1e10",
                           "-2147483648-01-01T00:00:00", "2147483647-01-01T00:00:00"}) {
    try {
      timestamp parsed{boost::string_view(text)};
      ADD_FAILURE() << "accepted " << text;
    } catch (const exception& error) {
      // The exception quotes the rejected text.
      EXPECT_EQ(error.get_string_error(), std::string("timestamp: \"") + text + "\" is invalid!");
      EXPECT_EQ(error.get_source_location().short_file(), "/libs/cpp-libraries/core/src/impl/timestamp.cpp");
    }
    // try_parse rejects the same texts without throwing.
    EXPECT_FALSE(timestamp::try_parse(text));
  }
}

TEST(timestamp, a_view_is_read_only_up_to_its_end) {
  const std::string text = "2024-03-05T07:08:09.045Z and more";
  // Sixteen characters stop before the seconds, and the characters after that point would complete
  // the time, so this only fails if the parser stops at the view's end.
  EXPECT_FALSE(timestamp::try_parse(boost::string_view(text.data(), 16)));
  EXPECT_TRUE(timestamp::try_parse(boost::string_view(text.data(), 19)));
}

TEST(timestamp, arithmetic_and_comparison) {
  timestamp time(milliseconds(1000));
  const timestamp later = time + milliseconds(500);
  EXPECT_EQ(later - time, milliseconds(500));
  EXPECT_LT(time, later);
  EXPECT_LE(time, later);
  EXPECT_GT(later, time);
  EXPECT_GE(later, later);
  EXPECT_NE(time, later);
  EXPECT_EQ(later - milliseconds(500), time);
  time += milliseconds(500);
  EXPECT_EQ(time, later);
  // Going 1500 ms back from 1500 returns to count zero.
  time -= milliseconds(1500);
  EXPECT_EQ(time.get_time_since_epoch(), milliseconds(0));
}

TEST(timestamp, before_the_epoch_keeps_milliseconds_in_range) {
  const timestamp time(milliseconds(-1));
  EXPECT_EQ(time.get_ts(), -1);
  // The split floors: -1 ms is second -1 plus 999 ms, never second 0 with a negative fraction.
  EXPECT_EQ(time.get_ms(), 999u);
  EXPECT_EQ(time.to_json_string(), "1969-12-31T23:59:59.999Z");
}

TEST(timestamp, serialize_round_trips) {
  // A negative count is included to check that the sign survives the round trip.
  for (const long long ms : {0LL, 1709622489045LL, -5LL}) {
    const timestamp time{milliseconds(ms)};
    EXPECT_EQ(timestamp::deserialize(time.serialize()), time);
  }
  // Text that is not all digits and empty text both throw.
  EXPECT_THROW(timestamp::deserialize("12x"), exception);
  EXPECT_THROW(timestamp::deserialize(""), exception);
}

TEST(timestamp, current_time_is_the_wall_clock_in_milliseconds) {
  // Both readings are truncated to milliseconds, just like the timestamp, so the value under test
  // lies between them.
  const auto before = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto now = timestamp::current_time().get_time_since_epoch();
  const auto after = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace kavo::libs::core
