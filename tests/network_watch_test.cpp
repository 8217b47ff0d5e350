/*
 * Drives a network watch on fake timers through scripted timelines of sent, refused and report
 * events, and checks step by step which lines it logs. A second test checks that its warnings and
 * recoveries reach syslog at warning and info priority. The fixture connects a logger to a debug
 * receiver. For each step it advances the fake timers to that step's second, fires the event, and
 * collects lines up to a marker it logs itself, so each step sees only its own lines. Mismatches
 * are gathered into one timeline text instead of stopping at the first.
 */
#include <syslog.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logger.h"
#include "debug_receiver.h"
#include "fake_timers_manager.h"
#include "network_watch_impl.h"
#include "syslog_receiver.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
namespace core = libs::core;

// Real time, not simulated: how long to wait for a marker line or the last expected syslog record
// before failing.
constexpr std::chrono::milliseconds patience = 10s;
const std::string notifications = "ipc:///run/location/notifications";
const std::string output = "ipc:///run/location/zan";

// Expected warning text; for example silence(300, "1 command") names 300 s, the command count, and
// both endpoints passed to the watch.
std::string silence(int _seconds, const std::string& _commands) {
  return "No report from the anchor network for " + std::to_string(_seconds) + " s while " + _commands +
         " went out: check system.system_notifications_endpoint '" + notifications +
         "' (reports arrive there) and system.binary_output_endpoint '" + output + "' (commands leave there)";
}

std::string reports_again(int _seconds) {
  return "Reports from the anchor network again after " + std::to_string(_seconds) + " s without any";
}

// Expected queue warning; the count is written the way the watch words it, such as "30 commands".
std::string refusing(int _seconds, const std::string& _commands) {
  return "The binary output queue has refused every command for " + std::to_string(_seconds) + " s (" + _commands +
         "): nothing reads system.binary_output_endpoint '" + output + "'";
}

std::string taking_again(int _seconds) {
  return "The binary output queue takes commands again after " + std::to_string(_seconds) + " s of refusals";
}

// none only lets time pass, so a step can check what is logged at a second without any action.
enum class event { none, sent, refused, report };

// Only used to label steps in the failure timeline; the trailing "?" covers values outside the
// enumerators.
const char* name_of(event _event) {
  switch (_event) {
    case event::none:
      return "";
    case event::sent:
      return "sent";
    case event::refused:
      return "refused";
    case event::report:
      return "report";
  }
  return "?";
}

// At a second of simulated time (counted from the watch's creation), what
// happens, and the lines logged from the previous step up to and including it.
struct step {
  // Absolute simulated second; steps must not go backwards, since the test advances the timers by
  // the difference to the previous step.
  int second;
  event what;
  std::vector<std::string> lines;
};

struct timeline_case {
  const char* name;
  std::vector<step> steps;
};

// Lets googletest print the case by its name in test output instead of dumping the struct's bytes.
void PrintTo(const timeline_case& _case, std::ostream* _out) {
  *_out << _case.name;
}

class network_watch_test : public ::testing::TestWithParam<timeline_case> {
 protected:
  // Connected before anything is logged, so the logger's start line is caught by the first call to
  // logged().
  network_watch_test() { m_logger.connect(m_receiver.endpoint()); }

  // The lines logged since the last call, without prefix and time.
  std::vector<std::string> logged() {
    // Strips the module, component and time prefix; [\s\S]* keeps messages that span several
    // lines, and a line that does not match is kept whole.
    static const std::regex line(R"(&svel_test:main \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ([\s\S]*))");
    // A counter makes each marker unique, so a marker from an earlier call cannot end this wait.
    const std::string marker = "marker " + std::to_string(++m_markers);
    m_logger.debug("%1%") % marker;
    std::vector<std::string> seen;
    // Lines arrive in seen until one holds the marker; every line logged before the marker is then
    // among them.
    EXPECT_TRUE(m_receiver.wait_for([&](const std::string& _line) { return _line.find(marker) != std::string::npos; },
                                    seen, patience))
        << "the marker line did not arrive";
    // The marker line itself is dropped, so only the watch's lines are compared.
    std::vector<std::string> lines;
    for (const auto& text : seen) {
      std::smatch match;
      if (text.find(marker) == std::string::npos) {
        lines.push_back(std::regex_match(text, match, line) ? match[1].str() : text);
      }
    }
    return lines;
  }

  void happen(event _event) {
    switch (_event) {
      case event::none:
        break;
      case event::sent:
        m_watch.command_sent();
        break;
      case event::refused:
        m_watch.command_refused();
        break;
      case event::report:
        m_watch.report_received();
        break;
    }
  }

  core::testing::debug_receiver m_receiver;
  core::logger m_logger{"svel_test", "main"};
  core::testing::fake_timers_manager m_timers;
  // A 300 s timeout, with the two endpoints that the expected warning texts quote.
  network_watch_impl m_watch{m_timers, m_logger, 300s, {notifications, output}};
  int m_markers = 0;
};

TEST_P(network_watch_test, warns_once_when_a_silence_or_refusals_last_the_timeout_and_tells_the_end) {
  // Discards the start line so the first step compares only the watch's own output.
  logged();  // the logger's own start line
  int now = 0;
  std::string timeline;
  bool failed = false;
  for (const auto& s : GetParam().steps) {
    // For example, going from a step at 5 to a step at 10 advances the timers by 5 s.
    m_timers.advance(std::chrono::seconds(s.second - now));
    now = s.second;
    happen(s.what);
    const auto lines = logged();
    timeline += std::to_string(s.second) + " s " + name_of(s.what) + "\n";
    for (const auto& text : lines) {
      timeline += "    " + text + "\n";
    }
    // An exact comparison, order included; an empty expectation means nothing may be logged at
    // that step.
    if (lines != s.lines) {
      failed = true;
      timeline += "  expected:\n";
      for (const auto& text : s.lines) {
        timeline += "    " + text + "\n";
      }
    }
  }
  EXPECT_FALSE(failed) << timeline;
}

