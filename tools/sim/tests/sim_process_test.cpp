// The built program as the end-to-end tests run it: a child process that
// answers on its ports, logs what it does and stops cleanly on a signal.
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zmq.hpp>

#include "core/core.h"
#include "core/logger.h"
#include "support/child_process.h"
#include "temp_directory.h"

namespace kavo::svel::sim {
namespace {

using test_doubles::child_process;
using test_doubles::poll_until;
using test_doubles::stop_signals_caught;
using ::testing::HasSubstr;
namespace core_testing = libs::core::testing;

// Path to the program under test, fixed when the tests are built.
const std::string binary = SVEL_SIM_BINARY;

// Exit status of a normal exit, or -1 when there is no status or the process ended some other way,
// such as by a signal, so a crash never matches an expected 0, 1 or 2.
int exit_code(const std::optional<int>& _status) {
  return _status && WIFEXITED(*_status) ? WEXITSTATUS(*_status) : -1;
}

// Each case runs the program once and checks both its exit status and a fragment of what it wrote:
// 0 for help, 2 for a bad command line, 1 for a failure while starting.
TEST(svel_sim_process, help_and_usage_errors) {
  core_testing::temp_directory directory("svel-sim-process");
  struct run_case {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  };
  const std::vector<run_case> cases = {
      {{"--help"}, 0, "--context-port N"},
      {{"--context-port", "http"}, 2, "option --context-port: bad value 'http'"},
      {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {{"--scenario", directory.file("missing.json")}, 2, "missing.json: cannot be opened"},
      // A failure while starting is logged and ends the program with 1.
      {{"--context-port", "0", "--publisher", "nowhere"}, 1, "bind to nowhere"},
  };
  for (const auto& run : cases) {
    const auto output = directory.file("output");
    child_process program(binary, run.arguments, output);
    // The first argument labels the failing case in the message.
    EXPECT_EQ(exit_code(program.wait_exit()), run.status) << run.arguments[0];
    EXPECT_THAT(core_testing::read_file(output), HasSubstr(run.output)) << run.arguments[0];
  }
}

// Starts the program with publisher and gateway endpoints in its own temporary directory, plus any
// extra arguments; the fields stay public so tests can signal the process and push commands to the
// gateway.
class running_program {
 public:
  explicit running_program(std::vector<std::string> _extra = {})
      : m_directory("svel-sim-process"),
        m_output(m_directory.file("output")),
        m_gateway(m_directory.endpoint("binary-output")) {
    std::vector<std::string> arguments = {
        "--context-port", "0", "--publisher", m_directory.endpoint("notifications"), "--gateway", m_gateway};
    arguments.insert(arguments.end(), _extra.begin(), _extra.end());
    m_program = std::make_unique<child_process>(binary, arguments, m_output);
  }

  // Polls until the text shows up or the program exits, then looks again, so an early exit without
  // the line and a poll that gives up both give false.
  bool wait_for_line(const std::string& _text) {
    return poll_until([&] { return output().find(_text) != std::string::npos || m_program->exited(); }) &&
           output().find(_text) != std::string::npos;
  }
  // After the ready line, also waits until stop_signals_caught reports the child, so a later stop
  // signal meets its handler; false if the program has exited meanwhile.
  bool ready() {
    return wait_for_line("ready: context API port") &&
           poll_until([&] { return m_program->exited() || stop_signals_caught(m_program->pid()); }) &&
           !m_program->exited();
  }
  std::string output() const { return core_testing::read_file(m_output); }

  core_testing::temp_directory m_directory;
  std::string m_output;
  std::string m_gateway;
  std::unique_ptr<child_process> m_program;
};

TEST(svel_sim_process, logs_each_command_and_prints_a_summary_on_a_stop_signal) {
  // Each signal gets a fresh program and temporary directory.
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    running_program run;
    ASSERT_TRUE(run.ready()) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("41 anchors (40 in the context, 6 on battery, 1 silent)"));

    ::zmq::context_t context;
    ::zmq::socket_t push(context, ::zmq::socket_type::push);
    // The gateway endpoint is where the program reads its commands.
    push.connect(run.m_gateway);
    // north-100 multicasts to north-101 (in range) and north-106 (silent).
    const std::string command =
        "#zan 080E07000700410201020107"
        "70B3D5FFFE001000";
    push.send(::zmq::buffer(command), ::zmq::send_flags::none);
    // Waiting for the log line before signalling makes sure the command is counted in the summary.
    ASSERT_TRUE(run.wait_for_line("multicast #7: ")) << run.output();

    ASSERT_TRUE(run.m_program->signal(stop_signal));
    // A clean stop after either signal ends with status 0.
    EXPECT_EQ(exit_code(run.m_program->wait_exit()), 0) << stop_signal;
    const auto output = run.output();
    EXPECT_THAT(output, HasSubstr("multicast #7 by north-100 (node 0101) for 2 responders"));
    EXPECT_THAT(output, HasSubstr("summary: commands 1 (multicast 1, parameter 0, refused 0)"));
  }
}

TEST(svel_sim_process, scales_the_default_scenario) {
  // Asks for 500 anchors instead of the default scenario's 41; only the count in the log and a
  // clean stop are checked.
  running_program run({"--anchors", "500", "--seed", "11"});
  ASSERT_TRUE(run.ready()) << run.output();
  EXPECT_THAT(run.output(), HasSubstr("500 anchors"));
  ASSERT_TRUE(run.m_program->signal(SIGTERM));
  EXPECT_EQ(exit_code(run.m_program->wait_exit()), 0);
}

}  // namespace
}  // namespace kavo::svel::sim
