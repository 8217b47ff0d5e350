/*
 * These tests check network_settings_impl, which decides per project whether service mode holds
 * now from an enabled flag, a start time and a duration in minutes. It loads its settings with a
 * GET during construction and throws if that fails, refreshes them each hour on a fake clock, and
 * applies NWK_SETTINGS notifications that come through a message stream subscribed to a local
 * ZeroMQ PUB socket. The fixture scripts the answers of a local HTTP server and runs the events
 * loop until a condition holds. Probes on their own topic show when the stream has joined and has
 * handed on all that was published before. A marker line sent to the debug receiver shows that
 * every earlier log line has arrived.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/exception.h"
#include "core/logger.h"
#include "core/message_stream.h"
#include "core/timestamp.h"
#include "debug_receiver.h"
#include "fake_timers_manager.h"
#include "network_settings_impl.h"
#include "test_http_server.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
using libs::core::timestamp;
using libs::core::testing::fake_timers_manager;
using libs::core::testing::test_http_server;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;

// How long anything that should happen at once may take on a loaded machine.
// Waits end as soon as the awaited thing happens.
constexpr std::chrono::milliseconds patience = 10s;

const std::string api_path = "/api/private/network_settings/";
// Every line the network settings component logs begins with this text.
const std::string component_prefix = "&svel_test:network_settings ";
// Each notification parse error the component logs follows this text.
const std::string validator_key = "network_settings notify parse: ";

// 2024-05-01, UTC, worked out here rather than by the parser under test.
timestamp may_first(int _hour, int _minute, int _second = 0, int _millisecond = 0) {
  constexpr std::int64_t midnight_ms = 1714521600000;
  // For example, may_first(10, 30, 0, 250) is (10 * 60 + 30) * 60 = 37800 s past midnight, so
  // midnight_ms + 37800000 + 250.
  return timestamp(
      std::chrono::milliseconds(midnight_ms + ((_hour * 60 + _minute) * 60 + _second) * 1000 + _millisecond));
}

// The fake timers start here, so an item starting at 09:00 is current when the settings are built.
const timestamp clock_start = may_first(9, 0);

// Duration is in minutes: 180 from 09:00 runs until 12:00. enabled_at is written unchecked, so
// malformed times can be sent.
std::string item(const std::string& _project, const std::string& _enabled_at, int _duration, bool _enabled = true) {
  return R"({"project_uid":")" + _project + R"(","service_mode":{"enabled":)" + (_enabled ? "true" : "false") +
         R"(,"enabled_at":")" + _enabled_at + R"(","duration":)" + std::to_string(_duration) + "}}";
}

std::string answer_body(const std::vector<std::string>& _items) {
  std::string body = R"({"network_settings":[)";
  for (std::size_t i = 0; i < _items.size(); ++i) {
    body += (i == 0 ? "" : ",") + _items[i];
  }
  return body + "]}";
}

test_http_server::response answer(int _status, std::string _body) {
  test_http_server::response response;
  response.status = _status;
  response.body = std::move(_body);
  return response;
}

// In service mode from 09:00 until 12:00.
const std::string p1_until_noon = item("p1", "2024-05-01T09:00:00Z", 180);

class network_settings_test : public ::testing::Test {
 protected:
  network_settings_test() {
    m_logger.connect(m_receiver.endpoint());
    // Linger 0 lets the socket close without waiting on unsent frames. A high-water mark of 0
    // means no limit in ZeroMQ, so a dontwait send is not refused for a full queue.
    m_publisher.set(::zmq::sockopt::linger, 0);
    m_publisher.set(::zmq::sockopt::sndhwm, 0);
    // The system chooses the port, and last_endpoint reads back the address the stream connects
    // to.
    m_publisher.bind("tcp://127.0.0.1:*");
    m_stream = m_loop->create_zmq_message_stream(m_publisher.get(::zmq::sockopt::last_endpoint));
  }

  std::unique_ptr<network_settings_impl> create(fake_timers_manager& _timers) {
    // The item test passes timers of its own so that each case starts again at clock_start.
    return std::make_unique<network_settings_impl>(*m_stream, *m_client, _timers, *m_component);
  }
  std::unique_ptr<network_settings_impl> create() { return create(m_timers); }

  void serve(const std::vector<std::string>& _items) { m_server.script(api_path, answer(200, answer_body(_items))); }

  // Runs the loop, which logs whatever escapes a handler, until _done holds
  // or patience runs out. _tick runs on the loop thread before each check.
  bool run_until(const std::function<bool()>& _done, const std::function<void()>& _tick = {}) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    bool done = false;
    // The check runs every 2 ms on the loop thread. It is a local, so it is gone once this call
    // returns.
    const auto check = m_loop->create_periodic_timer(2ms, "test check", [&](libs::core::timer::time_point) {
      if (_tick) {
        _tick();
      }
      done = _done();
      if (done || std::chrono::steady_clock::now() >= deadline) {
        m_loop->stop();
      }
    });
    // The io_context of a stopped loop must be restarted before it can run again. Each call
    // depends on that.
    m_loop->get_io_context().restart();
    m_loop->run_catch_exceptions(CORE_LOCATION);
    // False means patience ran out before _done held.
    return done;
  }

  void publish(const std::string& _frame) {
    // With dontwait the send fails instead of blocking, and that fails the test.
    ASSERT_TRUE(m_publisher.send(::zmq::buffer(_frame), ::zmq::send_flags::dontwait));
  }

  // Probes travel on a topic of their own; the SUB socket joins in the
  // background and misses what is published before, so probes are repeated
  // until one arrives. Topics subscribed earlier are in place after that.
  void join() {
    // The subscription is kept in a member so it stays alive for the later flush_stream calls.
    m_probe_subscription =
        m_stream->subscribe("probe", [this](boost::string_view _body) { m_last_probe = std::string(_body); });
    const std::string probe = R"({"probe":"join"})";
    ASSERT_TRUE(run_until([&] { return m_last_probe == probe; }, [&] { publish("#probe " + probe); }))
        << "the stream never joined the publisher";
  }

  // Returns once the stream has handed on everything published so far.
  void flush_stream() {
    // Each probe carries a new number, so an earlier probe can never end this wait.
    const std::string probe = R"({"probe":)" + std::to_string(++m_probes) + "}";
    publish("#probe " + probe);
    // The probe was published after whatever the test sent, so the wait ends only once it has been
    // handed on too.
    ASSERT_TRUE(run_until([&] { return m_last_probe == probe; }));
  }

  // Every line the network settings logged since the last call: a line of
  // ours, logged now, comes after all of them on the same socket.
  std::vector<std::string> component_lines() {
    // The marker is numbered per call, so a marker from an earlier call cannot end this wait.
    const std::string marker = "log marker " + std::to_string(++m_log_markers);
    m_logger.info("%1%") % marker;
    std::vector<std::string> seen;
    // wait_for collects every line up to and including the marker. Only the component's own lines
    // are kept below.
    EXPECT_TRUE(m_receiver.wait_for([&](const std::string& _line) { return _line.find(marker) != std::string::npos; },
                                    seen, patience));
    std::vector<std::string> lines;
    for (const auto& line : seen) {
      if (line.rfind(component_prefix, 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // What the notification validator reported, without its key.
  static std::vector<std::string> validator_messages(const std::vector<std::string>& _lines) {
    std::vector<std::string> messages;
    for (const auto& line : _lines) {
      const auto found = line.find(validator_key);
      if (found != std::string::npos) {
        // The message is everything after the key.
        messages.push_back(line.substr(found + validator_key.size()));
      }
    }
    return messages;
  }

  test_http_server m_server;
  libs::core::testing::debug_receiver m_receiver;
  libs::core::logger m_logger{"svel_test", "main"};
  libs::core::component_logger::ptr m_component = m_logger.component("network_settings");
  libs::core::core::ptr m_core = libs::core::core::create(m_logger);
  libs::core::events_loop::ptr m_loop = m_core->create_events_loop("test");
  fake_timers_manager m_timers{clock_start};
  ::zmq::context_t m_zmq_context;
  ::zmq::socket_t m_publisher{m_zmq_context, ::zmq::socket_type::pub};
  libs::core::message_stream::ptr m_stream;
  // Built from the server's address with a 10 s timeout. It is built after m_loop, which it is
  // created from.
  libs::core::http::client::ptr m_client = m_loop->create_http_client(m_server.address(), 10s);

  libs::core::message_stream::subscription::ptr m_probe_subscription;
  std::string m_last_probe;
  int m_probes = 0;
  int m_log_markers = 0;
};

// --- the first load ---

TEST_F(network_settings_test, first_load_requests_the_settings_path) {
  serve({p1_until_noon});
  const auto settings = create();

  // Construction alone sent the request, without the loop running, so the first load is done
  // before the constructor returns.
  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, api_path);
  EXPECT_TRUE(settings->is_in_service_mode("p1"));
}

// The answer holds a long service mode for p1 first and the row's item for
// p1 after it: an item that is rejected must remove the earlier entry, an
// accepted one must replace it.
TEST_F(network_settings_test, item_decides_until_when_its_project_is_in_service_mode) {
  struct item_case {
    const char* name;
    std::string item;
    timestamp moment;
    bool in_service_mode;
    std::string project = "p1";
  };
  const std::string with_millis = item("p1", "2024-05-01T10:00:00.250Z", 30);
  const std::string with_space = item("p1", "2024-05-01 10:00:00", 30);
  const std::string in_future = item("p1", "2024-05-01T11:00:00Z", 10);
  // An item whose start is still to come counts from now until start + duration. in_future, for
  // example, holds from 09:00 until 11:10. A zero duration therefore holds until its start. An
  // item that is rejected, such as one with no seconds, a negative duration or a start that is no
  // time, leaves p1 out of service mode.
  const std::vector<item_case> cases = {
      {"milliseconds and Z: just before the end", with_millis, may_first(10, 30, 0, 249), true},
      {"milliseconds and Z: exactly at the end", with_millis, may_first(10, 30, 0, 250), false},
      {"space separator, no zone: just before the end", with_space, may_first(10, 29, 59, 999), true},
      {"space separator, no zone: exactly at the end", with_space, may_first(10, 30), false},
      {"no seconds", item("p1", "2024-05-01T10:00", 30), may_first(10, 10), false},
      {"negative duration", item("p1", "2024-05-01T10:00:00Z", -1), may_first(9, 0), false},
      {"zero duration: before its start", item("p1", "2024-05-01T10:00:00Z", 0), may_first(9, 59, 59, 999), true},
      {"zero duration: at its start", item("p1", "2024-05-01T10:00:00Z", 0), may_first(10, 0), false},
      {"disabled", item("p1", "2024-05-01T09:00:00Z", 600, false), may_first(10, 0), false},
      {"service_mode missing", R"({"project_uid":"p1"})", may_first(10, 0), false},
      {"already over when it arrives", item("p1", "2024-05-01T08:00:00Z", 30), may_first(9, 0), false},
      {"starts later: at once", in_future, may_first(9, 0), true},
      {"starts later: just before start + duration", in_future, may_first(11, 9, 59, 999), true},
      {"starts later: at start + duration", in_future, may_first(11, 10), false},
      {"another project", with_millis, may_first(10, 0), false, "p2"},
      // Found by fuzzing: seconds that scan as infinite.
      {"a start that is no time",
       item("p1",
            "2023-11-14T22:13:2444444444444444444444444444444444444444444444444444444444444444444444444444444444444"
            "40+02:00",
            30),
       may_first(9, 0), false},
  };
  // This item holds until 09:00 plus 1000 minutes, well past every case's moment. Any result of
  // false therefore comes from the case's own item.
  const std::string long_service_mode = item("p1", "2024-05-01T09:00:00Z", 1000);
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    fake_timers_manager timers(clock_start);
    serve({long_service_mode, entry.item});
    const auto settings = create(timers);

    // The clock moves without the hourly refresh getting in the way.
    timers.jump(entry.moment - clock_start);
    ASSERT_EQ(timers.current_timestamp(), entry.moment);
    EXPECT_EQ(settings->is_in_service_mode(entry.project), entry.in_service_mode);
  }
}

TEST_F(network_settings_test, failed_first_load_throws_with_the_reason) {
  struct failure_case {
    const char* name;
    int status;
    std::string body;
    bool unreachable;
    Matcher<std::string> error;
  };
  const std::vector<failure_case> cases = {
      {"404 with an empty body", 404, "", false,
       Eq("network_settings: request failed: 'Unknown error', status_code=404")},
      {"500 with a text", 500, "boom", false, Eq("network_settings: request failed: 'boom', status_code=500")},
      {"nobody listening", 200, "", true,
       AllOf(StartsWith("network_settings: request failed: 'curl_easy_perform failed:"),
             EndsWith("', status_code=-1"))},
      {"200 with a body that is no JSON", 200, "{\"network_settings\":[", false, StartsWith("parse error: ")},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    m_server.script(api_path, answer(entry.status, entry.body));
    // refused_port gives a port where nobody listens, so the request fails before any HTTP status,
    // and the reason then carries status_code=-1.
    const auto client = m_loop->create_http_client(
        entry.unreachable ? "http://127.0.0.1:" + std::to_string(libs::core::testing::refused_port())
                          : m_server.address(),
        10s);
    try {
      // The constructor must throw. Reaching the next line means no exception came.
      network_settings_impl settings(*m_stream, *client, m_timers, *m_component);
      ADD_FAILURE() << "no exception";
    } catch (const libs::core::exception& error) {
      EXPECT_THAT(error.get_string_error(), entry.error);
    }
  }
}

// --- the hourly refresh ---

TEST_F(network_settings_test, hourly_refresh_applies_the_new_answer) {
  serve({p1_until_noon});
  const auto settings = create();
  ASSERT_TRUE(settings->is_in_service_mode("p1"));
  ASSERT_FALSE(settings->is_in_service_mode("p2"));

  serve({item("p1", "2024-05-01T09:00:00Z", 180, false), item("p2", "2024-05-01T10:00:00Z", 60)});
  // Moving the fake clock an hour starts the refresh. Its request completes only while the loop
  // runs, hence run_until.
  m_timers.advance(3600s);
  ASSERT_TRUE(run_until([&] { return settings->is_in_service_mode("p2"); }));
  // The new answer also replaces p1's item, now disabled.
  EXPECT_FALSE(settings->is_in_service_mode("p1"));

  const auto requests = m_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, api_path);
}

TEST_F(network_settings_test, failed_refresh_keeps_the_settings_and_the_next_one_still_comes) {
  serve({p1_until_noon});
  const auto settings = create();

  // Items in an error body must not be applied.
  const std::string error_body = answer_body({item("p1", "2024-05-01T09:00:00Z", 180, false)});
  // A 500 answer whose body holds items: the body shows up only as the reason in the error.
  m_server.script(api_path, answer(500, error_body));
  m_timers.advance(3600s);
  const std::string expected_error = "network_settings: request failed: '" + error_body + "', status_code=500";
  bool reported = false;
  ASSERT_TRUE(run_until([&] { return reported; },
                        [&] {
                          // The error is logged on the loop thread. Each tick drains the receiver
                          // and looks for it among the new lines.
                          for (const auto& line : m_receiver.drain()) {
                            reported = reported || line.find(expected_error) != std::string::npos;
                          }
                        }));
  EXPECT_EQ(m_server.request_count(), 2u);
  // The failed refresh left the first answer in force.
  EXPECT_TRUE(settings->is_in_service_mode("p1"));

  serve({item("p1", "2024-05-01T09:00:00Z", 180, false)});
  // The next hour's refresh still comes after the failure, and its disabled item takes p1 out of
  // service mode.
  m_timers.advance(3600s);
  EXPECT_TRUE(run_until([&] { return !settings->is_in_service_mode("p1"); }));
  EXPECT_EQ(m_server.request_count(), 3u);
}

// --- notifications ---

TEST_F(network_settings_test, notification_updates_or_is_ignored_and_reported) {
  struct notification_case {
    const char* name;
    std::string frame;
    bool p1;  // in service mode until noon before the notification
    bool p2;  // not in service mode before the notification
    std::vector<Matcher<std::string>> reported;
    bool logs_nothing = false;
  };
  // This runs from 08:30 for 60 minutes, until 09:30. At the 09:00 clock, p2 is therefore in
  // service mode once applied.
  const std::string p2_item = item("p2", "2024-05-01T08:30:00Z", 60);
  const std::vector<notification_case> cases = {
      {"new project", R"(#notify {"object":"NWK_SETTINGS","plist":)" + p2_item + "}", true, true, {}},
      {"service mode switched off",
       R"(#notify {"object":"NWK_SETTINGS","plist":)" + item("p1", "2024-05-01T09:00:00Z", 180, false) + "}",
       false,
       false,
       {}},
      {"another object", R"(#notify {"object":"OTHER","plist":)" + p2_item + "}", true, false, {}, true},
      // The stream hands on a notification from its first '{' only.
      {"no JSON",
       R"(#notify {"object":"NWK_SETTINGS",)",
       true,
       false,
       {StartsWith("Can not parse json: <body>, error: ")}},
      {"object missing",
       R"(#notify {"plist":)" + p2_item + "}",
       true,
       false,
       {Eq("could not find 'object' in object '.'")}},
      {"plist missing",
       R"(#notify {"object":"NWK_SETTINGS"})",
       true,
       false,
       {Eq("could not find 'plist' in object '.'")}},
      {"plist not an object",
       R"(#notify {"object":"NWK_SETTINGS","plist":[)" + p2_item + "]}",
       true,
       false,
       {Eq("'plist' in '.' is not an object")}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    serve({p1_until_noon});
    // Each case gets fresh settings, and with them a fresh subscription on the shared stream.
    const auto settings = create();
    join();
    // The lines from the load are read and dropped, so the case only sees what the notification
    // caused.
    component_lines();  // what the load logged

    publish(entry.frame);
    flush_stream();
    const auto lines = component_lines();

    EXPECT_EQ(settings->is_in_service_mode("p1"), entry.p1);
    EXPECT_EQ(settings->is_in_service_mode("p2"), entry.p2);
    // The reported messages must match in number and in order. An empty list means the
    // notification raised no parse error.
    EXPECT_THAT(validator_messages(lines), ElementsAreArray(entry.reported)) << ::testing::PrintToString(lines);
    if (entry.logs_nothing) {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace kavo::svel