// For example, (10, 300) gives steps at 10, 20, … 300: thirty steps, each with no expected lines.
std::vector<step> every_ten_seconds(int _from, int _to, event _what) {
  std::vector<step> steps;
  for (int second = _from; second <= _to; second += 10) {
    steps.push_back({second, _what, {}});
  }
  return steps;
}

// Concatenates step lists; taking the left side by value lets the result be built in place and
// returned.
std::vector<step> operator+(std::vector<step> _left, const std::vector<step>& _right) {
  _left.insert(_left.end(), _right.begin(), _right.end());
  return _left;
}

// Worked numbers for the first case: one command at 5 and thirty at 10–300 make "31 commands". The
// warning is due 300 s after the first command, at 305, not at 304. The report at 917 comes 912 s
// after that first command.
INSTANTIATE_TEST_SUITE_P(
    timelines, network_watch_test,
    ::testing::Values(
        timeline_case{"commands with no report: one warning at the timeout from the first, one line when a report "
                      "comes",
                      std::vector<step>{{5, event::sent, {}}} + every_ten_seconds(10, 300, event::sent) +
                          std::vector<step>{{304, event::none, {}},
                                            {305, event::none, {silence(300, "31 commands")}},
                                            {900, event::sent, {}},
                                            {917, event::report, {reports_again(912)}},
                                            {918, event::report, {}}}},
        timeline_case{"a report starts the count again at the next command",
                      {{0, event::sent, {}},
                       {299, event::report, {}},
                       {400, event::sent, {}},
                       {699, event::none, {}},
                       {700, event::none, {silence(300, "1 command")}},
                       {3600, event::sent, {}}}},
        timeline_case{"a report before the timeout ends the silence without a line",
                      {{0, event::sent, {}}, {100, event::report, {}}, {3600, event::report, {}}}},
        timeline_case{"reports and no command, or nothing at all: nothing to say",
                      {{0, event::report, {}}, {3600, event::none, {}}, {7200, event::report, {}}}},
        timeline_case{"refusals only: the queue warning, and no silence since nothing went out",
                      std::vector<step>{{10, event::refused, {}}} + every_ten_seconds(20, 300, event::refused) +
                          std::vector<step>{{310, event::none, {refusing(300, "30 commands")}},
                                            {3600, event::refused, {}},
                                            {3620, event::sent, {taking_again(3610)}},
                                            {3630, event::refused, {}}}},
        timeline_case{"an accepted command ends the refusals and starts the wait for a report",
                      {{0, event::refused, {}},
                       {299, event::sent, {}},
                       {300, event::refused, {}},
                       {598, event::none, {}},
                       {599, event::none, {silence(300, "1 command")}},
                       {600, event::none, {refusing(300, "1 command")}},
                       {601, event::report, {reports_again(302)}},
                       {602, event::sent, {taking_again(302)}}}},
        timeline_case{"each episode gets its own warning",
                      {{0, event::sent, {}},
                       {300, event::none, {silence(300, "1 command")}},
                       {310, event::report, {reports_again(310)}},
                       {400, event::sent, {}},
                       {410, event::sent, {}},
                       {700, event::none, {silence(300, "2 commands")}},
                       {710, event::report, {reports_again(310)}}}}));

// An operator runs without debug lines: the warning must reach the system
// log as one, and the recovery as information.
TEST(network_watch, warnings_and_recoveries_reach_the_system_log_at_their_levels) {
  // The receiver has to own /dev/log to see what the logger sends there.
  core::testing::syslog_receiver syslog;
  if (!syslog.available()) {
    GTEST_SKIP() << "/dev/log belongs to a syslog daemon or another test run";
  }
  core::logger logger{"svel_test", "main"};
  core::testing::fake_timers_manager timers;
  // A short 30 s timeout keeps the scenario small; the fake timers make it instant anyway.
  network_watch_impl watch{timers, logger, 30s, {notifications, output}};
  // A command both sent and refused at second 0 starts the silence count and the refusal count
  // together, so advancing 30 s raises both warnings.
  watch.command_sent();
  watch.command_refused();
  timers.advance(30s);
  watch.report_received();
  watch.command_sent();

  const std::vector<std::pair<int, std::string>> expected = {
      {LOG_WARNING, "No report from the anchor network for 30 s"},
      {LOG_WARNING, "The binary output queue has refused every command for 30 s"},
      {LOG_INFO, reports_again(30)},
      {LOG_INFO, taking_again(30)},
  };
  std::vector<core::testing::syslog_receiver::record> records;
  // The queue recovery is the last expected line, so waiting for it gathers every record in front
  // of it.
  ASSERT_TRUE(syslog.wait_for(
      [&](const core::testing::syslog_receiver::record& _record) {
        return _record.message.find(taking_again(30)) != std::string::npos;
      },
      records, patience));
  std::vector<std::pair<int, std::string>> watched;
  for (const auto& record : records) {
    for (const auto& [level, start] : expected) {
      // rfind at position 0 is a starts-with test, so only message prefixes must match.
      if (record.message.rfind(start, 0) == 0) {
        // LOG_PRIMASK drops the facility bits, leaving the level; the records' arrival order is
        // kept, so the comparison checks order too.
        watched.emplace_back(record.priority & LOG_PRIMASK, start);
      }
    }
  }
  EXPECT_EQ(watched, expected);
}

}  // namespace
}  // namespace kavo::svel
