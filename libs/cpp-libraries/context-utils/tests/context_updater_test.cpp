/*
 * Checks how context_updater routes notification text to the callback registered for its object
 * kind and action, and position text to the position callback. The fixture registers a recording
 * callback for each listed kind and action and for the extra groups, association and position
 * hooks. Each callback appends its name and the "n" member of the received JSON to m_received, so
 * a test can tell which callback ran and with what input. outcome runs one handle_notify and
 * reduces the result to one string: the single recorded entry, "ignored" or the thrown message.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "impl/context_updater.h"
#include "impl/object_infos.h"
#include "json_test_helpers.h"

namespace kavo::libs::context_utils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::message_of;
using ::testing::StartsWith;

// An updater with a callback for every kind and action, each recording its
// own name and the "n" member of what it received.
class context_updater_test : public ::testing::Test {
 protected:
  // Each kind gets its created, updated and deleted callbacks, named from its m_rest_json_name, so
  // a ZAN_ANCHOR created with n 1 records "zan_anchors created 1".
  context_updater_test() {
    const std::vector<const object_info*> kinds = {&object_infos::zone,       &object_infos::trackable_object,
                                                   &object_infos::zan_anchor, &object_infos::sublocation,
                                                   &object_infos::node,       &object_infos::alarm};
    for (const auto* info : kinds) {
      m_updater.on_creating(*info, record(info->m_rest_json_name + " created"));
      m_updater.on_updating(*info, record(info->m_rest_json_name + " updated"));
      m_updater.on_deleting(*info, record(info->m_rest_json_name + " deleted"));
    }
    // These hooks take no object_info, so they are registered one by one; groups and association
    // have no deleting hook, and their cases below expect "ignored".
    m_updater.on_trackable_object_groups_updating(record("groups updated"));
    m_updater.on_trackable_object_association_creating(record("association created"));
    m_updater.on_trackable_object_association_updating(record("association updated"));
    m_updater.on_pos(record("pos"));
  }

  context_updater::callback record(const std::string& _name) {
    // The lambda captures _name by value, because the callback runs long after this call has
    // returned.
    return [this, _name](const json_notify& _notify) {
      m_received.push_back(_name + " " + core::json::to_string(_notify.get_json()["n"]));
    };
  }

  // What handle_notify did with the text: the callback reached, "ignored", or the exception's message.
  std::string outcome(const std::string& _text) {
    // Cleared first so each outcome sees only the calls made by its own text.
    m_received.clear();
    // message_of yields "no exception" when the call returns normally, which is what the next
    // check relies on.
    const auto message = message_of([&] { m_updater.handle_notify(_text); });
    if (message != "no exception") {
      // A rejected notification must not reach any callback before it throws.
      EXPECT_THAT(m_received, IsEmpty());
      return "throws " + message;
    }
    if (m_received.empty()) {
      return "ignored";
    }
    // One notification must run at most one callback; a second entry would be dispatch to two
    // hooks.
    EXPECT_EQ(m_received.size(), 1u);
    return m_received.front();
  }

  context_updater m_updater;
  std::vector<std::string> m_received;
};

TEST_F(context_updater_test, notification_goes_to_the_callback_of_its_kind_and_action) {
  struct notify_case {
    std::string text;
    std::string outcome;
  };
  // Matching is case-insensitive on both object and action, as the mixed-case rows show; an
  // unknown action or object is ignored, while a missing or non-string field throws.
  const std::vector<notify_case> cases = {
      {R"({"object":"ZAN_ANCHOR","action":"created","n":1})", "zan_anchors created 1"},
      {R"({"object":"zan_anchor","action":"CREATED","n":2})", "zan_anchors created 2"},
      {R"({"object":"Sublocation","action":"Updated","n":3})", "sublocations updated 3"},
      {R"({"object":"SUBLOCATION","action":"deleted","n":4})", "sublocations deleted 4"},
      {R"({"object":"ZONE","action":"deleted","n":5})", "zones deleted 5"},
      {R"({"object":"TRACKABLE_OBJECT","action":"updated","n":6})", "trackableObjects updated 6"},
      {R"({"object":"NODE","action":"created","n":7})", "nodes created 7"},
      {R"({"object":"TRACKABLE_OBJECT_GROUPS","action":"updated","n":8})", "groups updated 8"},
      {R"({"object":"TRACKABLE_OBJECT_ASSOCIATION","action":"created","n":9})", "association created 9"},
      {R"({"object":"trackable_object_association","action":"updated","n":10})", "association updated 10"},
      // Actions that the kind does not have.
      {R"({"object":"SUBLOCATION","action":"moved"})", "ignored"},
      {R"({"object":"TRACKABLE_OBJECT_GROUPS","action":"created"})", "ignored"},
      {R"({"object":"TRACKABLE_OBJECT_ASSOCIATION","action":"deleted"})", "ignored"},
      // Objects nobody handles, with or without an action: alarms are never notified.
      {R"({"object":"ROOM","action":"created"})", "ignored"},
      {R"({"object":"","action":"created"})", "ignored"},
      {R"({"object":"NWK_SETTINGS","plist":{"project_uid":"p1"}})", "ignored"},
      {R"({"object":"NWK_SETTINGS","action":5})", "ignored"},
      // A kind it knows needs its action.
      {R"({"object":"ZAN_ANCHOR","plist":{}})", R"(throws "action" is not a string!)"},
      {R"({"object":"SUBLOCATION","action":["created"]})", R"(throws "action" is not a string!)"},
      {R"({"object":"TRACKABLE_OBJECT_GROUPS"})", R"(throws "action" is not a string!)"},
      {R"({"object":5,"action":"created"})", R"(throws "object" is not a string!)"},
      {R"({"action":"created"})", R"(throws "object" is not a string!)"},
      {R"(["ZAN_ANCHOR"])", R"(throws "object" is not a string!)"},
  };
  // SCOPED_TRACE adds the failing text to the failure message, since all cases share one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text), c.outcome);
  }
}

TEST_F(context_updater_test, text_that_is_not_json_throws_a_parse_error) {
  // Covers an unterminated object, an empty string and plain words; both entry points must report
  // the same parse error before any routing.
  for (const auto* text : {"{", "", "ZAN_ANCHOR created"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(outcome(text), StartsWith("throws parse_error: "));
    EXPECT_THAT(message_of([&] { m_updater.handle_pos(text); }), StartsWith("parse_error: "));
  }
}

TEST_F(context_updater_test, a_later_callback_replaces_the_earlier_and_unset_ones_are_passed_over) {
  // Registering again for the same kind and action replaces the fixture's callback rather than
  // adding a second one.
  m_updater.on_zan_anchor_creating(record("replacement"));
  EXPECT_EQ(outcome(R"({"object":"ZAN_ANCHOR","action":"created","n":1})"), "replacement 1");
  // A null callback leaves the slot unset, and the notification is ignored rather than throwing.
  m_updater.on_sublocation_deleting(nullptr);
  EXPECT_EQ(outcome(R"({"object":"SUBLOCATION","action":"deleted","n":2})"), "ignored");

  // An updater with nothing registered must still accept both kinds of message.
  context_updater bare;
  EXPECT_NO_THROW(bare.handle_notify(R"({"object":"ZAN_ANCHOR","action":"created"})"));
  EXPECT_NO_THROW(bare.handle_pos(R"({"n":1})"));
}

// The callback runs to its end with what it captured, though it replaced itself.
TEST_F(context_updater_test, a_callback_may_replace_itself) {
  // The name lives in the closure, so the push after the replacement must still read the old
  // closure's captured value.
  m_updater.on_zan_anchor_updating([this, name = std::string("self-replacing")](const json_notify&) {
    m_updater.on_zan_anchor_updating(record("next"));
    m_received.push_back(name);
  });
  // This text has no "n", and the result is still "self-replacing" because this callback never
  // reads it.
  EXPECT_EQ(outcome(R"({"object":"ZAN_ANCHOR","action":"updated"})"), "self-replacing");
  // The second call proves the replacement made during the first call took effect.
  EXPECT_EQ(outcome(R"({"object":"ZAN_ANCHOR","action":"updated","n":3})"), "next 3");
}

TEST_F(context_updater_test, position_messages_go_to_the_position_callback) {
  // Position text has no object or action field and goes straight to the on_pos callback.
  m_updater.handle_pos(R"({"n":1})");
  EXPECT_THAT(m_received, ElementsAre("pos 1"));
}

}  // namespace
}  // namespace kavo::libs::context_utils
