/*
 * Tests lazy_value, which reads one key of a JSON object through a policy type and keeps the
 * result once a read succeeds. Each test builds a document with the json helper, calls get with
 * the document, the key and a description, and checks either the value or the text of the
 * core::exception thrown. Required policies throw with the key and the expected type in the
 * message; optional_value wraps a policy so that an absent or mistyped field gives none instead.
 * The cases cover scalars, timestamps, arrays with and without sorting, and object_value parts
 * that read the owner's JSON on demand.
 */
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "context_utils/lazy_value.h"
#include "core/exception.h"
#include "json_test_helpers.h"

namespace kavo::libs::context_utils {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::json;
using testing::message_of;

// Every required policy over one field "f": what each JSON value gives, as
// text, or the message of the exception.
template <typename Policy>
std::string read_f(const std::string& _json) {
  // A fresh lazy_value on every call, so a value kept from an earlier document cannot decide the
  // result for this one.
  const lazy_value<Policy> field;
  try {
    std::ostringstream text;
    // boolalpha makes a bool print as "true", not 1, to match the table. A null description makes
    // the message use the key "f".
    text << std::boolalpha << field.get(json(_json), "f", nullptr);
    return text.str();
  } catch (const core::exception& error) {
    // The prefix keeps a thrown message apart from a read value that happens to have the same
    // text.
    return "throws " + error.get_string_error();
  }
}

// One table row: the input document and the expected text of each required policy, in the order
// string, bool, int, uint, numeric.
struct policy_case {
  std::string json;
  std::string string_value;
  std::string bool_value;
  std::string int_value;
  std::string uint_value;
  std::string numeric_value;
};

TEST(lazy_value_test, each_policy_accepts_its_json_type_and_names_its_type_in_the_error) {
  // The rows show numeric_value taking any number and dropping the fraction (12.7 gives 12), while
  // int_value and uint_value take only values in their own range: -1 is an int but not an unsigned
  // int, and 4294967295 is the reverse. Null and a missing key give the same error as a wrong
  // type.
  const std::vector<policy_case> cases = {
      {R"({"f":"text"})", "text", R"(throws "f" is not a bool!)", R"(throws "f" is not an int!)",
       R"(throws "f" is not an unsigned int!)", R"(throws "f" is not a number!)"},
      {R"({"f":true})", R"(throws "f" is not a string!)", "true", R"(throws "f" is not an int!)",
       R"(throws "f" is not an unsigned int!)", R"(throws "f" is not a number!)"},
      {R"({"f":12.7})", R"(throws "f" is not a string!)", R"(throws "f" is not a bool!)",
       R"(throws "f" is not an int!)", R"(throws "f" is not an unsigned int!)", "12"},
      {R"({"f":-1})", R"(throws "f" is not a string!)", R"(throws "f" is not a bool!)", "-1",
       R"(throws "f" is not an unsigned int!)", "-1"},
      {R"({"f":4294967295})", R"(throws "f" is not a string!)", R"(throws "f" is not a bool!)",
       R"(throws "f" is not an int!)", "4294967295", "throws jsoncpp"},
      {R"({"f":null})", R"(throws "f" is not a string!)", R"(throws "f" is not a bool!)",
       R"(throws "f" is not an int!)", R"(throws "f" is not an unsigned int!)", R"(throws "f" is not a number!)"},
      {R"({})", R"(throws "f" is not a string!)", R"(throws "f" is not a bool!)", R"(throws "f" is not an int!)",
       R"(throws "f" is not an unsigned int!)", R"(throws "f" is not a number!)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_f<string_value>(c.json), c.string_value);
    EXPECT_EQ(read_f<bool_value>(c.json), c.bool_value);
    EXPECT_EQ(read_f<int_value>(c.json), c.int_value);
    EXPECT_EQ(read_f<uint_value>(c.json), c.uint_value);
    // This marker is not a message to compare; it selects the EXPECT_THROW branch.
    if (c.numeric_value == "throws jsoncpp") {
      // A number beyond int passes the test; jsoncpp's own error goes to the caller.
      EXPECT_THROW(read_f<numeric_value>(c.json), Json::LogicError);
    } else {
      EXPECT_EQ(read_f<numeric_value>(c.json), c.numeric_value);
    }
  }
}

TEST(lazy_value_test, the_description_names_the_field_when_given) {
  const lazy_value<string_value> field;
  try {
    // A non-null third argument replaces the key in the message, so "anchor uid" appears where
    // "uid" would.
    field.get(json(R"({"uid":5})"), "uid", "anchor uid");
    FAIL() << "no exception";
  } catch (const core::exception& error) {
    EXPECT_EQ(error.get_string_error(), R"("anchor uid" is not a string!)");
    // The source location must point into lazy_value.h, where the throw happens, not into this
    // test.
    EXPECT_THAT(std::string(error.get_source_location().file()), EndsWith("context_utils/lazy_value.h"));
  }
}

// One lazy value read against two documents shows what it kept.
TEST(lazy_value_test, a_failed_read_keeps_nothing_and_a_good_one_is_kept) {
  const lazy_value<string_value> uid;
  const auto wrong = json(R"({"uid":5})");
  const auto right = json(R"({"uid":"a1"})");

  // Two failing reads in a row: a failure stores nothing, so the second attempt reads the document
  // again and fails the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(uid.get(wrong, "uid", nullptr), core::exception) << "attempt " << attempt;
  }
  EXPECT_EQ(uid.get(right, "uid", nullptr), "a1");
  // After one good read the value is kept, and the document passed later is no longer consulted,
  // so even the wrong one yields "a1".
  EXPECT_EQ(uid.get(wrong, "uid", nullptr), "a1") << "the value read once is not read again";
}

TEST(lazy_value_test, an_absent_optional_field_stays_empty_once_read) {
  const lazy_value<optional_value<string_value>> name;
  EXPECT_EQ(name.get(json(R"({})"), "name", nullptr), boost::none);
  // For an optional field, a missing key is a successful read of none and is kept, so a later
  // document that has the name still gives none.
  EXPECT_EQ(name.get(json(R"({"name":"Hall"})"), "name", nullptr), boost::none);

  // A separate lazy value that has not read yet sees the name.
  const lazy_value<optional_value<string_value>> present;
  const auto read = present.get(json(R"({"name":"Hall"})"), "name", nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "Hall");
}

TEST(lazy_value_test, optional_fields_never_throw) {
  struct optional_case {
    std::string json;
    boost::optional<int> numeric;
    boost::optional<unsigned int> unumeric;
    boost::optional<bool> boolean;
  };
  // A string "7" is not converted to a number, and a value outside a conversion's range, such as
  // 1e20 or -1 for unsigned, gives none.
  const std::vector<optional_case> cases = {
      {R"({"f":12.7})", 12, 12u, boost::none},
      {R"({"f":-1})", -1, boost::none, boost::none},
      {R"({"f":"7"})", boost::none, boost::none, boost::none},
      {R"({"f":false})", boost::none, boost::none, false},
      // Out of range for the conversion: no value rather than jsoncpp's exception.
      {R"({"f":1e20})", boost::none, boost::none, boost::none},
      {R"({"f":4294967295})", boost::none, 4294967295u, boost::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = json(c.json);
    // Temporary lazy values for each row, so nothing kept from one case reaches the next.
    EXPECT_EQ(lazy_value<optional_value<numeric_value>>().get(value, "f", nullptr), c.numeric);
    EXPECT_EQ(lazy_value<optional_value<unumeric_value>>().get(value, "f", nullptr), c.unumeric);
    EXPECT_EQ(lazy_value<optional_value<bool_value>>().get(value, "f", nullptr), c.boolean);
  }
}

// 2024-01-02T03:04:05Z, worked out here rather than by the parser under test.
const timestamp second_of_2024_01_02(std::chrono::milliseconds(1704164645000));

TEST(lazy_value_test, time_text_is_read_as_utc_whatever_follows_the_seconds) {
  struct time_case {
    std::string text;
    boost::optional<timestamp> expected;  // none: the parse error
  };
  // Milliseconds after the seconds are kept, and .9996 rounds up to a full 1000 ms. A space in
  // place of T and an offset of +03:00 are both accepted, with the time read as written. A date
  // alone, a time without seconds and empty text all fail.
  const std::vector<time_case> cases = {
      {"2024-01-02T03:04:05.678Z", second_of_2024_01_02 + std::chrono::milliseconds(678)},
      {"2024-01-02 03:04:05", second_of_2024_01_02},
      {"2024-01-02T03:04:05+03:00", second_of_2024_01_02},
      {"2024-01-02T03:04:05.9996Z", second_of_2024_01_02 + std::chrono::milliseconds(1000)},
      {"2024-01-02", boost::none},
      {"2024-01-02T03:04", boost::none},
      {"", boost::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value object(Json::objectValue);
    object["updated_at"] = c.text;
    const lazy_value<timestamp_value> field;
    if (c.expected) {
      EXPECT_EQ(field.get(object, "updated_at", nullptr), *c.expected);
      // The optional wrapper gives the same time where the required read succeeds, and none where
      // it throws.
      EXPECT_EQ(lazy_value<optional_value<timestamp_value>>().get(object, "updated_at", nullptr), *c.expected);
    } else {
      EXPECT_EQ(message_of([&] { field.get(object, "updated_at", nullptr); }),
                R"(failed to parse timestamp: "updated_at")");
      EXPECT_EQ(lazy_value<optional_value<timestamp_value>>().get(object, "updated_at", nullptr), boost::none);
    }
  }
  // A number is not taken as epoch seconds: the policy requires a string before parsing.
  const lazy_value<timestamp_value> number;
  EXPECT_EQ(message_of([&] { number.get(json(R"({"updated_at":1704164645})"), "updated_at", nullptr); }),
            R"("updated_at" is not a string!)");
}

TEST(lazy_value_test, arrays_keep_the_elements_of_their_type_in_the_chosen_order) {
  // "tags" mixes strings with a number; "map" is an object, not an array.
  const auto value = json(R"({"tags":["b",3,"a"],"map":{"x":"a"}})");

  const lazy_value<array_value<string_value, sort_values>> sorted;
  // The number 3 is skipped rather than failing the read; sort_values orders the remaining
  // strings, and do_not_sort_values keeps them in document order.
  EXPECT_THAT(sorted.get(value, "tags", nullptr), ElementsAre("a", "b"));
  const lazy_value<array_value<string_value, do_not_sort_values>> in_order;
  EXPECT_THAT(in_order.get(value, "tags", nullptr), ElementsAre("b", "a"));

  const lazy_value<array_value<string_value, sort_values>> required;
  EXPECT_EQ(message_of([&] { required.get(value, "map", nullptr); }), R"("map" is not an array!)");
  // An optional array over a non-array field gives an empty optional instead of the error above.
  const lazy_value<optional_value<array_value<string_value, sort_values>>> optional;
  EXPECT_FALSE(optional.get(value, "map", nullptr));
}

// A part object reads the owner's JSON where it stands.
struct point {
  virtual ~point() = default;
  virtual int get_x() const = 0;
};
// Holds a reference to the JSON it is given, so that document must outlive the object; x is read
// only on the first get_x call.
struct point_impl : point {
  explicit point_impl(const Json::Value& _json) : m_json(_json) {}
  int get_x() const override { return m_x.get(m_json, "x", nullptr); }
  const Json::Value& m_json;
  lazy_value<numeric_value> m_x;
};

TEST(lazy_value_test, a_part_object_is_required_or_optional_and_reads_its_fields_when_asked) {
  // "bad" is an object without "x", and "flat" is a number, not an object.
  const auto value = json(R"({"at":{"x":1.9},"bad":{"y":1},"flat":7})");

  const lazy_value<object_value<point, point_impl>> at;
  // numeric_value drops the fraction of 1.9.
  EXPECT_EQ(at.get(value, "at", nullptr).get_x(), 1);
  const lazy_value<object_value<point, point_impl>> flat;
  EXPECT_EQ(message_of([&] { flat.get(value, "flat", nullptr); }), R"("flat" is not an object!)");

  const lazy_value<optional_value<object_value<point, point_impl>>> bad;
  // The optional part is present because "bad" is an object; the missing field shows up only when
  // get_x reads it, as a required-field error.
  const auto part = bad.get(value, "bad", nullptr);
  ASSERT_TRUE(part) << "the part exists; only its field is missing";
  EXPECT_EQ(message_of([&] { part->get_x(); }), R"("x" is not a number!)");
  // The extra parentheses keep the commas in the template arguments from splitting the macro
  // arguments.
  EXPECT_FALSE((lazy_value<optional_value<object_value<point, point_impl>>>().get(value, "flat", nullptr)));
}

}  // namespace
}  // namespace kavo::libs::context_utils
