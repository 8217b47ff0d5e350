/*
 * Tests zan_anchor_impl and sublocation_impl, which read object fields from JSON that comes in two
 * forms: json_object wraps one object from a listing, and json_notify wraps a notification whose
 * "plist" holds the object and whose "ts" and "ms" give its time. Getters read their fields on
 * demand, so a bad field throws only from its own getter, and parts such as node, position and
 * device_config are optional objects read the same way. The tests check each conversion, the
 * messages naming the key and expected type, that a failed read keeps nothing, and that a copy
 * reads its own JSON.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "impl/json_value.h"
#include "impl/objects/sublocation_impl.h"
#include "impl/objects/zan_anchor_impl.h"
#include "json_test_helpers.h"

namespace kavo::libs::context_utils::objects {
namespace {

using testing::copied;
using testing::json;
using testing::message_of;

// A listing entry with every anchor field filled; the cases below each spoil one of them.
const std::string full_anchor = R"({
  "uid": "a1", "name": "North", "sublocation_uid": "s1", "project_uid": "p1", "company_uid": "c1",
  "updated_at": "2024-01-02T03:04:05.250Z",
  "node": {"responsive": true, "mac_address": "AA:BB:CC:DD:EE:01", "node_id": 17},
  "position": {"x": 1.9, "y": -2, "z": 0},
  "device_config": {"battery": true}
})";

zan_anchor_impl listed_anchor(const std::string& _text) {
  return zan_anchor_impl(json_object(json(_text)));
}

TEST(zan_anchor_test, listed_anchor_reads_every_field_and_part) {
  const auto anchor = listed_anchor(full_anchor);

  EXPECT_EQ(anchor.get_uid(), "a1");
  EXPECT_EQ(anchor.get_name(), "North");
  EXPECT_EQ(anchor.get_sublocation_uid(), "s1");
  EXPECT_EQ(anchor.get_project_uid(), "p1");
  EXPECT_EQ(anchor.get_company_uid(), "c1");
  // The .250 in updated_at gives the last 250 ms.
  EXPECT_EQ(anchor.get_updated_at(), timestamp(std::chrono::milliseconds(1704164645250)));
  const auto node = anchor.get_node();
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->get_responsive());
  EXPECT_EQ(node->get_mac_address(), "AA:BB:CC:DD:EE:01");
  // node_id is read as an unsigned int.
  EXPECT_EQ(node->get_node_id(), 17u);
  const auto position = anchor.get_position();
  ASSERT_TRUE(position);
  EXPECT_EQ(position->get_x(), 1) << "the fraction is dropped";
  EXPECT_EQ(position->get_y(), -2);
  EXPECT_EQ(position->get_z(), 0);
  const auto config = anchor.get_device_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->get_battery(), true);
}

// Each case spoils one field of the full anchor; only its getter throws, with the key and the type word.
TEST(zan_anchor_test, a_missing_or_mistyped_required_field_throws_from_its_getter_only) {
  struct field_case {
    std::string field;
    std::string value;  // empty: the field is removed
    std::function<void(const zan_anchor&)> read;
    std::string message;
  };
  // The cases cover a missing key, a wrong type, null, an array, unparsable time text, and bad
  // fields inside the node and position parts.
  const std::vector<field_case> cases = {
      {"uid", "", [](const zan_anchor& _a) { _a.get_uid(); }, R"("uid" is not a string!)"},
      {"uid", "7", [](const zan_anchor& _a) { _a.get_uid(); }, R"("uid" is not a string!)"},
      {"name", "null", [](const zan_anchor& _a) { _a.get_name(); }, R"("name" is not a string!)"},
      {"sublocation_uid", "", [](const zan_anchor& _a) { _a.get_sublocation_uid(); },
       R"("sublocation_uid" is not a string!)"},
      {"project_uid", "[]", [](const zan_anchor& _a) { _a.get_project_uid(); }, R"("project_uid" is not a string!)"},
      {"company_uid", "", [](const zan_anchor& _a) { _a.get_company_uid(); }, R"("company_uid" is not a string!)"},
      {"updated_at", "", [](const zan_anchor& _a) { _a.get_updated_at(); }, R"("updated_at" is not a string!)"},
      {"updated_at", R"("2024-01-02")", [](const zan_anchor& _a) { _a.get_updated_at(); },
       R"(failed to parse timestamp: "updated_at")"},
      {"node", R"({"responsive":1,"mac_address":"m","node_id":1})",
       [](const zan_anchor& _a) { _a.get_node()->get_responsive(); }, R"("responsive" is not a bool!)"},
      {"node", R"({"responsive":true,"node_id":1})", [](const zan_anchor& _a) { _a.get_node()->get_mac_address(); },
       R"("mac_address" is not a string!)"},
      {"node", R"({"responsive":true,"mac_address":"m","node_id":-5})",
       [](const zan_anchor& _a) { _a.get_node()->get_node_id(); }, R"("node_id" is not an unsigned int!)"},
      {"position", R"({"x":1,"y":2})", [](const zan_anchor& _a) { _a.get_position()->get_z(); },
       R"("z" is not a number!)"},
      {"position", R"({"x":"1","y":2,"z":3})", [](const zan_anchor& _a) { _a.get_position()->get_x(); },
       R"("x" is not a number!)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " = " + (c.value.empty() ? "(absent)" : c.value));
    auto spoilt = json(full_anchor);
    if (c.value.empty()) {
      spoilt.removeMember(c.field);
    } else {
      // Wrapping the value text in an object lets json parse scalars, null and arrays alike; ["v"]
      // then takes the value out.
      spoilt[c.field] = json(R"({"v":)" + c.value + "}")["v"];
    }
    const zan_anchor_impl anchor{json_object(spoilt)};
    EXPECT_EQ(message_of([&] { c.read(anchor); }), c.message);
    // A second call throws again, so the failed read left nothing behind.
    EXPECT_EQ(message_of([&] { c.read(anchor); }), c.message) << "nothing is kept after a failure";
    // Other fields still read, since the failure stays in its own getter; "uid" is skipped because
    // it is the field spoilt there.
    if (c.field != "uid") {
      EXPECT_EQ(anchor.get_uid(), "a1");
    }
  }
}

TEST(zan_anchor_test, absent_or_mistyped_parts_are_empty) {
  // An array position and a string node give empty parts rather than errors; device_config is
  // simply missing.
  const auto bare = listed_anchor(R"({"uid":"a1","position":[1,2,3],"node":"n"})");
  EXPECT_FALSE(bare.get_node());
  EXPECT_FALSE(bare.get_position());
  EXPECT_FALSE(bare.get_device_config());

  // device_config is an object here, so the part exists, but a missing or string battery reads as
  // none.
  for (const auto& config : {R"({})", R"({"battery":"yes"})"}) {
    SCOPED_TRACE(config);
    const auto anchor = listed_anchor(std::string(R"({"uid":"a1","device_config":)") + config + "}");
    ASSERT_TRUE(anchor.get_device_config());
    EXPECT_EQ(anchor.get_device_config()->get_battery(), boost::none);
  }
}

// The copy's parts must read the copy's JSON: the original is gone when they are read.
TEST(zan_anchor_test, a_copy_reads_its_own_json) {
  // Reading node and position first means any values they keep already exist when the original is
  // copied.
  auto original = std::make_unique<zan_anchor_impl>(json_object(json(full_anchor)));
  ASSERT_TRUE(original->get_node());
  ASSERT_EQ(original->get_position()->get_x(), 1);
  const zan_anchor_impl copy(*original);
  // After this, any reference the copy still held into the original's JSON would dangle.
  original.reset();

  ASSERT_TRUE(copy.get_node());
  EXPECT_EQ(copy.get_node()->get_mac_address(), "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(copy.get_position()->get_y(), -2);
}

// _times is appended after plist, so it must start with a comma.
std::string notification(const std::string& _plist, const std::string& _times) {
  return R"({"object":"ZAN_ANCHOR","action":"updated","plist":)" + _plist + _times + "}";
}

TEST(zan_anchor_test, notified_anchor_takes_its_fields_from_plist_and_its_time_from_the_notification) {
  // ts counts seconds and ms adds milliseconds: 1704164645 s and 250 ms give 1704164645250 ms.
  const zan_anchor_impl anchor{json_notify(json(notification(full_anchor, R"(,"ts":1704164645,"ms":250)")))};
  EXPECT_EQ(anchor.get_uid(), "a1");
  EXPECT_EQ(anchor.get_node()->get_node_id(), 17u);
  EXPECT_EQ(anchor.get_updated_at(), timestamp(std::chrono::milliseconds(1704164645250)))
      << "ts and ms, not the updated_at of plist";
}

TEST(zan_anchor_test, notification_time_needs_both_ts_and_ms) {
  struct time_case {
    std::string times;
    std::string message;
  };
  // Both keys must be unsigned ints; a negative or string ts fails just as a missing one does.
  const std::vector<time_case> cases = {
      {R"(,"ts":1704164645)", R"("ms" is not an unsigned int!)"},
      {R"(,"ms":250)", R"("ts" is not an unsigned int!)"},
      {R"(,"ts":-1,"ms":250)", R"("ts" is not an unsigned int!)"},
      {R"(,"ts":"1704164645","ms":250)", R"("ts" is not an unsigned int!)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times);
    const zan_anchor_impl anchor{json_notify(json(notification(full_anchor, c.times)))};
    EXPECT_EQ(message_of([&] { anchor.get_updated_at(); }), c.message);
  }
}

TEST(zan_anchor_test, notification_without_an_object_in_plist_has_no_fields) {
  // With no plist, an array plist or a string plist, every field reads as absent, while the time
  // still comes from ts and ms.
  for (const auto& text : {R"({"object":"ZAN_ANCHOR","ts":1,"ms":2})", R"({"plist":[1],"ts":1,"ms":2})",
                           R"({"plist":"a1","ts":1,"ms":2})"}) {
    SCOPED_TRACE(text);
    const zan_anchor_impl anchor{json_notify(json(text))};
    EXPECT_EQ(message_of([&] { anchor.get_uid(); }), R"("uid" is not a string!)");
    EXPECT_FALSE(anchor.get_node());
    EXPECT_EQ(anchor.get_updated_at(), timestamp(1, 2));
  }
  // A listing entry that is not an object behaves the same way.
  const zan_anchor_impl listed{json_object(json("42"))};
  EXPECT_EQ(message_of([&] { listed.get_uid(); }), R"("uid" is not a string!)");
}

TEST(sublocation_test, only_uid_and_time_are_required) {
  // Only uid and updated_at throw when bad; every other sublocation field is optional.
  const sublocation_impl full{json_object(json(R"({
    "uid": "s1", "updated_at": "2024-01-02 03:04:05", "name": "Hall", "project_name": "Plant",
    "project_uid": "p1", "company_uid": "c1", "location_uid": "l1", "id": 12.5,
    "offset_x": -3, "offset_y": 4.75, "offset_z": 0
  })"))};
  EXPECT_EQ(full.get_uid(), "s1");
  EXPECT_EQ(full.get_updated_at(), timestamp(std::chrono::milliseconds(1704164645000)));
  // These getters return optional references; copied turns them into values to compare.
  EXPECT_EQ(copied(full.get_name()), std::string("Hall"));
  EXPECT_EQ(copied(full.get_project_name()), std::string("Plant"));
  EXPECT_EQ(copied(full.get_project_uid()), std::string("p1"));
  EXPECT_EQ(copied(full.get_company_uid()), std::string("c1"));
  EXPECT_EQ(copied(full.get_location_uid()), std::string("l1"));
  // 12.5 gives an id of 12, and offset_y 4.75 gives 4.
  EXPECT_EQ(full.get_id(), 12u);
  EXPECT_EQ(full.get_offset_x(), -3);
  EXPECT_EQ(full.get_offset_y(), 4);
  EXPECT_EQ(full.get_offset_z(), 0);

  // Mistyped optional fields read as none rather than throwing.
  const sublocation_impl bare{json_object(json(R"({"project_uid": 5, "id": -1, "offset_x": "3"})"))};
  EXPECT_EQ(message_of([&] { bare.get_uid(); }), R"("uid" is not a string!)");
  EXPECT_EQ(message_of([&] { bare.get_updated_at(); }), R"("updated_at" is not a string!)");
  EXPECT_FALSE(bare.get_name());
  EXPECT_FALSE(bare.get_project_uid());
  EXPECT_EQ(bare.get_id(), boost::none) << "-1 is no unsigned id";
  EXPECT_EQ(bare.get_offset_x(), boost::none);
}

TEST(sublocation_test, notified_sublocation_reads_plist_and_the_notification_time) {
  // The 2020 updated_at in plist is ignored; the time comes from ts plus 5 ms.
  const sublocation_impl notified{json_notify(json(
      R"({"object":"SUBLOCATION","action":"created","plist":{"uid":"s2","updated_at":"2020-01-01T00:00:00Z"},"ts":1704164645,"ms":5})"))};
  EXPECT_EQ(notified.get_uid(), "s2");
  EXPECT_EQ(notified.get_updated_at(), timestamp(std::chrono::milliseconds(1704164645005)));
}

}  // namespace
}  // namespace kavo::libs::context_utils::objects
