// svel started the way systemd starts a Type=notify service with a watchdog:
// a notification socket of the test's, WATCHDOG_USEC, and WATCHDOG_PID naming
// svel. The test reads what svel says there while the context API is down
// at first, once it serves, and when it stops.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/svel_and_sim.h"
#include "support/notify_socket.h"

namespace kavo::svel::e2e {
namespace {

using test_doubles::notify_socket;
using datagrams = std::vector<notify_socket::datagram>;

const std::string waiting_status = "STATUS=waiting for the context API (retrying every 5 s)";

class systemd_notify_test : public svel_and_sim {
 protected:
  // Half of the watchdog's time-out.
  static constexpr std::chrono::milliseconds ping_interval{200};

  systemd_notify_test() {
    // The shell's pid is svel's: exec keeps it.
    m_svel_launcher = {"/usr/bin/env",
                       "NOTIFY_SOCKET=" + m_manager.path(),
                       "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(2 * ping_interval).count()),
                       "/bin/sh",
                       "-c",
                       "export WATCHDOG_PID=$$; exec \"$0\" \"$@\""};
  }

  bool received(const std::string& _text) {
    const auto& all = m_manager.receive();
    return std::any_of(all.begin(), all.end(), [&](const auto& _datagram) { return _datagram.text == _text; });
  }

  // SIGTERM to svel; it ends with status 0. The socket is read meanwhile, as
  // systemd does: once its queue is full, svel's next send would wait.
  void stop_svel_reading_the_socket() {
    ASSERT_TRUE(m_svel->signal(SIGTERM));
    ASSERT_TRUE(test_doubles::poll_until([&] {
      m_manager.receive();
      return m_svel->exited();
    })) << "svel did not exit\n"
        << listed();
    EXPECT_TRUE(WIFEXITED(*m_svel->status()) && WEXITSTATUS(*m_svel->status()) == 0)
        << describe_status(*m_svel->status()) << "\n"
        << listed();
  }

  std::string listed() {
    std::string text = "notifications:\n";
    for (const auto& datagram : m_manager.receive()) {
      text += "  " + datagram.text + "\n";
    }
    return text + logs();
  }

  notify_socket m_manager{m_directory.file("notify")};
};

std::vector<std::string> texts_starting_with(const datagrams& _all, const std::string& _prefix) {
  std::vector<std::string> result;
  for (const auto& datagram : _all) {
    if (datagram.text.rfind(_prefix, 0) == 0) {
      result.push_back(datagram.text);
    }
  }
  return result;
}

// The first datagram saying _text; past the end when none does.
std::size_t index_of(const datagrams& _all, const std::string& _text) {
  std::size_t i = 0;
  while (i < _all.size() && _all[i].text != _text) {
    ++i;
  }
  return i;
}

struct ping_figures {
  std::size_t count = 0;
  std::chrono::milliseconds longest_gap{0};
};

// The pings among _all[_from, _to), and the longest time between two of them by the kernel's stamps.
ping_figures pings_between(const datagrams& _all, std::size_t _from, std::size_t _to) {
  ping_figures figures;
  const notify_socket::datagram* previous = nullptr;
  for (std::size_t i = _from; i < std::min(_to, _all.size()); ++i) {
    if (_all[i].text != "WATCHDOG=1") {
      continue;
    }
    ++figures.count;
    if (previous != nullptr) {
      figures.longest_gap = std::max(
          figures.longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(_all[i].sent - previous->sent));
    }
    previous = &_all[i];
  }
  return figures;
}

TEST_F(systemd_notify_test, start_stages_in_order_pings_throughout_the_wait_ready_once_serving_stopping_on_sigterm) {
  // Down long enough that svel's first try certainly fails; its retry 5 s later succeeds.
  start_sim(scenario_json(ten_anchors(), "", 4));
  start_svel();

  // READY=1 means the REST API answers at once.
  ASSERT_TRUE(wait_for([&] { return received("READY=1"); }, 30s)) << listed();
  const auto ready_after = seconds_since_sim_start();
  const auto answer = get("/api/svel/state");
  ASSERT_TRUE(answer) << "READY=1 before the REST port opened\n" << listed();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_GE(ready_after, 4.0) << "READY=1 while the context API was down\n" << listed();

  // The pings go on while it serves, until it stops.
  const auto ready_index = index_of(m_manager.receive(), "READY=1");
  ASSERT_TRUE(wait_for([&] { return pings_between(m_manager.receive(), ready_index, SIZE_MAX).count >= 3; }, 10s))
      << listed();
  ASSERT_NO_FATAL_FAILURE(stop_svel_reading_the_socket());
  const auto all = m_manager.receive();

  EXPECT_THAT(texts_starting_with(all, "STATUS="),
              testing::ElementsAre("STATUS=starting", waiting_status, "STATUS=loading the network settings",
                                   "STATUS=opening the REST port", "STATUS=serving"))
      << listed();
  EXPECT_EQ(texts_starting_with(all, "READY=").size(), 1u) << listed();
  EXPECT_EQ(index_of(all, "READY=1"), index_of(all, "STATUS=serving") + 1) << listed();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().text, "STOPPING=1") << "not the last word, or not said\n" << listed();
  // With NotifyAccess=main systemd hears only the main process.
  for (const auto& datagram : all) {
    EXPECT_EQ(datagram.sender, m_svel->pid()) << datagram.text;
  }

  // The context API was down from svel's first try until its retry 5 s
  // later: the pings went on meanwhile, from the waiting start.
  const auto waiting =
      pings_between(all, index_of(all, waiting_status), index_of(all, "STATUS=loading the network settings"));
  EXPECT_GE(waiting.count, 10u) << listed();
  EXPECT_LE(waiting.longest_gap, 2 * ping_interval) << listed();
  // From the first ping to the stop: at about the interval, neither gaps nor a flood.
  const auto first_ping = index_of(all, "WATCHDOG=1");
  ASSERT_LT(first_ping, all.size()) << listed();
  const auto whole = pings_between(all, first_ping, all.size());
  EXPECT_LE(whole.longest_gap, 2 * ping_interval) << listed();
  const auto span = all.back().sent - all[first_ping].sent;
  EXPECT_LE(whole.count, static_cast<std::size_t>(2 * span / ping_interval) + 2) << listed();
  std::printf(
      "READY=1 %.1f s after the simulator's start; %zu pings over %.1f s, longest gap %lld ms (%lld ms "
      "while waiting for the context API)\n",
      ready_after, whole.count, std::chrono::duration<double>(span).count(),
      static_cast<long long>(whole.longest_gap.count()), static_cast<long long>(waiting.longest_gap.count()));

  terminate(*m_sim);
}

// systemctl stop during a start that still waits for the context API.
TEST_F(systemd_notify_test, a_stop_while_waiting_for_the_context_api_says_stopping_and_exits_0_never_ready) {
  start_sim(scenario_json(ten_anchors(), "", 3600));
  start_svel();
  ASSERT_TRUE(wait_for([&] { return received(waiting_status) && received("WATCHDOG=1"); }, 20s)) << listed();

  ASSERT_NO_FATAL_FAILURE(stop_svel_reading_the_socket());
  const auto all = m_manager.receive();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().text, "STOPPING=1") << listed();
  EXPECT_THAT(texts_starting_with(all, "READY="), testing::IsEmpty()) << listed();
  terminate(*m_sim);
}

}  // namespace
}  // namespace kavo::svel::e2e
