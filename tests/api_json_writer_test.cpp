#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "api_server/json_writer.h"
#include "core/json.h"
#include "core/timestamp.h"

namespace kavo::svel {
namespace {

// The written answers must not differ by a byte from what the JSON library
// writes, whatever the stored uids and MACs hold.
TEST(api_json_writer, strings_are_escaped_as_the_library_escapes_them) {
  const std::vector<std::string> texts = {
      "",
      "anchor-050",
      "a4:b2:c3:d4:00:0f",
      "slash/and space",
      std::string("quote\" back\\slash"),
      "\b\f\n\r\t",
      std::string("\x01\x1f\x7f", 3),
      std::string("nul\0inside", 10),
      "caf\xc3\xa9",            // two-byte UTF-8
      "\xe2\x82\xac",           // three bytes
      "\xf0\x9f\x98\x80",       // outside the basic plane
      "\xff\xfe broken utf-8",  // not UTF-8 at all
      "\xc3",                   // cut short
  };
  for (const auto& text : texts) {
    std::string written;
    append_json_string(written, text);
    EXPECT_EQ(written, libs::core::json::to_string(Json::Value(text))) << ::testing::PrintToString(text);
  }
}

struct time_case {
  std::int64_t seconds;
  const char* expected;
};

// The texts clients have always read, the years outside 1000-9999 included.
TEST(api_json_writer, times_are_those_of_the_timestamp_type) {
  for (const auto& c : {
           time_case{0, "\"1970-01-01T00:00:00.000Z\""},              // the epoch
           time_case{59, "\"1970-01-01T00:00:59.000Z\""},             //
           time_case{951782399, "\"2000-02-28T23:59:59.000Z\""},      //
           time_case{951782400, "\"2000-02-29T00:00:00.000Z\""},      // a leap day of a century year
           time_case{983404800, "\"2001-03-01T00:00:00.000Z\""},      //
           time_case{1700000000, "\"2023-11-14T22:13:20.000Z\""},     //
           time_case{4107542400, "\"2100-03-01T00:00:00.000Z\""},     // after a century year without a leap day
           time_case{253402300799, "\"9999-12-31T23:59:59.000Z\""},   // the last second of year 9999
           time_case{253402300800, "\"10000-01-01T00:00:00.000Z\""},  // a year of five digits
           time_case{-1, "\"1969-12-31T23:59:59.000Z\""},             // before the epoch
           time_case{-62135596800, "\"1-01-01T00:00:00.000Z\""},      // year 1, not padded
       }) {
    std::string written;
    append_json_time(written, c.seconds);
    EXPECT_EQ(written, c.expected) << c.seconds;
  }
  // Every day of four years around a leap year, at a time of day that needs every digit.
  for (std::int64_t day = 10950; day < 10950 + 4 * 366; ++day) {
    const std::int64_t second = day * 86400 + 13 * 3600 + 47 * 60 + 9;
    std::string written;
    append_json_time(written, second);
    ASSERT_EQ(written, "\"" + libs::core::timestamp(static_cast<time_t>(second), 0).to_json_string() + "\"") << second;
  }
}

TEST(api_json_writer, nested_values_are_separated_as_the_library_writes_them) {
  json_writer writer;
  writer.begin_object();
  writer.key("a").begin_array().end_array();
  writer.key("b").begin_array();
  writer.begin_object().key("lqi").null().key("ts").time(1700000000).end_object();
  writer.begin_object().end_object();
  writer.value(std::uint64_t{4294967295}).value("x").begin_object().key("k").value(std::uint64_t{1}).end_object();
  writer.begin_array().end_array();
  writer.end_array();
  writer.key("c").value(std::uint64_t{0});
  writer.end_object();

  Json::Value expected(Json::objectValue);
  expected["a"] = Json::Value(Json::arrayValue);
  Json::Value first(Json::objectValue);
  first["lqi"] = Json::Value();
  first["ts"] = "2023-11-14T22:13:20.000Z";
  expected["b"].append(first);
  expected["b"].append(Json::Value(Json::objectValue));
  expected["b"].append(Json::UInt(4294967295u));
  expected["b"].append("x");
  Json::Value raw(Json::objectValue);
  raw["k"] = 1;
  expected["b"].append(raw);
  expected["b"].append(Json::Value(Json::arrayValue));
  expected["c"] = 0;
  EXPECT_EQ(writer.take(), libs::core::json::to_string(expected));
}

}  // namespace
}  // namespace kavo::svel
