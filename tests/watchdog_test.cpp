// What svel tells systemd through a real notification socket: the watchdog's
// pings come from the loop, so a held loop stops them, and nothing is sent or
// scheduled unless systemd asked for it.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/logger.h"
#include "fake_timers_manager.h"
#include "loop_runner.h"
#include "service_manager_impl.h"
#include "support/notify_socket.h"
#include "temp_directory.h"
#include "watchdog.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
using test_doubles::notify_socket;

// Sets or clears environment variables for one test; what was there before comes back after it.
class scoped_environment {
 public:
  // Records each variable's current value, with nullopt when it is unset, before applying the new
  // one; a nullopt new value unsets the variable.
  scoped_environment(std::initializer_list<std::pair<std::string, std::optional<std::string>>> _values) {
    for (const auto& [name, value] : _values) {
      const char* before = std::getenv(name.c_str());
      m_before.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      set(name, value);
    }
  }
  // Puts every recorded value back in the order given, unsetting those that were absent before the
  // test.
  ~scoped_environment() {
    for (const auto& [name, value] : m_before) {
      set(name, value);
    }
  }
  // Not copyable, so each recorded value is restored by a single destructor.
  scoped_environment(const scoped_environment&) = delete;
  scoped_environment& operator=(const scoped_environment&) = delete;

 private:
  static void set(const std::string& _name, const std::optional<std::string>& _value) {
    if (_value) {
      // The overwrite flag of 1 replaces a value that is already set.
      setenv(_name.c_str(), _value->c_str(), 1);
    } else {
      unsetenv(_name.c_str());
    }
  }

  // One entry per constructor argument, holding the value found before it was changed.
  std::vector<std::pair<std::string, std::optional<std::string>>> m_before;
};

// "none" or "<n> us", since gtest cannot print the interval itself.
std::string described(const boost::optional<std::chrono::microseconds>& _interval) {
  // For example, an interval of 100000 microseconds gives "100000 us".
  return _interval ? std::to_string(_interval->count()) + " us" : "none";
}

// The payload of each datagram, in the order the socket returned them, so gmock can compare whole
// sequences.
std::vector<std::string> texts(const std::vector<notify_socket::datagram>& _datagrams) {
  std::vector<std::string> result;
  for (const auto& datagram : _datagrams) {
    result.push_back(datagram.text);
  }
  return result;
}

TEST(watchdog_test, a_loop_held_past_the_interval_sends_no_ping_meanwhile_and_pings_again_after) {
  libs::core::testing::temp_directory directory;
  notify_socket manager(directory.file("notify"));
  // WATCHDOG_PID is cleared, so the watchdog time applies to any process that reads it.
  const scoped_environment environment{
      {"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", std::nullopt}};
  service_manager_impl service_manager;
  // The alive interval is half of WATCHDOG_USEC: 200000 gives 100000 us.
  ASSERT_EQ(described(service_manager.alive_interval()), "100000 us");
  libs::core::logger logger{"svel_tests", "watchdog"};
  const auto core = libs::core::core::create(logger);
  const auto loop = core->create_events_loop("test");
  // Schedules its pings on the loop's real timers, so they fire only while the loop thread is
  // free.
  const watchdog loop_watchdog(loop->get_timers(), service_manager);

  // Counts the pings sent strictly after _from; other notifications are ignored.
  const auto pings_sent_after = [&](std::chrono::system_clock::time_point _from) {
    std::size_t count = 0;
    for (const auto& datagram : manager.receive()) {
      count += datagram.text == "WATCHDOG=1" && datagram.sent > _from ? 1 : 0;
    }
    return count;
  };
  // A default time point is the clock's epoch, so every ping counts; two pings show the timer is
  // running before the loop is held.
  ASSERT_TRUE(libs::core::testing::run_until(*loop, [&] { return pings_sent_after({}) >= 2; }));

  std::optional<std::chrono::system_clock::time_point> held_from, held_until;
  // The posted task blocks the loop thread, so no timer callback can run until it returns.
  loop->post([&] {
    held_from = std::chrono::system_clock::now();
    std::this_thread::sleep_for(300ms);  // three intervals
    held_until = std::chrono::system_clock::now();
  });
  // Two pings after the hold ends show that pinging resumed once the loop was free.
  ASSERT_TRUE(libs::core::testing::run_until(*loop, [&] { return held_until && pings_sent_after(*held_until) >= 2; }));

  // Every datagram must be a ping from this process, and none may be timed inside the held window.
  for (const auto& datagram : manager.receive()) {
    EXPECT_EQ(datagram.text, "WATCHDOG=1");
    EXPECT_EQ(datagram.sender, getpid());
    EXPECT_FALSE(datagram.sent >= *held_from && datagram.sent <= *held_until)
        << "a ping while the loop was held, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(datagram.sent - *held_from).count()
        << " ms into the 300 ms";
  }
}

