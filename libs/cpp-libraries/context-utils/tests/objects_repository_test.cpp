/*
 * Tests objects_repository, which holds item objects keyed by uid and tells subscribed observers
 * about created, updated and deleting events, each carrying the timestamp passed to the call. The
 * event_log helper records each event as text such as "created a first @1000" and can run an
 * on_event callback, which the tests use to change the repository from inside an event. The cases
 * fix the order of re-entrant calls: a removal asked for during an event runs after every observer
 * has seen that event, an update made during an event is delivered at once, and an observer's
 * exception stops delivery but keeps the change. A subscription lasts as long as the handle
 * subscribe returns.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context_utils/objects_repository.h"
#include "repository_test_helpers.h"

namespace kavo::libs::context_utils {
namespace {

using event_log = testing::event_log<testing::item>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::item;
using testing::make_item;

using repository = objects_repository<item>;

// Different times, so each event shows which call's timestamp it carries.
const timestamp t1(std::chrono::milliseconds(1000));
const timestamp t2(std::chrono::milliseconds(2000));

TEST(objects_repository_test, same_uid_is_created_once_then_updated_with_the_new_object) {
  repository objects;
  event_log log;
  const auto subscription = objects.subscribe(log);

  objects.update_or_add(make_item("a", "first"), t1);
  // The second call with uid "a" replaces the stored object and reports updated, not a second
  // created; the count of one below confirms a single entry.
  objects.update_or_add(make_item("a", "second"), t2);

  EXPECT_THAT(log.events, ElementsAre("created a first @1000", "updated a second @2000"));
  EXPECT_EQ(objects.get("a").text, "second");
  int count = 0;
  // The comma expression counts the visit and returns true to keep walking.
  objects.for_each([&](const item&) { return ++count, true; });
  EXPECT_EQ(count, 1);
}

TEST(objects_repository_test, removal_tells_observers_while_the_object_still_exists) {
  repository objects;
  objects.update_or_add(make_item("a", "x"), t1);
  event_log log;
  const auto subscription = objects.subscribe(log);
  // The callback runs after the event is logged, so "held" records that the object still existed
  // while observers heard deleting.
  log.on_event = [&](const std::string&) { log.events.push_back(objects.is_exists("a") ? "held" : "gone"); };

  objects.remove("b", t2);
  EXPECT_THAT(log.events, IsEmpty()) << "an unknown uid produces no event";
  objects.remove("a", t2);
  EXPECT_THAT(log.events, ElementsAre("deleting a x @2000", "held"));
  EXPECT_FALSE(objects.is_exists("a"));
}

TEST(objects_repository_test, for_each_walks_in_uid_order_and_stops_when_asked) {
  repository objects;
  // Upper-case "B" comes first because uids compare by byte value, and upper-case letters have
  // lower codes in ASCII.
  for (const auto* uid : {"c", "a", "b", "B"}) {
    objects.update_or_add(make_item(uid, ""), t1);
  }
  std::vector<std::string> seen;
  EXPECT_TRUE(objects.for_each([&](const item& _item) { return seen.push_back(_item.uid), true; }));
  EXPECT_THAT(seen, ElementsAre("B", "a", "b", "c")) << "byte-wise order";

  seen.clear();
  // Returning false stops the walk at "a" and makes for_each return false; it returns true only
  // when every visit returned true.
  EXPECT_FALSE(objects.for_each([&](const item& _item) { return seen.push_back(_item.uid), _item.uid != "a"; }));
  EXPECT_THAT(seen, ElementsAre("B", "a"));

  seen.clear();
  objects.for_each([&](const item& _item) {
    seen.push_back(_item.uid);
    const_cast<repository&>(objects).remove(_item.uid, t2);
    return true;
  });
  EXPECT_THAT(seen, ElementsAre("B", "a", "b", "c")) << "removing the visited object does not end the walk";
}

TEST(objects_repository_test, subscription_lasts_as_long_as_its_one_handle) {
  repository objects;
  event_log first;
  event_log second;
  // Not const, so it can be moved from below.
  auto first_handle = objects.subscribe(first);
  {
    const auto second_handle = objects.subscribe(second);
    objects.update_or_add(make_item("a", ""), t1);
  }
  objects.update_or_add(make_item("b", ""), t1);
  EXPECT_THAT(second.events, ElementsAre("created a  @1000"));

  // The second move takes from an already empty handle; destroying that empty handle leaves the
  // subscription now held by moved in place.
  auto moved = std::move(first_handle);
  { const auto dropped = std::move(first_handle); }
  objects.update_or_add(make_item("c", ""), t1);
  EXPECT_THAT(first.events, ElementsAre("created a  @1000", "created b  @1000", "created c  @1000"))
      << "a moved-from handle unsubscribes nothing";
  { const auto gone = std::move(moved); }
  objects.update_or_add(make_item("d", ""), t1);
  EXPECT_EQ(first.events.size(), 3u);
}

// Observers that remove the object of the event they are handling: every
// observer still gets the event with the object alive, and the removal follows.
TEST(objects_repository_test, removal_asked_for_during_an_event_follows_the_event) {
  struct event_case {
    std::string name;
    std::function<void(repository&)> trigger;
    std::vector<std::string> expected;
  };
  // In each case first asks for the removal during the event about the new object, and second
  // asserts that the object still exists whenever it gets an event.
  const std::vector<event_case> cases = {
      {"creating",
       [](repository& _r) { _r.update_or_add(make_item("a", "new"), t1); },
       {"first: created a new @1000", "second: created a new @1000", "first: deleting a new @2000",
        "second: deleting a new @2000"}},
      {"updating",
       [](repository& _r) {
         _r.update_or_add(make_item("a", "old"), t1);
         _r.update_or_add(make_item("a", "new"), t1);
       },
       {"first: created a old @1000", "second: created a old @1000", "first: updated a new @1000",
        "second: updated a new @1000", "first: deleting a new @2000", "second: deleting a new @2000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository objects;
    std::vector<std::string> events;
    // Both logs write to one shared vector, each line prefixed with its observer, so the order
    // across observers is visible.
    event_log first("first: ", events);
    event_log second("second: ", events);
    const auto first_subscription = objects.subscribe(first);
    const auto second_subscription = objects.subscribe(second);
    first.on_event = [&](const std::string& _event) {
      // Ignoring deleting events keeps the observer from asking again during the removal it
      // caused; the " new " test leaves the earlier "old" events of the updating case alone.
      if (_event.find("deleting") == std::string::npos && _event.find(" new ") != std::string::npos) {
        objects.remove("a", t2);
      }
    };
    second.on_event = [&](const std::string&) { ASSERT_TRUE(objects.is_exists("a")); };

    c.trigger(objects);
    // Both observers see the event first, then both see deleting stamped with t2 from the deferred
    // removal.
    EXPECT_EQ(events, c.expected);
    EXPECT_FALSE(objects.is_exists("a"));
  }
}

// The observers after the one that replaced the object still get the object of their event.
TEST(objects_repository_test, object_replaced_during_its_event_lives_until_the_event_is_over) {
  repository objects;
  std::vector<std::string> events;
  event_log first("first: ", events);
  event_log second("second: ", events);
  const auto first_subscription = objects.subscribe(first);
  const auto second_subscription = objects.subscribe(second);
  first.on_event = [&](const std::string& _event) {
    if (_event.find("created") != std::string::npos) {
      // first replaces the object while its created event is still being delivered.
      objects.update_or_add(make_item("a", "new"), t2);
    }
  };

  objects.update_or_add(make_item("a", "old"), t1);
  // The update is delivered to every observer at once, nested inside the created event, and second
  // gets the created event afterwards with the old object still alive.
  EXPECT_THAT(events, ElementsAre("first: created a old @1000", "first: updated a new @2000",
                                  "second: updated a new @2000", "second: created a old @1000"));
  EXPECT_EQ(objects.get("a").text, "new");
}

TEST(objects_repository_test, removal_asked_for_while_the_object_is_being_removed_is_that_removal) {
  repository objects;
  objects.update_or_add(make_item("a", ""), t1);
  event_log log;
  const auto subscription = objects.subscribe(log);
  log.on_event = [&](const std::string&) { objects.remove("a", t2); };

  objects.remove("a", t1);
  // A single deleting event with t1: the remove called during it merges into the removal already
  // running instead of starting another.
  EXPECT_THAT(log.events, ElementsAre("deleting a  @1000"));
  EXPECT_FALSE(objects.is_exists("a"));
}

TEST(objects_repository_test, observer_exception_skips_the_rest_and_keeps_what_was_done) {
  repository objects;
  std::vector<std::string> events;
  event_log throwing("throwing: ", events);
  event_log later("later: ", events);
  const auto throwing_subscription = objects.subscribe(throwing);
  const auto later_subscription = objects.subscribe(later);
  // Throws on every event, so later never hears anything.
  throwing.on_event = [](const std::string&) { throw std::runtime_error("observer failed"); };

  EXPECT_THROW(objects.update_or_add(make_item("a", ""), t1), std::runtime_error);
  EXPECT_TRUE(objects.is_exists("a")) << "the insertion stays";
  EXPECT_THROW(objects.remove("a", t2), std::runtime_error);
  EXPECT_TRUE(objects.is_exists("a")) << "the entry is not erased";
  EXPECT_THAT(events, ElementsAre("throwing: created a  @1000", "throwing: deleting a  @2000"));

  // Without the throwing callback the removal completes.
  throwing.on_event = nullptr;
  objects.remove("a", t2);
  EXPECT_FALSE(objects.is_exists("a")) << "a failed event leaves no removal pending or blocked";
}

TEST(objects_repository_test, look_ups_and_the_range_see_the_held_objects) {
  repository objects;
  objects.update_or_add(make_item("b", "2"), t1);
  objects.update_or_add(make_item("a", "1"), t1);

  // try_get gives an empty result for an unknown uid, where get throws; add throws for a uid
  // already held and otherwise returns the stored object.
  EXPECT_EQ(objects.try_get("a")->text, "1");
  EXPECT_FALSE(objects.try_get("z"));
  EXPECT_THROW(objects.get("z"), core::exception);
  EXPECT_THROW(objects.add(make_item("a", "again"), t1), core::exception);
  EXPECT_EQ(objects.add(make_item("c", "3"), t1).text, "3");
  std::vector<std::string> texts;
  // get_range yields objects in uid order: a, b, c, despite the insertion order b, a, c.
  for (const auto& object : objects.get_range()) {
    texts.push_back(object.text);
  }
  EXPECT_THAT(texts, ElementsAre("1", "2", "3"));
}

TEST(objects_repository_test, writable_access_holds_back_a_removal_until_committed) {
  repository objects;
  objects.update_or_add(make_item("a", "old"), t1);
  event_log log;
  const auto subscription = objects.subscribe(log);
  {
    // try_get with a time gives writable access; the edit made through get() is reported as
    // updated, stamped with that time, once committed.
    auto writable = objects.try_get("a", t2);
    ASSERT_TRUE(writable);
    writable->get().text = "new";
    // While the writable access is out, the removal is held back and the object stays.
    objects.remove("a", t2);
    EXPECT_TRUE(objects.is_exists("a"));
    writable->commit();
  }
  // The update comes first, then the held-back removal, both at t2.
  EXPECT_THAT(log.events, ElementsAre("updated a new @2000", "deleting a new @2000"));
  EXPECT_FALSE(objects.is_exists("a"));
}

}  // namespace
}  // namespace kavo::libs::context_utils
