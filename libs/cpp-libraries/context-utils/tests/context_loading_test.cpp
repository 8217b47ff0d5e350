/*
 * Exercises the context library's loading paths against a real HTTP server on the local host:
 * start-up loads through the synchroniser and the initializer, periodic reloads of a manager on
 * simulated time, change notifications, the operations this build refuses, and the activity
 * reports. The fixture owns the server, a logger wired to a debug receiver, one events loop and a
 * client with one worker; start-up waits are recorded rather than slept. Each test scripts the
 * answers of a path in order, then checks the uids held, the events a subscribed log saw, the
 * request count and the library's log lines. Start-up loads block the caller, while reload answers
 * complete on the loop, so tests run the loop until the awaited event or line appears.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context_utils/activity_observer.h"
#include "context_utils/context_synchronizer.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "debug_receiver.h"
#include "fake_timers_manager.h"
#include "impl/context_initializer.h"
#include "impl/context_updater.h"
#include "impl/object_infos.h"
#include "impl/objects/sublocation_impl.h"
#include "impl/objects/zan_anchor_impl.h"
#include "impl/objects_repository_manager_impl.h"
#include "json_test_helpers.h"
#include "loop_runner.h"
#include "repository_test_helpers.h"
#include "test_http_server.h"

namespace kavo::libs::context_utils {
namespace {

using namespace std::chrono_literals;
using core::testing::fake_timers_manager;
using core::testing::test_http_server;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::message_of;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

using sublocations_manager = objects_repository_manager_impl<objects::sublocation, objects::sublocation_impl>;
using sublocation_log = testing::event_log<objects::sublocation>;

// Request targets of the two kinds; tests script answers under them and compare them with the
// targets the server received.
const std::string sublocations_path = "/api/private/sublocations/";
const std::string zan_anchors_path = "/api/private/zan_anchors/";
// Lines logged through the fixture's context_utils component start with this, built from the
// logger name "svel_test" and that component name.
const std::string component_prefix = "&svel_test:context_utils ";

// Delay holds the answer back on the server: long enough to outlast a client time limit, or to
// keep a reload in flight while the next one starts.
test_http_server::response answer(int _status, std::string _body, std::chrono::milliseconds _delay = 0ms) {
  test_http_server::response response;
  response.status = _status;
  response.body = std::move(_body);
  response.delay = _delay;
  return response;
}

// Only uid and updated_at are required; the updated_at carries milliseconds so the timestamp's
// fraction is parsed too.
std::string sublocation(const std::string& _uid) {
  return R"({"uid":")" + _uid + R"(","updated_at":"2024-01-02T03:04:05.250Z","project_uid":"p1"})";
}

// Every required anchor field is present, and the node's node_id of 3 is what the two-kinds test
// reads back.
std::string zan_anchor(const std::string& _uid) {
  return R"({"uid":")" + _uid +
         R"(","name":"n","sublocation_uid":"s1","project_uid":"p1","company_uid":"c1",)"
         R"("updated_at":"2024-01-02T03:04:05Z","node":{"responsive":true,"mac_address":"AA","node_id":3}})";
}

// Objects are inserted as given, unquoted, so list("k", {"1", "2"}) gives {"k":[1,2]}, which is
// how the walk test gets plain numbers as objects.
std::string list(const std::string& _key, const std::vector<std::string>& _objects) {
  std::string body = "{\"" + _key + "\":[";
  for (std::size_t i = 0; i < _objects.size(); ++i) {
    body += (i == 0 ? "" : ",") + _objects[i];
  }
  return body + "]}";
}

// An empty uid vector gives {"sublocations":[]}, a valid empty list.
std::string sublocations(const std::vector<std::string>& _uids) {
  std::vector<std::string> objects;
  for (const auto& uid : _uids) {
    objects.push_back(sublocation(uid));
  }
  return list("sublocations", objects);
}

// for_each walks in ascending uid order, so the result is sorted whatever order the answer listed;
// the comma expression pushes the uid and then returns true to keep walking.
std::vector<std::string> uids_of(const objects_repository<objects::sublocation>& _objects) {
  std::vector<std::string> uids;
  _objects.for_each([&](const objects::sublocation& _object) { return uids.push_back(_object.get_uid()), true; });
  return uids;
}

// Every report, in order, as "load <kind> ok|failed" or "notify '<object>' '<action>'".
class recording_observer : public activity_observer {
 public:
  void on_load(const std::string& _kind, bool _success) override {
    events.push_back("load " + _kind + (_success ? " ok" : " failed"));
  }
  void on_notification(const std::string& _object, const std::string& _action) override {
    events.push_back("notify '" + _object + "' '" + _action + "'");
  }

  // Tests read and clear this directly between cases, so only the reports of one case are
  // compared.
  std::vector<std::string> events;
};

// The context API is a real HTTP server on 127.0.0.1; the client has one
// worker thread, as in the service. Waits between start-up tries are
// recorded instead of slept.
class context_loading_test : public ::testing::Test {
 protected:
  // Connected in the constructor, before the synchroniser or initializer can log, so
  // component_lines sees every line from the start.
  context_loading_test() { m_logger.connect(m_receiver.endpoint()); }

  // Uses the create overload that takes a sleep function: each start-up retry pushes its wait onto
  // m_waits and then runs m_on_wait, which tests use to stop the loop at a chosen try. Without an
  // observer no reports are made.
  context_synchronizer::ptr make_synchronizer(activity_observer* _observer = nullptr) {
    return context_synchronizer::create(
        *m_client, *m_loop, m_logger,
        [this](std::chrono::milliseconds _wait) {
          m_waits.push_back(_wait);
          if (m_on_wait) {
            m_on_wait();
          }
        },
        _observer);
  }

  // A manager on simulated time, over an initializer and updater of the
  // test's own, which report to m_activity.
  std::unique_ptr<sublocations_manager> make_manager() {
    // Constructing the manager performs its start-up load through m_initializer, so the test must
    // script an answer first; its reloads fire only when the test advances m_timers.
    return std::make_unique<sublocations_manager>(object_infos::sublocation, m_initializer, m_updater, m_timers);
  }

  // Every line of the library's logger since the last call: a line of ours,
  // logged now, comes after all of them on the same socket.
  std::vector<std::string> component_lines() {
    // The counter makes each marker unique, so a call waits for its own line and not for an
    // earlier call's.
    const std::string marker = "log marker " + std::to_string(++m_log_markers);
    m_logger.info("%1%") % marker;
    std::vector<std::string> seen;
    // Every line received up to and including the marker lands in seen; a missed marker fails the
    // test but the lines seen so far are still filtered.
    EXPECT_TRUE(m_receiver.wait_for([&](const std::string& _line) { return _line.find(marker) != std::string::npos; },
                                    seen, core::testing::patience));
    std::vector<std::string> lines;
    for (const auto& line : seen) {
      // rfind at position 0 is a starts-with test: lines of other components are dropped.
      if (line.rfind(component_prefix, 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Runs the loop until a log line (of any component) contains the
  // fragment, and returns that line; empty when none came.
  std::string run_until_logged(const std::string& _fragment) {
    std::string found;
    // drain hands over the lines received since the last drain; the first matching line is kept
    // even when more arrive in the same batch, and the loop stops once one is found.
    core::testing::run_until(*m_loop, [&] {
      for (const auto& line : m_receiver.drain()) {
        if (found.empty() && line.find(_fragment) != std::string::npos) {
          found = line;
        }
      }
      return !found.empty();
    });
    return found;
  }

  // Moves simulated time to the next reload and waits until its request has arrived.
  void reload_after(std::chrono::nanoseconds _period) {
    // Counting before the advance makes the wait require exactly one new request, the one the
    // fired timer sent.
    const auto before = m_server.request_count();
    m_timers.advance(_period);
    ASSERT_TRUE(m_server.wait_for_requests(before + 1, core::testing::patience));
  }

  test_http_server m_server;
  core::testing::debug_receiver m_receiver;
  core::logger m_logger{"svel_test", "main"};
  core::component_logger::ptr m_component = m_logger.component("context_utils");
  core::core::ptr m_core = core::core::create(m_logger);
  core::events_loop::ptr m_loop = m_core->create_events_loop("test");
  // Ten-second time limit and one worker thread: requests are served one after another in the
  // order sent, which the dropped-reload test relies on.
  core::http::client::ptr m_client = m_loop->create_http_client(m_server.address(), 10s, {}, 1);
  // Simulated time: timers of managers built on it fire only inside advance.
  fake_timers_manager m_timers;
  std::vector<std::chrono::milliseconds> m_waits;
  std::function<void()> m_on_wait;
  recording_observer m_activity;
  // Members are initialised in declaration order, so the client, loop and component used here
  // already exist. Its waits go to m_waits too, and both it and m_updater report to m_activity.
  context_initializer m_initializer{*m_client, *m_loop, *m_component,
                                    [this](std::chrono::milliseconds _wait) { m_waits.push_back(_wait); }, m_activity};
  context_updater m_updater{m_activity};
  int m_log_markers = 0;
};

// --- the start-up load ---

TEST_F(context_loading_test, start_up_load_retries_every_five_seconds_until_the_list_comes) {
  // Three 503 answers before the list: four tries with a five-second wait between each pair, and
  // the list given as s2, s1 is held as s1, s2.
  m_server.script(sublocations_path, {answer(503, "busy"), answer(503, "busy"), answer(503, "busy"),
                                      answer(200, sublocations({"s2", "s1"}))});
  const auto synchronizer = make_synchronizer();

  // Blocks until a try succeeds; the three-hour period plays no part here.
  const auto manager = synchronizer->make_sublocations(3h);

  EXPECT_THAT(uids_of(manager->get_objects()), ElementsAre("s1", "s2"));
  EXPECT_THAT(m_waits, ElementsAre(5s, 5s, 5s));
  EXPECT_EQ(m_server.request_count(), 4u);
  std::vector<std::string> failures;
  // Each failed try logs its status, path and body on one line of the library's component.
  for (const auto& line : component_lines()) {
    if (line.find("Request failed") != std::string::npos) {
      failures.push_back(line);
    }
  }
  ASSERT_THAT(failures, SizeIs(3));
  for (const auto& line : failures) {
    EXPECT_THAT(line, HasSubstr("Request failed with code: 503, addr: /api/private/sublocations/, response busy"));
  }
}

TEST_F(context_loading_test, refused_connection_is_retried_as_a_failure_without_code) {
  // Nothing listens on that port, so the transfer itself fails: the logged code is -1 and the
  // response text is curl's error.
  const auto refused =
      m_loop->create_http_client("http://127.0.0.1:" + std::to_string(core::testing::refused_port()), 10s, {}, 1);
  // The sleep stops the loop, so the first wait ends the load with "Interrupted" after one try and
  // one logged line.
  context_initializer initializer(*refused, *m_loop, *m_component,
                                  [this](std::chrono::milliseconds) { m_loop->stop(); });

  EXPECT_EQ(message_of([&] { initializer.perform_get_request(sublocations_path); }), "Interrupted");
  const auto lines = component_lines();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("Request failed with code: -1, addr: /api/private/sublocations/, response "
                                  "curl_easy_perform failed:"));
}

TEST_F(context_loading_test, stopped_loop_ends_the_start_up_load) {
  m_server.script(sublocations_path, answer(503, "busy"));
  const auto synchronizer = make_synchronizer();

  // The loop is stopped inside the second wait; the load sees it when the wait returns, so no
  // third request is sent.
  m_on_wait = [this] {
    if (m_waits.size() == 2) {
      m_loop->stop();
    }
  };
  EXPECT_EQ(message_of([&] { synchronizer->make_sublocations(3h); }), "Interrupted");
  EXPECT_EQ(m_server.request_count(), 2u) << "no request after the loop stopped";

  // A load started on an already stopped loop throws before any request.
  EXPECT_EQ(message_of([&] { synchronizer->make_zan_anchors(3h); }), "Interrupted");
  EXPECT_EQ(m_server.request_count(), 2u) << "a stopped loop sends nothing";
}

TEST_F(context_loading_test, start_up_load_fails_on_a_list_it_cannot_read) {
  struct unreadable_case {
    std::string body;
    std::string message;
  };
  // Each body comes with a 200: not JSON, the list not an array, the list under the other kind's
  // key, a top-level array, a second object without uid, an object without updated_at, and an
  // unparseable timestamp. The messages name the key read, as make_exception builds them.
  const std::vector<unreadable_case> cases = {
      {"not json", "parse error: "},
      {R"({"sublocations":{"uid":"s1"}})", R"("sublocations" is not an array!)"},
      {R"({"zan_anchors":[]})", R"("sublocations" is not an array!)"},
      {R"([])", R"("sublocations" is not an array!)"},
      {list("sublocations", {sublocation("s1"), R"({"updated_at":"2024-01-02T03:04:05Z"})"}),
       R"("uid" is not a string!)"},
      {list("sublocations", {R"({"uid":"s1"})"}), R"("updated_at" is not a string!)"},
      {list("sublocations", {R"({"uid":"s1","updated_at":"yesterday"})"}),
       R"(failed to parse timestamp: "updated_at")"},
  };
  const auto synchronizer = make_synchronizer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    m_server.script(sublocations_path, answer(200, c.body));
    // Only the start of the message is compared, since a parse error goes on with the parser's own
    // text.
    EXPECT_THAT(message_of([&] { synchronizer->make_sublocations(3h); }), StartsWith(c.message));
  }
  EXPECT_THAT(m_waits, IsEmpty()) << "a 2xx answer is never retried";
}

TEST_F(context_loading_test, list_walk_visits_in_order_and_stops_when_asked) {
  const json_answer answer(testing::json(list("sublocations", {"1", "2", "3"})));
  std::vector<std::string> seen;
  // Each object is a single-digit number, so the first character of its styled text tells which it
  // is; returning false once two are seen stops the walk after the second.
  const auto visit = [&](const json_object& _object) {
    seen.push_back(_object.get_json().toStyledString().substr(0, 1));
    return seen.size() < 2;
  };
  // A walk stopped by the callback returns false; an empty list calls nothing and returns true.
  EXPECT_FALSE(m_initializer.for_each_object(object_infos::sublocation, answer, visit));
  EXPECT_THAT(seen, ElementsAre("1", "2"));

  seen.clear();
  EXPECT_TRUE(m_initializer.for_each_object(object_infos::sublocation,
                                            json_answer(testing::json(R"({"sublocations":[]})")), visit));
  EXPECT_THAT(seen, IsEmpty());
}

TEST_F(context_loading_test, both_kinds_load_from_their_own_paths) {
  m_server.script(sublocations_path, answer(200, sublocations({"s1"})));
  // The anchors are listed a2, a1 to show they are held in uid order as well.
  m_server.script(zan_anchors_path, answer(200, list("zan_anchors", {zan_anchor("a2"), zan_anchor("a1")})));
  const auto synchronizer = make_synchronizer();

  const auto sublocations = synchronizer->make_sublocations(3h);
  const auto anchors = synchronizer->make_zan_anchors(3h);

  EXPECT_THAT(uids_of(sublocations->get_objects()), ElementsAre("s1"));
  std::vector<std::string> anchor_uids;
  anchors->get_objects().for_each([&](const objects::zan_anchor& _anchor) {
    EXPECT_EQ(_anchor.get_node()->get_node_id(), 3u);
    return anchor_uids.push_back(_anchor.get_uid()), true;
  });
  EXPECT_THAT(anchor_uids, ElementsAre("a1", "a2"));
  // One GET per kind, each to its own path, in the order the managers were made.
  const auto requests = m_server.requests();
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, sublocations_path);
  EXPECT_EQ(requests[1].target, zan_anchors_path);
}

TEST_F(context_loading_test, initialize_loads_only_the_kinds_given_a_callback_in_a_fixed_order) {
  const auto synchronizer = make_synchronizer();
  synchronizer->initialize();
  // The synchroniser's initialize sets no creating callback, so no kind is loaded.
  EXPECT_EQ(m_server.request_count(), 0u) << "the service sets no callback";

  for (const auto* info : {&object_infos::zone, &object_infos::trackable_object, &object_infos::node}) {
    // Two empty objects per kind: the creating callbacks count six in all.
    m_server.script(info->m_rest_endpoint, answer(200, list(info->m_rest_json_name, {"{}", "{}"})));
  }
  int loaded = 0;
  const auto count = [&](const json_object&) { ++loaded; };
  // Registered node, zone, trackable object, yet the requests go trackable objects, zones, nodes,
  // which shows the order is the initializer's own.
  m_initializer.on_node_creating(count);
  m_initializer.on_zone_creating(count);
  m_initializer.on_trackable_object_creating(count);
  m_initializer.initialize();

  EXPECT_EQ(loaded, 6);
  std::vector<std::string> targets;
  for (const auto& request : m_server.requests()) {
    targets.push_back(request.target);
  }
  EXPECT_THAT(targets, ElementsAre("/api/private/track_obj/", "/api/private/zones/", "/api/private/nodes/"));
}

// --- the periodic reload ---

TEST_F(context_loading_test, first_reload_comes_one_period_after_it_was_set) {
  m_server.script(sublocations_path, answer(200, sublocations({"s1"})));
  const auto manager = make_manager();
  // The first reload counts from this call: 30 min plus 2 h 29 min is 2 h 59 min, still short of
  // the period, and one more minute brings the reload; the next comes one full period later.
  manager->set_update_period(3h);

  m_timers.advance(30min);
  m_timers.advance(2h + 29min);
  EXPECT_EQ(m_server.request_count(), 1u) << "only the start-up load so far";
  reload_after(1min);
  reload_after(3h);

  // After disable_timer no timer is left waiting, and twelve hours bring no fourth request within
  // 100 ms.
  manager->disable_timer();
  m_timers.advance(12h);
  EXPECT_EQ(m_timers.waiting_timers(), 0u);
  EXPECT_FALSE(m_server.wait_for_requests(4, 100ms));
}

TEST_F(context_loading_test, reload_reports_every_listed_object_and_removes_what_the_list_lacks) {
  // Held s1, s2, s3; the reload lists s3, s1, s4.
  m_server.script(sublocations_path,
                  {answer(200, sublocations({"s1", "s2", "s3"})), answer(200, sublocations({"s3", "s1", "s4"}))});
  const auto manager = make_manager();
  sublocation_log log;
  const auto subscription = manager->get_objects().subscribe(log);

  reload_after(30min);
  // Listed objects are reported in list order, updated for known uids and created for new ones,
  // and then s2, absent from the list, is deleted: four events.
  ASSERT_TRUE(core::testing::run_until(*m_loop, [&] { return log.events.size() >= 4; }));

  // Every event carries the simulated time of the reload, not the objects' updated_at, in the
  // log's "@count" form.
  const auto now = std::to_string(m_timers.current_timestamp().get_time_since_epoch().count());
  EXPECT_THAT(log.events,
              ElementsAre("updated s3 @" + now, "updated s1 @" + now, "created s4 @" + now, "deleting s2 @" + now));
  EXPECT_THAT(uids_of(manager->get_objects()), ElementsAre("s1", "s3", "s4"));
}

TEST_F(context_loading_test, failed_reload_is_logged_and_changes_nothing) {
  struct failure_case {
    std::string name;
    test_http_server::response response;
    std::chrono::seconds time_limit;
    std::string line;
  };
  // The first answer of each case fills the repository at start-up; the second fails the reload by
  // a 503, a 500 with an empty body, or a 2 s delay against a client limit of 1 s.
  const std::vector<failure_case> cases = {
      {"status", answer(503, "busy"), 10s,
       "Request failed with code: 503, addr: /api/private/sublocations/, response busy"},
      {"empty error body", answer(500, ""), 10s,
       "Request failed with code: 500, addr: /api/private/sublocations/, response "},
      // The one case that waits out a transfer: the client gives up after 1 s.
      {"time-out", answer(200, sublocations({}), 2s), 1s,
       "Request failed with code: -1, addr: /api/private/sublocations/, response curl_easy_perform failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left the loop stopped, which a start-up load takes for the end.
    m_loop->get_io_context().restart();
    // Each case gets a fresh server and client so that its time limit applies; the initializer has
    // no sleep and no observer.
    test_http_server server;
    server.script(sublocations_path, {answer(200, sublocations({"s1", "s2"})), c.response});
    const auto client = m_loop->create_http_client(server.address(), c.time_limit, {}, 1);
    context_initializer initializer(*client, *m_loop, *m_component);
    sublocations_manager manager(object_infos::sublocation, initializer, m_updater, m_timers);
    sublocation_log log;
    const auto subscription = manager.get_objects().subscribe(log);
    component_lines();

    m_timers.advance(30min);
    ASSERT_TRUE(server.wait_for_requests(2, core::testing::patience));
    const auto line = run_until_logged("Request failed with code:");
    EXPECT_THAT(line, StartsWith(component_prefix));
    EXPECT_THAT(line, HasSubstr(c.line));
    // With an empty body the line must end right after "response ": nothing is printed in its
    // place.
    if (c.response.body.empty()) {
      EXPECT_THAT(line, EndsWith(c.line)) << "an empty error text is no missing one";
    }

    // Waiting until the loop runs out of work ensures no completion is still pending when the log
    // and the repository are checked.
    ASSERT_TRUE(core::testing::runs_out_of_work(*m_loop));
    EXPECT_THAT(log.events, IsEmpty());
    EXPECT_THAT(uids_of(manager.get_objects()), ElementsAre("s1", "s2"));
  }
}

TEST_F(context_loading_test, reload_stops_at_an_unreadable_object_before_any_removal) {
  // The reload lists s1, then an object without uid, then s9.
  m_server.script(sublocations_path,
                  {answer(200, sublocations({"s1", "s2"})),
                   answer(200, list("sublocations", {sublocation("s1"), R"({"name":"no uid"})", sublocation("s9")}))});
  const auto manager = make_manager();
  sublocation_log log;
  const auto subscription = manager->get_objects().subscribe(log);

  reload_after(30min);
  // Listed objects are applied one by one: s1 is updated, the object without uid throws, so s9 is
  // never added and the removal of the unlisted s2, which comes after the walk, never runs.
  EXPECT_THAT(run_until_logged(R"("uid" is not a string!)"), Not(IsEmpty()))
      << "the loop logs what the completion threw";

  ASSERT_THAT(log.events, SizeIs(1));
  EXPECT_THAT(log.events[0], StartsWith("updated s1 @"));
  EXPECT_THAT(uids_of(manager->get_objects()), ElementsAre("s1", "s2"));
}

// One worker: the first answer arrives first, after the second reload replaced its request.
TEST_F(context_loading_test, reload_in_flight_is_dropped_by_the_next) {
  // Start-up s1, s2; the first reload's answer, lacking s2, is delayed 300 ms; the second reload
  // lists s1, s2, s3.
  m_server.script(sublocations_path, {answer(200, sublocations({"s1", "s2"})), answer(200, sublocations({"s1"}), 300ms),
                                      answer(200, sublocations({"s1", "s2", "s3"}))});
  const auto manager = make_manager();
  sublocation_log log;
  const auto subscription = manager->get_objects().subscribe(log);

  reload_after(30min);
  // This second timer fires while the first reload is still waiting for its delayed answer.
  m_timers.advance(30min);
  // The three events are the second reload's: s1 and s2 updated and s3 created; the earlier
  // answer, which would have removed s2, is dropped.
  ASSERT_TRUE(core::testing::run_until(*m_loop, [&] { return log.events.size() >= 3; }));

  EXPECT_EQ(m_server.request_count(), 3u);
  EXPECT_THAT(log.events, SizeIs(3));
  for (const auto& event : log.events) {
    EXPECT_THAT(event, Not(HasSubstr("deleting"))) << "the dropped answer lacked s2";
  }
  EXPECT_THAT(uids_of(manager->get_objects()), ElementsAre("s1", "s2", "s3"));
}

// --- notifications ---

std::string notify(const std::string& _object, const std::string& _action, const std::string& _plist,
                   const std::string& _times = R"("ts":1704164645,"ms":250)") {
  // The event time is ts seconds plus ms milliseconds, so the defaults show in logs as
  // @1704164645250; a custom _times lets a case leave out ts or ms.
  return R"({"object":")" + _object + R"(","action":")" + _action + R"(","plist":)" + _plist + "," + _times + "}";
}

TEST_F(context_loading_test, notifications_change_the_repository_of_their_kind) {
  m_server.script(sublocations_path, answer(200, sublocations({"s1", "s2"})));
  const auto synchronizer = make_synchronizer();
  // Sent before any manager of the kind exists, so nobody applies it and s0 never appears.
  synchronizer->handle_notify(notify("SUBLOCATION", "created", sublocation("s0")));
  const auto manager = synchronizer->make_sublocations(3h);
  EXPECT_THAT(uids_of(manager->get_objects()), ElementsAre("s1", "s2")) << "before the manager nobody listened";
  sublocation_log log;
  const auto subscription = manager->get_objects().subscribe(log);

  // Object and action are matched whatever their case.
  synchronizer->handle_notify(notify("sublocation", "CREATED", sublocation("s3")));
  synchronizer->handle_notify(notify("SUBLOCATION", "updated", sublocation("s1")));
  synchronizer->handle_notify(notify("SUBLOCATION", "deleted", sublocation("s2"), R"("ts":1704164646,"ms":0)"));
  // An anchor notification and one with no action both leave the sublocation repository and its
  // log untouched.
  synchronizer->handle_notify(notify("ZAN_ANCHOR", "created", zan_anchor("a1")));
  synchronizer->handle_notify(R"({"object":"NWK_SETTINGS","plist":{"project_uid":"p1"}})");

  EXPECT_THAT(log.events,
              ElementsAre("created s3 @1704164645250", "updated s1 @1704164645250", "deleting s2 @1704164646000"));
  EXPECT_THAT(uids_of(manager->get_objects()), ElementsAre("s1", "s3"));
}

TEST_F(context_loading_test, notification_missing_a_required_field_changes_nothing) {
  struct broken_case {
    std::string text;
    std::string message;
  };
  // Causes: plist without uid, no ms, no ts, no plist at all (read as null, so again no uid), and
  // no action for a kind that is handled.
  const std::vector<broken_case> cases = {
      {notify("SUBLOCATION", "created", R"({"updated_at":"2024-01-02T03:04:05Z"})"), R"("uid" is not a string!)"},
      {notify("SUBLOCATION", "updated", sublocation("s9"), R"("ts":1704164645)"), R"("ms" is not an unsigned int!)"},
      {notify("SUBLOCATION", "deleted", sublocation("s1"), R"("ms":1)"), R"("ts" is not an unsigned int!)"},
      {R"({"object":"SUBLOCATION","action":"created","ts":1,"ms":1})", R"("uid" is not a string!)"},
      {R"({"object":"SUBLOCATION","plist":{"uid":"s1"},"ts":1,"ms":1})", R"("action" is not a string!)"},
  };
  m_server.script(sublocations_path, answer(200, sublocations({"s1"})));
  const auto synchronizer = make_synchronizer();
  const auto manager = synchronizer->make_sublocations(3h);
  sublocation_log log;
  const auto subscription = manager->get_objects().subscribe(log);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole message is compared here: each throws before the repository is touched.
    EXPECT_EQ(message_of([&] { synchronizer->handle_notify(c.text); }), c.message);
  }
  EXPECT_THAT(log.events, IsEmpty());
  EXPECT_THAT(uids_of(manager->get_objects()), ElementsAre("s1"));
}

TEST_F(context_loading_test, notification_after_the_manager_is_gone_does_nothing) {
  m_server.script(sublocations_path, answer(200, sublocations({"s1"})));
  auto manager = make_manager();
  // Destroying the manager takes it off the updater, so later notifications of its kind find
  // nothing to change and do not throw.
  manager.reset();
  EXPECT_NO_THROW(m_updater.handle_notify(notify("SUBLOCATION", "created", sublocation("s2"))));
  EXPECT_NO_THROW(m_updater.handle_notify(notify("SUBLOCATION", "deleted", sublocation("s1"))));
}

TEST_F(context_loading_test, operations_for_kinds_of_other_builds_say_so) {
  const auto synchronizer = make_synchronizer();
  const context_synchronizer::notify_callback on_notify = [](const json_notify&) {};
  const context_synchronizer::object_callback on_object = [](const json_object&) { return true; };
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"handle_pos", [&] { synchronizer->handle_pos("{}"); }},
      {"make_zones", [&] { synchronizer->make_zones(3h); }},
      {"on_zone_creating", [&] { synchronizer->on_zone_creating(on_notify); }},
      {"on_zone_updating", [&] { synchronizer->on_zone_updating(on_notify); }},
      {"on_zone_deleting", [&] { synchronizer->on_zone_deleting(on_notify); }},
      {"for_each_zone_on_server", [&] { synchronizer->for_each_zone_on_server(on_object); }},
      {"make_trackable_objects", [&] { synchronizer->make_trackable_objects(3h); }},
      {"on_trackable_object_creating", [&] { synchronizer->on_trackable_object_creating(on_notify); }},
      {"on_trackable_object_updating", [&] { synchronizer->on_trackable_object_updating(on_notify); }},
      {"on_trackable_object_deleting", [&] { synchronizer->on_trackable_object_deleting(on_notify); }},
      {"for_each_trackable_object_on_server", [&] { synchronizer->for_each_trackable_object_on_server(on_object); }},
      {"make_nodes", [&] { synchronizer->make_nodes(3h); }},
      {"for_each_alarm_on_server", [&] { synchronizer->for_each_alarm_on_server(on_object); }},
      {"on_pos", [&] { synchronizer->on_pos(on_notify); }},
      {"on_trackable_object_association_creating",
       [&] { synchronizer->on_trackable_object_association_creating(on_notify); }},
      {"on_trackable_object_association_updating",
       [&] { synchronizer->on_trackable_object_association_updating(on_notify); }},
      {"on_trackable_object_groups_updating", [&] { synchronizer->on_trackable_object_groups_updating(on_notify); }},
  };
  // Each refused operation names itself in the same message, and none of them sends a request.
  for (const auto& [name, call] : operations) {
    EXPECT_EQ(message_of(call), "context_synchronizer: " + name + " is not supported by this build");
  }
  EXPECT_EQ(m_server.request_count(), 0u);
}

// --- activity reports ---

TEST_F(context_loading_test, every_start_up_try_is_reported_with_its_kind) {
  m_server.script(sublocations_path, answer(200, sublocations({"s1"})));
  m_server.script(zan_anchors_path, {answer(503, "busy"), answer(200, list("zan_anchors", {zan_anchor("a1")}))});
  const auto synchronizer = make_synchronizer(&m_activity);

  const auto sublocations = synchronizer->make_sublocations(3h);
  const auto anchors = synchronizer->make_zan_anchors(3h);

  // Every try is reported, the failed one included, each named by its kind's list key; the one
  // retry waited five seconds.
  EXPECT_THAT(m_activity.events, ElementsAre("load sublocations ok", "load zan_anchors failed", "load zan_anchors ok"));
  EXPECT_THAT(m_waits, ElementsAre(5s));
}

TEST_F(context_loading_test, start_up_load_ending_in_an_exception_reports_its_tries) {
  struct start_up_case {
    std::string name;
    std::vector<test_http_server::response> answers;
    bool stop_on_wait;
    std::string message;
    std::vector<std::string> reports;
  };
  // Cases: not JSON, the list not an array, an object without updated_at, a retry followed by a
  // body that is not JSON, and a loop stopped during the first wait.
  const std::vector<start_up_case> cases = {
      {"not json", {answer(200, "not json")}, false, "parse error: ", {"load sublocations failed"}},
      {"no list",
       {answer(200, R"({"sublocations":{}})")},
       false,
       R"("sublocations" is not an array!)",
       {"load sublocations failed"}},
      {"unreadable object",
       {answer(200, list("sublocations", {sublocation("s1"), R"({"uid":"s2"})"}))},
       false,
       R"("updated_at" is not a string!)",
       {"load sublocations failed"}},
      {"retried, then not json",
       {answer(503, "busy"), answer(200, "not json")},
       false,
       "parse error: ",
       {"load sublocations failed", "load sublocations failed"}},
      // A stopped loop ends the load before the next try, which is never made.
      {"stopped loop", {answer(503, "busy")}, true, "Interrupted", {"load sublocations failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.script(sublocations_path, c.answers);
    // Captures the case by reference; replaced each case, so only the stopping case halts the
    // loop.
    m_on_wait = [&] {
      if (c.stop_on_wait) {
        m_loop->stop();
      }
    };
    // Cleared before the synchroniser is made, so only this case's tries are compared.
    m_activity.events.clear();
    const auto synchronizer = make_synchronizer(&m_activity);

    EXPECT_THAT(message_of([&] { synchronizer->make_sublocations(3h); }), StartsWith(c.message));
    EXPECT_EQ(m_activity.events, c.reports);
  }
}

TEST_F(context_loading_test, every_periodic_reload_is_reported_with_its_outcome) {
  struct reload_case {
    std::string name;
    test_http_server::response answer;
    std::string report;
  };
  // An empty list still counts as a successful load; a status, an unreadable body, a non-array
  // list or an unreadable object count as failures.
  const std::vector<reload_case> cases = {
      {"list", answer(200, sublocations({"s1", "s3"})), "load sublocations ok"},
      {"empty list", answer(200, sublocations({})), "load sublocations ok"},
      {"status", answer(503, "busy"), "load sublocations failed"},
      {"not json", answer(200, "not json"), "load sublocations failed"},
      {"no list", answer(200, R"({"sublocations":{}})"), "load sublocations failed"},
      {"unreadable object", answer(200, list("sublocations", {R"({"name":"no uid"})"})), "load sublocations failed"},
      {"list again", answer(200, sublocations({"s2"})), "load sublocations ok"},
  };
  // One answer sequence for the whole test: the start-up list first, then one answer per case,
  // taken by the reloads in order.
  std::vector<test_http_server::response> answers = {answer(200, sublocations({"s1", "s2"}))};
  for (const auto& c : cases) {
    answers.push_back(c.answer);
  }
  m_server.script(sublocations_path, answers);
  const auto manager = make_manager();
  ASSERT_THAT(m_activity.events, ElementsAre("load sublocations ok")) << "the start-up load";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_activity.events.clear();
    reload_after(30min);
    // The report is made when the reload's completion runs on the loop, so the loop is run until
    // it comes.
    ASSERT_TRUE(core::testing::run_until(*m_loop, [&] { return !m_activity.events.empty(); }));
    EXPECT_THAT(m_activity.events, ElementsAre(c.report));
  }
  // The last successful reload listed only s2, so it is all that remains.
  EXPECT_THAT(uids_of(manager->get_objects()), ElementsAre("s2")) << "the last reload was applied";
}

TEST_F(context_loading_test, every_notification_is_reported_before_it_is_applied) {
  struct notify_case {
    std::string text;
    std::string report;
    std::string message;
  };
  // The object is reported upper-cased and the action lower-cased; unknown actions or objects are
  // passed over but reported; a plist the manager refuses is reported and then throws; texts that
  // cannot be read as far as object and action are reported as two empty strings and throw.
  const std::vector<notify_case> cases = {
      {notify("SUBLOCATION", "created", sublocation("s3")), "notify 'SUBLOCATION' 'created'", "no exception"},
      {notify("sublocation", "Updated", sublocation("s1")), "notify 'SUBLOCATION' 'updated'", "no exception"},
      {notify("SUBLOCATION", "DELETED", sublocation("s2")), "notify 'SUBLOCATION' 'deleted'", "no exception"},
      {notify("ZAN_ANCHOR", "created", zan_anchor("a2")), "notify 'ZAN_ANCHOR' 'created'", "no exception"},
      {notify("zan_anchor", "updated", zan_anchor("a1")), "notify 'ZAN_ANCHOR' 'updated'", "no exception"},
      {notify("ZAN_ANCHOR", "deleted", zan_anchor("a1")), "notify 'ZAN_ANCHOR' 'deleted'", "no exception"},
      // Passed over, but reported as received.
      {notify("SUBLOCATION", "Moved", sublocation("s9")), "notify 'SUBLOCATION' 'moved'", "no exception"},
      {notify("Room", "created", "{}"), "notify 'ROOM' 'created'", "no exception"},
      {R"({"object":"NWK_SETTINGS","plist":{"project_uid":"p1"}})", "notify 'NWK_SETTINGS' ''", "no exception"},
      // Read as far as its object and action, then refused by the manager.
      {notify("SUBLOCATION", "created", R"({"updated_at":"2024-01-02T03:04:05Z"})"), "notify 'SUBLOCATION' 'created'",
       R"("uid" is not a string!)"},
      // Unread.
      {"{", "notify '' ''", "parse_error: "},
      {R"({"object":5,"action":"created"})", "notify '' ''", R"("object" is not a string!)"},
      {R"({"object":"ZAN_ANCHOR","plist":{}})", "notify '' ''", R"("action" is not a string!)"},
  };
  m_server.script(sublocations_path, answer(200, sublocations({"s1", "s2"})));
  m_server.script(zan_anchors_path, answer(200, list("zan_anchors", {zan_anchor("a1")})));
  const auto synchronizer = make_synchronizer(&m_activity);
  const auto sublocations = synchronizer->make_sublocations(3h);
  const auto anchors = synchronizer->make_zan_anchors(3h);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    m_activity.events.clear();
    EXPECT_THAT(message_of([&] { synchronizer->handle_notify(c.text); }), StartsWith(c.message));
    EXPECT_THAT(m_activity.events, ElementsAre(c.report));
  }
  // s3 was created and s2 deleted, while s1 stays; among anchors a2 was created and a1 deleted.
  EXPECT_THAT(uids_of(sublocations->get_objects()), ElementsAre("s1", "s3"));
  std::vector<std::string> anchor_uids;
  anchors->get_objects().for_each(
      [&](const objects::zan_anchor& _anchor) { return anchor_uids.push_back(_anchor.get_uid()), true; });
  EXPECT_THAT(anchor_uids, ElementsAre("a2"));
}

}  // namespace
}  // namespace kavo::libs::context_utils
