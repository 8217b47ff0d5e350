/*
 * Tests the context updater's start-up tries and its periodic reloads against a scripted HTTP
 * server that plays the context API. The fixture connects a real events loop, HTTP client and ZMQ
 * stream to the updater. The updater gets a loop whose timers live in a fake manager, so the test
 * jumps hours at once. Each test scripts a list of answers per path, makes tries, and then checks
 * three things: what the shared writable context holds, how many timers still wait, and which
 * targets were requested in which order.
 */
#include <chrono>
#include <cstddef>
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
#include "fake_timers_manager.h"
#include "internal_storage/context.h"
#include "internal_storage/context_updater.h"
#include "loop_runner.h"
#include "test_http_server.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
namespace core = libs::core;
using core::testing::fake_timers_manager;
using core::testing::test_http_server;
using ::testing::ElementsAre;

// These are the exact targets the updater requests, trailing slash included; the recorded request
// targets are compared against these strings.
const std::string sublocations_path = "/api/private/sublocations/";
const std::string zan_anchors_path = "/api/private/zan_anchors/";

// The test's loop with its timers on simulated time, so that the repository
// managers' three-hourly reloads come when the test moves the clock.
// Everything else is the real loop's.
class simulated_time_loop : public core::events_loop {
 public:
  // Holds only references, so the real loop and the fake timers must outlive this object; the
  // fixture's member order makes sure of that.
  simulated_time_loop(core::events_loop& _loop, fake_timers_manager& _timers) : m_loop(_loop), m_timers(_timers) {}

  void run() override { m_loop.run(); }
  void run_catch_exceptions(core::source_location _location) override { m_loop.run_catch_exceptions(_location); }
  void stop() override { m_loop.stop(); }
  bool is_stopped() const override { return m_loop.is_stopped(); }
  signals_handle::ptr stop_on_signals() override { return m_loop.stop_on_signals(); }

  core::timers_manager& get_timers() override { return m_timers; }
  core::timer::ptr create_timer(core::timer::time_point _deadline, const std::string& _name,
                                core::timer::callback _callback, core::source_location _location) override {
    return m_timers.create_timer(_deadline, _name, std::move(_callback), _location);
  }
  core::periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period, const std::string& _name,
                                                  core::timer::callback _callback,
                                                  core::source_location _location) override {
    return m_timers.create_periodic_timer(_period, _name, std::move(_callback), _location);
  }
  core::periodic_timer::ptr create_periodic_timer(std::chrono::nanoseconds _period,
                                                  core::periodic_timer::execute_now _now, const std::string& _name,
                                                  core::timer::callback _callback,
                                                  core::source_location _location) override {
    return m_timers.create_periodic_timer(_period, _now, _name, std::move(_callback), _location);
  }

  core::message_stream::ptr create_zmq_message_stream(const std::string& _address) override {
    return m_loop.create_zmq_message_stream(_address);
  }
  core::message_stream::ptr create_zmq_raw_message_stream(const std::string& _address) override {
    return m_loop.create_zmq_raw_message_stream(_address);
  }
  core::udp::socket::ptr create_udp_socket(core::ip_protocol _protocol, int _port) override {
    return m_loop.create_udp_socket(_protocol, _port);
  }
  core::udp::socket::ptr create_udp_socket(const std::string& _address, int _port) override {
    return m_loop.create_udp_socket(_address, _port);
  }
  core::tcp::manager& get_tcp() override { return m_loop.get_tcp(); }
  core::zmq::manager& get_zmq() override { return m_loop.get_zmq(); }
  core::http::client::ptr create_http_client(const std::string& _address, std::chrono::seconds _timeout) override {
    return m_loop.create_http_client(_address, _timeout);
  }
  core::http::client::ptr create_http_client(const std::string& _address, std::chrono::seconds _timeout,
                                             const std::vector<core::http::method>& _disabled_methods,
                                             int _threads) override {
    return m_loop.create_http_client(_address, _timeout, _disabled_methods, _threads);
  }
  core::async_operation_handle<boost::optional<core::redis::context::ptr>>::ptr create_redis_context(
      boost::string_view _ip, int _port, boost::string_view _password, int _db) override {
    return m_loop.create_redis_context(_ip, _port, _password, _db);
  }

  // Posted handlers still go to the real loop, so anything the updater posts runs only while that
  // loop runs, as run_until makes it do.
  void post(std::function<void()> _handler, core::source_location _location) override {
    m_loop.post(std::move(_handler), _location);
  }
  work::ptr create_work() override { return m_loop.create_work(); }
  boost::asio::io_context& get_io_context() override { return m_loop.get_io_context(); }
  const boost::asio::io_context& get_io_context() const override { return m_loop.get_io_context(); }

 private:
  core::events_loop& m_loop;
  fake_timers_manager& m_timers;
};

// Sets only the body; the status and every other field keep the defaults of
// test_http_server::response.
test_http_server::response ok(std::string _body) {
  test_http_server::response response;
  response.body = std::move(_body);
  return response;
}

// Builds a sublocations answer with one entry per uid, all in project p1, with a comma before
// every entry but the first. For example, {"s1","s2"} gives [{"uid":"s1",...},{"uid":"s2",...}],
// and an empty list gives {"sublocations":[]}.
std::string sublocations(const std::vector<std::string>& _uids) {
  std::string body = R"({"sublocations":[)";
  for (std::size_t i = 0; i < _uids.size(); ++i) {
    body += std::string(i == 0 ? "" : ",") + R"({"uid":")" + _uids[i] +
            R"(","project_uid":"p1","updated_at":"2024-01-02T03:04:05Z"})";
  }
  return body + "]}";
}