// Each service manager reads the environment when it is made; the watchdog
// runs on simulated time, whose timers show whether it scheduled anything.
TEST(watchdog_test, pings_only_when_systemd_gave_a_socket_and_a_watchdog_time_for_this_process) {
  // One environment per row; interval is the alive_interval the service manager must derive from
  // it.
  struct environment_case {
    const char* name;
    bool socket;
    std::optional<std::string> watchdog_usec;
    std::optional<std::string> watchdog_pid;
    boost::optional<std::chrono::microseconds> interval;
  };
  // A WATCHDOG_PID equal to this process's id is accepted, while "1" names another process and
  // turns the watchdog off.
  const std::string this_process = std::to_string(getpid());
  const environment_case cases[] = {
      {"socket and watchdog", true, "200000", std::nullopt, std::chrono::microseconds(100000)},
      {"watchdog for this process", true, "200000", this_process, std::chrono::microseconds(100000)},
      {"watchdog for another process", true, "200000", "1", boost::none},
      {"no watchdog", true, std::nullopt, std::nullopt, boost::none},
      {"watchdog time 0", true, "0", std::nullopt, boost::none},
      {"watchdog but no socket", false, "200000", std::nullopt, boost::none},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    libs::core::testing::temp_directory directory;
    notify_socket manager(directory.file("notify"));
    // With socket false, NOTIFY_SOCKET is unset, so no notification has anywhere to go.
    const scoped_environment environment{
        {"NOTIFY_SOCKET", test.socket ? std::optional<std::string>(manager.path()) : std::nullopt},
        {"WATCHDOG_USEC", test.watchdog_usec},
        {"WATCHDOG_PID", test.watchdog_pid}};
    service_manager_impl service_manager;
    EXPECT_EQ(described(service_manager.alive_interval()), described(test.interval));

    // The watchdog is not driven by a loop here; simulated time only moves when advance is called.
    libs::core::testing::fake_timers_manager timers;
    const watchdog loop_watchdog(timers, service_manager);
    // A watchdog schedules exactly one timer when there is an interval and none otherwise.
    EXPECT_EQ(timers.waiting_timers(), test.interval ? 1u : 0u);
    // With a 100 ms interval, 250 ms of simulated time fires the timer at 100 and 200 ms, so two
    // pings go out.
    timers.advance(250ms);
    // These notifications are sent whenever there is a socket, with or without a watchdog.
    service_manager.status("serving");
    service_manager.ready();
    service_manager.stopping();

    // Pings come first because the time was advanced before the status calls.
    std::vector<std::string> expected;
    if (test.interval) {
      expected = {"WATCHDOG=1", "WATCHDOG=1"};
    }
    if (test.socket) {
      expected.insert(expected.end(), {"STATUS=serving", "READY=1", "STOPPING=1"});
    }
    EXPECT_EQ(texts(manager.receive()), expected);
  }
}

}  // namespace
}  // namespace kavo::svel