// One anchor, uid a, in sublocation s1 and project p1; the second try looks it up by that uid.
const std::string zan_anchors = R"({"zan_anchors":[{"uid":"a","name":"n","sublocation_uid":"s1","project_uid":"p1",)"
                                R"("company_uid":"c1","updated_at":"2024-01-02T03:04:05Z"}]})";

// The service's context updater over the context API on 127.0.0.1 and a
// real "notify" publisher; time is simulated, as the reloads come hours apart.
class context_updater_test : public ::testing::Test {
 protected:
  context_updater_test() {
    // A linger of 0 lets the socket close at teardown without waiting on unsent messages.
    m_publisher.set(::zmq::sockopt::linger, 0);
    // The * picks a free port; last_endpoint then reads back the address actually bound, and the
    // stream connects to that address.
    m_publisher.bind("tcp://127.0.0.1:*");
    m_stream = m_loop->create_zmq_message_stream(m_publisher.get(::zmq::sockopt::last_endpoint));
  }

  // One start-up try, as the application makes it every second until it
  // succeeds. A request the context API fails ends the try instead of a 5 s wait.
  context_updater::ptr make_updater() {
    return std::make_unique<context_updater>(
        m_context, *m_client, *m_stream, m_simulated_loop, m_logger, [](std::chrono::milliseconds) {
          throw core::exception("the context API failed a start-up load", CORE_LOCATION);
        });
  }

  // Members are built in declaration order and destroyed in reverse, so m_server exists before
  // m_client takes its address, and m_loop and m_timers outlive m_simulated_loop.
  test_http_server m_server;
  core::logger m_logger{"svel_test", "context"};
  core::core::ptr m_core = core::core::create(m_logger);
  core::events_loop::ptr m_loop = m_core->create_events_loop("test");
  core::http::client::ptr m_client = m_loop->create_http_client(m_server.address(), 10s, {}, 1);
  fake_timers_manager m_timers;
  simulated_time_loop m_simulated_loop{*m_loop, m_timers};
  ::zmq::context_t m_zmq_context;
  ::zmq::socket_t m_publisher{m_zmq_context, ::zmq::socket_type::pub};
  core::message_stream::ptr m_stream;
  // Both tries write into this one context, so anything a failed try left behind would show here.
  context::writable_context m_context;
};

// The sublocations load, then the ZAN anchors load fails: the synchroniser
// goes with the updater, so no manager of that try may stay in the context,
// nor its reload timer fire on the synchroniser later.
TEST_F(context_updater_test, a_failed_zan_anchors_load_leaves_no_manager_behind_and_the_next_try_fills_the_context) {
  // Three sublocation answers, one each for the first try, the second try and the reload; only the
  // third adds s2, so finding s2 proves the reload ran.
  m_server.script(sublocations_path,
                  {ok(sublocations({"s1"})), ok(sublocations({"s1"})), ok(sublocations({"s1", "s2"}))});
  // The first answer is an object where an array is expected, which fails the first try after its
  // sublocations load; the second answer serves the second try.
  m_server.script(zan_anchors_path, {ok(R"({"zan_anchors":{}})"), ok(zan_anchors)});

  try {
    make_updater();
    ADD_FAILURE() << "the first try succeeded";
  } catch (const core::exception& _error) {
    EXPECT_EQ(_error.get_string_error(), "\"zan_anchors\" is not an array!");
  }
  // A getter throws check_failed_exception while its part of the context is unset, so the
  // sublocations the first try did load were not kept.
  EXPECT_THROW(m_context.get_sublocations(), core::check_failed_exception);
  EXPECT_THROW(m_context.get_zan_anchors(), core::check_failed_exception);
  // No timer waits, so neither manager of the failed try left a reload registered.
  EXPECT_EQ(m_timers.waiting_timers(), 0u);
  // The failed try's reload period passes before the next try.
  m_timers.advance(3h);
  // Still only the first try's two requests, since no timer of that try fired a reload during the
  // three hours.
  EXPECT_EQ(m_server.request_count(), 2u);

  // Takes the second answer of each path and stays in scope to the end, so its managers' reloads
  // can run.
  const auto updater = make_updater();
  EXPECT_TRUE(m_context.get_sublocations().try_get("s1"));
  EXPECT_TRUE(m_context.get_zan_anchors().try_get("a"));
  // Both managers reload through the live synchroniser.
  m_timers.advance(3h);
  // The reload's request goes out over the real HTTP client, so the real loop is run until the
  // third sublocations answer, the one with s2, is in the context.
  EXPECT_TRUE(core::testing::run_until(*m_loop, [&] { return bool(m_context.get_sublocations().try_get("s2")); }));
  // Six requests in all: two for each of the two tries and two from the reload.
  ASSERT_TRUE(m_server.wait_for_requests(6, core::testing::patience));
  std::vector<std::string> targets;
  for (const auto& request : m_server.requests()) {
    targets.push_back(request.target);
  }
  // The order is sublocations before ZAN anchors in each try and in the reload.
  EXPECT_THAT(targets, ElementsAre(sublocations_path, zan_anchors_path, sublocations_path, zan_anchors_path,
                                   sublocations_path, zan_anchors_path));
}

}  // namespace
}  // namespace kavo::svel
