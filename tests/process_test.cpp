/*
 * Runs the service binary as a child process and checks its start-up failures, pid-file handling,
 * stop signals and log output. It listens through a syslog receiver on /dev/log, a debug-endpoint
 * receiver and the child's captured output file. The service_test fixture writes a configuration
 * from a template with per-test replacements and starts the child. Before a test signals it, the
 * fixture waits until it is running: pid file written, stop signals caught, first debug line
 * received. syslog_has and debug_has first search what was already gathered and then wait for
 * more, so checks made in sequence share one stream.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debug_receiver.h"
#include "generated/version.h"
#include "support/child_process.h"
#include "syslog_receiver.h"
#include "temp_directory.h"

extern char** environ;

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
using libs::core::testing::debug_receiver;
using libs::core::testing::syslog_receiver;

const std::string binary = SVEL_BINARY;
using test_doubles::describe_status;
using test_doubles::poll_until;
using test_doubles::stop_signals_caught;
constexpr std::chrono::milliseconds deadline = test_doubles::process_deadline;
// Full priorities with the facility included, because syslog_has compares the whole priority
// value, not just the level.
constexpr int error_priority = LOG_USER | LOG_ERR;
constexpr int info_priority = LOG_USER | LOG_INFO;

// Backslashes each regex special character so that literal text such as paths and "-c" matches as
// written; for example "a.b" becomes "a\.b", with $& inserting the matched character.
std::string escape(const std::string& _text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\/-])");
  return std::regex_replace(_text, special, R"(\$&)");
}

// The parts of a log line in front of its message.
const std::string location = R"(/[^ ]+\.cpp:[1-9][0-9]* )";
const std::string main_location = R"(/src/main\.cpp:[1-9][0-9]* )";
const std::string time_stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
const std::string from_main = "&svel:main " + time_stamp;

// The whole line must match, not just part of it; the pattern is compiled anew on each call.
bool matches(const std::string& _line, const std::string& _pattern) {
  return std::regex_match(_line, std::regex(_pattern));
}

using libs::core::testing::read_file;
using libs::core::testing::write_file;

// Forks a child that exits at once and reaps it, so the returned pid names no live process unless
// the system has reused it.
pid_t dead_pid() {
  const pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// The service binary as a child process; one left running is killed.
class service_process : public test_doubles::child_process {
 public:
  service_process(std::vector<std::string> _arguments, const std::string& _output)
      : child_process(binary, std::move(_arguments), _output) {}
};

class service_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service would log into somebody else's socket, and a reader that
    // stalls there blocks the service in syslog().
    if (!m_syslog.available()) {
      GTEST_SKIP() << "/dev/log belongs to a syslog daemon or another test run";
    }
    // Set only after the skip check; tests may point it elsewhere before they write the
    // configuration.
    m_pid_file = m_directory.file("svel.pid");
  }

  // Resetting kills a child that is still running before the other members go away.
  void TearDown() override { m_service.reset(); }

  // _changes: members of the configuration as written here, and what replaces them.
  std::string write_config(bool _logger_debug = false,
                           const std::vector<std::pair<std::string, std::string>>& _changes = {}) {
    std::string text = R"({
  "system": {
    "pidfile": "@pidfile@",
    "debug_endpoint": "@debug_endpoint@",
    "system_notifications_endpoint": "tcp://127.0.0.1:5556",
    "binary_output_endpoint": "tcp://127.0.0.1:5557",
    "rest_api_server": {"url": "http://127.0.0.1:8080", "timeout": 30},
    "sqlite_db_file": "@directory@/svel.db"
  },
  "api_service": {
    "port": 8090,
    "authorization": false,
    "cpu_throttling": {"enabled": false, "upper_threshold": 80, "lower_threshold": 60}
  },
  "collection_settings": {
    "timeout_between_requests": 5,
    "timeout_between_parameter_requests": 120,
    "number_of_anchors_in_request": 40,
    "data_expiration_timeout": 7200,
    "history_size": 50,
    "maximum_distance": 30
  },
  "debug": {"logger_debug": @logger_debug@}
})";
    // Changes are applied before the placeholders are filled, so members are matched as written in
    // the template; a member absent from it makes replace throw std::out_of_range.
    for (const auto& [member, replacement] : _changes) {
      text.replace(text.find(member), member.size(), replacement);
    }
    const std::pair<std::string, std::string> values[] = {{"@pidfile@", m_pid_file},
                                                          {"@debug_endpoint@", m_debug.endpoint()},
                                                          {"@directory@", m_directory.path()},
                                                          {"@logger_debug@", _logger_debug ? "true" : "false"}};
    for (const auto& [name, value] : values) {
      // Replaces every occurrence; @directory@ can appear several times, also inside replacements
      // added by changes.
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, name.size(), value);
      }
    }
    const std::string path = m_directory.file("svel.json");
    write_file(path, text);
    return path;
  }

  service_process& start(const std::vector<std::string>& _arguments) {
    // Replaces any earlier child; its output goes to the "output" file that output() and the
    // standard error checks read.
    m_service = std::make_unique<service_process>(_arguments, m_directory.file("output"));
    return *m_service;
  }

  std::string output() const { return "service output:\n" + read_file(m_directory.file("output")); }

  // Running means: the pid file names the child, a stop signal would be
  // handled, and the debug endpoint is connected (its first line arrived), so
  // the lines logged on the way out cannot be lost to an unfinished connect.
  ::testing::AssertionResult wait_until_running() {
    const auto pid = m_service->pid();
    // Polling also stops when the child exits, so an early failure does not wait out the whole
    // deadline.
    const bool ready = poll_until([&] {
      return m_service->exited() || (read_file(m_pid_file) == std::to_string(pid) && stop_signals_caught(pid));
    });
    // Checked before the timeout, so an exit is reported with its status and output, not as a
    // plain timeout.
    if (m_service->exited()) {
      return ::testing::AssertionFailure()
             << "the service ended before it was running, " << describe_status(*m_service->status()) << "\n"
             << output();
    }
    if (!ready) {
      return ::testing::AssertionFailure() << "the service was not running within " << deadline.count()
                                           << " ms; pid file: '" << read_file(m_pid_file) << "'\n"
                                           << output();
    }
    // Waiting for the first line from main confirms that the debug endpoint is connected.
    return debug_has(from_main + ".+");
  }

  ::testing::AssertionResult exits_with_zero() {
    // An empty result fails with the captured output; otherwise the child must have exited
    // normally with code 0, not through a signal.
    const auto status = m_service->wait_exit();
    if (!status) {
      return ::testing::AssertionFailure() << output();
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return ::testing::AssertionFailure() << describe_status(*status) << "\n" << output();
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult syslog_has(int _priority, const std::string& _pattern) {
    const auto match = [&](const syslog_receiver::record& _record) {
      // Only records from the "svel" ident count, and the priority must equal the given one
      // exactly.
      return _record.ident == "svel" && _record.priority == _priority && matches(_record.message, _pattern);
    };
    for (const auto& record : m_records) {
      if (match(record)) {
        return ::testing::AssertionSuccess();
      }
    }
    // New records are appended to m_records, so a later call searches them again without waiting.
    if (m_syslog.wait_for(match, m_records, deadline)) {
      return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    failure << "no syslog record <" << _priority << "> matching " << _pattern << " among:";
    for (const auto& record : m_records) {
      failure << "\n  <" << record.priority << "> " << record.ident << ": " << record.message;
    }
    return failure;
  }

  ::testing::AssertionResult debug_has(const std::string& _pattern, std::chrono::milliseconds _timeout = deadline) {
    const auto match = [&](const std::string& _line) { return matches(_line, _pattern); };
    for (const auto& line : m_lines) {
      if (match(line)) {
        return ::testing::AssertionSuccess();
      }
    }
    if (m_debug.wait_for(match, m_lines, _timeout)) {
      return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure();
    failure << "no debug line matching " << _pattern << " among:";
    for (const auto& line : m_lines) {
      failure << "\n  " << line;
    }
    return failure;
  }

  syslog_receiver m_syslog;
  debug_receiver m_debug;
  // Everything received so far, kept across calls so that several checks can look at the same
  // lines.
  std::vector<syslog_receiver::record> m_records;
  std::vector<std::string> m_lines;
  kavo::libs::core::testing::temp_directory m_directory{"svel-process"};
  std::string m_pid_file;
  std::unique_ptr<service_process> m_service;
};

// --- start-up failures: reported to syslog, then a quiet exit ---

const std::string usage = "Usage: " + binary + " -c config_file";

struct failure_case {
  const char* name;
  // Placeholders are replaced per test, so each run gets a path inside its own temporary
  // directory.
  std::vector<std::string> arguments;  // "<config>": a valid file, "<missing>": no file
  std::string pattern;                 // of the error record's message
};

class service_start_failure_test : public service_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(service_start_failure_test, logs_the_reason_and_exits_with_zero) {
  auto arguments = GetParam().arguments;
  for (auto& argument : arguments) {
    if (argument == "<config>") {
      argument = write_config();
    } else if (argument == "<missing>") {
      argument = m_directory.file("missing.json");
    }
  }
  start(arguments);
  EXPECT_TRUE(exits_with_zero());
  EXPECT_TRUE(syslog_has(error_priority, GetParam().pattern));
  // The failure comes before the pid file is written, so none may be left behind.
  EXPECT_FALSE(std::filesystem::exists(m_pid_file));
}

// The last case's [\s\S]* accepts any JSON parser text after the prefix, including text that spans
// lines.
INSTANTIATE_TEST_SUITE_P(
    arguments, service_start_failure_test,
    ::testing::Values(
        failure_case{"no_config_option", {}, location + escape("The configuration file is not defined! " + usage)},
        failure_case{
            "empty_config_option", {"-c", ""}, location + escape("The configuration file is not defined! " + usage)},
        failure_case{"unknown_option", {"-c", "<config>", "-x"}, location + escape(usage)},
        failure_case{"config_option_without_value", {"-c"}, location + escape(usage)},
        // Only the last -c counts: a good first one does not rescue a bad last one.
        failure_case{"last_config_option_names_a_missing_file",
                     {"-c", "<config>", "-c", "<missing>"},
                     escape("std::exception::what(): Cannot parse json: ") + R"([\s\S]*)"}),
    [](const ::testing::TestParamInfo<failure_case>& _info) { return std::string(_info.param.name); });

TEST_F(service_test, the_last_config_option_wins) {
  // A missing file first and a valid one last: the service must start on the valid one.
  start({"-c", m_directory.file("missing.json"), "-c", write_config()});
  ASSERT_TRUE(wait_until_running());
  ASSERT_EQ(kill(m_service->pid(), SIGTERM), 0);
  EXPECT_TRUE(exits_with_zero());
}

// --- the pid file ---

TEST_F(service_test, a_running_instance_keeps_its_pid_file) {
  // We are alive, so a pid file naming us belongs to a running instance.
  const std::string ours = std::to_string(getpid());
  // Our own pid names a live process, so the service must refuse to start and leave the file
  // unchanged.
  write_file(m_pid_file, ours);
  start({"-c", write_config()});
  EXPECT_TRUE(exits_with_zero());
  EXPECT_EQ(read_file(m_pid_file), ours);
  EXPECT_TRUE(syslog_has(error_priority, location + "Process is running"));
}

struct leftover_case {
  const char* name;
  std::function<std::string()> content;
};

class service_pid_leftover_test : public service_test, public ::testing::WithParamInterface<leftover_case> {};

TEST_P(service_pid_leftover_test, is_taken_over_by_the_new_instance) {
  // Empty, garbage and a reaped child's pid are all stale, so the new instance must overwrite the
  // file with its own pid.
  write_file(m_pid_file, GetParam().content());
  start({"-c", write_config()});
  ASSERT_TRUE(wait_until_running());
  EXPECT_EQ(read_file(m_pid_file), std::to_string(m_service->pid()));
  ASSERT_EQ(kill(m_service->pid(), SIGTERM), 0);
  EXPECT_TRUE(exits_with_zero());
}

INSTANTIATE_TEST_SUITE_P(
    contents, service_pid_leftover_test,
    ::testing::Values(leftover_case{"empty", [] { return std::string(); }},
                      leftover_case{"garbage", [] { return std::string("garbage, longer than any pid\n"); }},
                      leftover_case{"finished_process", [] { return std::to_string(dead_pid()); }}),
    [](const ::testing::TestParamInfo<leftover_case>& _info) { return std::string(_info.param.name); });

TEST_F(service_test, an_unwritable_pid_file_stops_the_start) {
  // Root ignores permission bits; a missing directory stops everyone.
  m_pid_file = m_directory.file("missing/svel.pid");
  start({"-c", write_config()});
  EXPECT_TRUE(exits_with_zero());
  EXPECT_FALSE(std::filesystem::exists(m_pid_file));
  EXPECT_TRUE(syslog_has(error_priority, location + escape("Error opening pid-file!")));
}

// These failures come after the debug endpoint is connected, and the logger
// lingers on exit so that queued lines still leave.
class service_early_exit_test : public service_test, public ::testing::WithParamInterface<bool> {};

TEST_P(service_early_exit_test, sends_the_reason_to_the_debug_endpoint) {
  std::string reason = "Error opening pid-file!";
  // true sets up a pid file naming a live process; false points the pid file into a missing
  // directory.
  if (GetParam()) {
    write_file(m_pid_file, std::to_string(getpid()));
    reason = "Process is running";
  } else {
    m_pid_file = m_directory.file("missing/svel.pid");
  }
  start({"-c", write_config()});
  ASSERT_TRUE(exits_with_zero());
  // The sender is gone: whatever it got out is here or on its way already.
  EXPECT_TRUE(debug_has(from_main + location + escape(reason), 5s));
}

INSTANTIATE_TEST_SUITE_P(reasons, service_early_exit_test, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& _info) {
                           return std::string(_info.param ? "process_is_running" : "unwritable_pid_file");
                         });

// --- a failed start names what failed, also on standard error ---

struct named_failure_case {
  const char* name;
  std::string member;       // of the configuration as written, "" to name a missing configuration file
  std::string replacement;  // "@directory@" stands for the test's folder, here and in the lines
  std::string generic_line;   // the generic error line, as before
  std::string named_line;   // the line after it, naming what failed
};

class service_named_failure_test : public service_test, public ::testing::WithParamInterface<named_failure_case> {
 protected:
  // Replaces every "@directory@" (11 characters) with the temporary directory path, as
  // write_config does.
  std::string in_directory(std::string _text) {
    for (auto at = _text.find("@directory@"); at != std::string::npos; at = _text.find("@directory@")) {
      _text.replace(at, 11, m_directory.path());
    }
    return _text;
  }
};

TEST_P(service_named_failure_test, logs_what_failed_and_why_after_the_generic_line_and_tells_standard_error) {
  const auto& failure = GetParam();
  // An empty member means the test starts the service on a configuration file that does not exist.
  const std::string config = failure.member.empty() ? m_directory.file("missing.json")
                                                    : write_config(false, {{failure.member, failure.replacement}});
  start({"-c", config});
  EXPECT_TRUE(exits_with_zero());
  const std::string named_line = in_directory(failure.named_line);
  // The generic line may appear anywhere inside a record; the named line must be the whole
  // message.
  EXPECT_TRUE(syslog_has(error_priority, R"([\s\S]*)" + escape(failure.generic_line) + R"([\s\S]*)"));
  EXPECT_TRUE(syslog_has(error_priority, escape(named_line)));
  // Both lines come after the generic ones, in that order, on standard error.
  const std::string text = read_file(m_directory.file("output"));
  // On standard error the named line carries the "svel: " prefix and ends with a newline, and it
  // must come after the generic line.
  const auto generic = text.find(failure.generic_line);
  const auto named = text.find("svel: " + named_line + "\n");
  EXPECT_NE(generic, std::string::npos) << output();
  EXPECT_NE(named, std::string::npos) << output();
  EXPECT_LT(generic, named) << output();
}

INSTANTIATE_TEST_SUITE_P(
    mistakes, service_named_failure_test,
    ::testing::Values(
        named_failure_case{"missing_configuration_file", "", "", "Cannot parse json: ",
                           "configuration file @directory@/missing.json: No such file or directory"},
        named_failure_case{"pid_folder_missing", R"("pidfile": "@pidfile@")",
                           R"("pidfile": "@directory@/run/svel.pid")", "Error opening pid-file!",
                           "pid file @directory@/run/svel.pid: No such file or directory"},
        named_failure_case{"database_folder_missing", R"("sqlite_db_file": "@directory@/svel.db")",
                           R"("sqlite_db_file": "@directory@/lib/svel.db")", "unable to open database file",
                           "database file @directory@/lib/svel.db: No such file or directory"},
        named_failure_case{"database_file_a_folder", R"("sqlite_db_file": "@directory@/svel.db")",
                           R"("sqlite_db_file": "@directory@")", "unable to open database file",
                           "database file @directory@: Is a directory"},
        named_failure_case{"debug_endpoint_without_transport", R"("debug_endpoint": "@debug_endpoint@")",
                           R"("debug_endpoint": "localhost:5555")", "Invalid argument",
                           "system.debug_endpoint 'localhost:5555': Invalid argument"},
        named_failure_case{"output_endpoint_without_transport",
                           R"("binary_output_endpoint": "tcp://127.0.0.1:5557")",
                           R"("binary_output_endpoint": "127.0.0.1:5557")", "Invalid argument",
                           "system.binary_output_endpoint '127.0.0.1:5557': Invalid argument"},
        // An address of another host (TEST-NET-1): at once, not when the context API has answered.
        named_failure_case{"rest_address_not_of_this_host", R"("port": 8090,)",
                           R"("port": 8090, "address": "192.0.2.1",)", "Cannot assign requested address",
                           "api_service.address '192.0.2.1': Cannot assign requested address"},
        named_failure_case{"token_key_file_missing", R"("authorization": false,)",
                           R"("authorization": true, "token_verification": {"algorithm": "ES256", )"
                           R"("key_file": "@directory@/token.pem"},)",
                           "Config file is invalid: api_service.token_verification.key_file '",
                           "configuration file @directory@/svel.json: Config file is invalid: "
                           "api_service.token_verification.key_file '@directory@/token.pem': "
                           "No such file or directory"},
        // The configuration is no key.
        named_failure_case{"token_key_file_holds_no_key", R"("authorization": false,)",
                           R"("authorization": true, "token_verification": {"algorithm": "RS256", )"
                           R"("key_file": "@directory@/svel.json"},)",
                           "no PEM public key",
                           "api_service.token_verification.key_file '@directory@/svel.json': "
                           "no PEM public key (-----BEGIN PUBLIC KEY-----) in it"}),
    [](const ::testing::TestParamInfo<named_failure_case>& _info) { return std::string(_info.param.name); });

TEST_F(service_test, a_running_instance_is_named_by_its_pid_file) {
  write_file(m_pid_file, std::to_string(getpid()));
  start({"-c", write_config()});
  EXPECT_TRUE(exits_with_zero());
  // The refusal names the pid file path before the reason.
  EXPECT_TRUE(syslog_has(error_priority, escape("pid file " + m_pid_file + ": Process is running")));
}

// Where standard error goes to the journal, or debug mode copies every line
// there already, the failure is not written to it twice.
struct standard_error_case {
  const char* name;
  bool journal;
  bool logger_debug;
  std::size_t copies;
};

class service_standard_error_test : public service_test,
                                    public ::testing::WithParamInterface<standard_error_case> {};

TEST_P(service_standard_error_test, carries_the_failure_once_or_not_at_all) {
  const auto& mode = GetParam();
  // The run folder is never created, so opening the pid file fails with "No such file or
  // directory".
  m_pid_file = m_directory.file("run/svel.pid");
  const std::string config = write_config(mode.logger_debug);
  const std::string output_file = m_directory.file("output");
  // The output file is created first so that stat can report its device and inode for
  // JOURNAL_STREAM.
  write_file(output_file, "");
  if (mode.journal) {
    struct stat status {};
    ASSERT_EQ(stat(output_file.c_str(), &status), 0);
    // Set in this process's environment so that the child started next inherits it.
    setenv("JOURNAL_STREAM", (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(), 1);
  }
  start({"-c", config});
  // Removed right after the start so that later tests do not inherit it.
  unsetenv("JOURNAL_STREAM");
  EXPECT_TRUE(exits_with_zero());
  const std::string line = "pid file " + m_pid_file + ": No such file or directory";
  // logger_debug puts a time stamp in front of syslog lines, so the stamp is optional here.
  EXPECT_TRUE(syslog_has(error_priority, "(" + time_stamp + ")?" + escape(line)));
  const std::string text = read_file(output_file);
  std::size_t copies = 0;
  // Searching again from one past each hit counts every occurrence of the line.
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++copies;
  }
  EXPECT_EQ(copies, mode.copies) << output();
}

// Written by hand, the line appears once; with JOURNAL_STREAM naming the output file it does not
// appear; with logger_debug it still appears only once.
INSTANTIATE_TEST_SUITE_P(modes, service_standard_error_test,
                         ::testing::Values(standard_error_case{"by_hand", false, false, 1},
                                           standard_error_case{"journal", true, false, 0},
                                           standard_error_case{"logger_debug", false, true, 1}),
                         [](const ::testing::TestParamInfo<standard_error_case>& _info) {
                           return std::string(_info.param.name);
                         });

TEST_F(service_test, the_start_names_the_version_and_the_configuration_file) {
  const std::string config = write_config();
  start({"-c", config});
  ASSERT_TRUE(wait_until_running());
  // The expected version is built from the two generated constants, joined by a dash.
  const std::string version =
      std::string(kavo::constants::git_version) + "-" + std::string(kavo::constants::git_subversion);
  EXPECT_TRUE(syslog_has(info_priority, escape("svel " + version + ", configuration file " + config)));
  ASSERT_EQ(kill(m_service->pid(), SIGTERM), 0);
  EXPECT_TRUE(exits_with_zero());
}

// --- running and stopping ---

TEST_F(service_test, every_debug_line_names_module_component_and_time) {
  start({"-c", write_config()});
  ASSERT_TRUE(wait_until_running());
  ASSERT_EQ(kill(m_service->pid(), SIGTERM), 0);
  ASSERT_TRUE(exits_with_zero());
  // Waiting for the exit line means every line the service sent before it has been gathered.
  ASSERT_TRUE(debug_has(from_main + main_location + "exit"));
  // Every line in m_lines must match, not just the ones from main.
  for (const auto& line : m_lines) {
    EXPECT_TRUE(matches(line, "&svel:[a-z_]+ " + time_stamp + ".+")) << line;
  }
}

class service_stop_test : public service_test, public ::testing::WithParamInterface<int> {};

TEST_P(service_stop_test, ends_with_exit_logged_and_status_zero) {
  start({"-c", write_config()});
  ASSERT_TRUE(wait_until_running());
  // The stop signal is either SIGTERM or SIGINT, per parameter, and both must lead to a clean exit
  // with status zero.
  ASSERT_EQ(kill(m_service->pid(), GetParam()), 0);
  EXPECT_TRUE(exits_with_zero());
  EXPECT_TRUE(debug_has(from_main + main_location + "exit"));
  // The pid file is left behind; the next start recognises it as stale.
  EXPECT_EQ(read_file(m_pid_file), std::to_string(m_service->pid()));
  EXPECT_TRUE(syslog_has(info_priority, main_location + "exit"));
}

INSTANTIATE_TEST_SUITE_P(signals, service_stop_test, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& _info) {
                           return std::string(_info.param == SIGTERM ? "sigterm" : "sigint");
                         });

// logger_debug puts the time in front of syslog lines and lets debug lines through.
class service_logger_debug_test : public service_test, public ::testing::WithParamInterface<bool> {};

TEST_P(service_logger_debug_test, shapes_what_reaches_syslog) {
  const bool debug = GetParam();
  start({"-c", write_config(debug)});
  ASSERT_TRUE(wait_until_running());
  ASSERT_EQ(kill(m_service->pid(), SIGTERM), 0);
  ASSERT_TRUE(exits_with_zero());

  // In debug mode the syslog exit line starts with a time stamp; in quiet mode it starts with the
  // location.
  EXPECT_TRUE(syslog_has(info_priority, (debug ? time_stamp : "") + main_location + "exit"));
  // Adds records that have arrived but were not yet gathered, so debug-level records are counted
  // even though nothing waited for them.
  const auto records = m_syslog.drain();
  m_records.insert(m_records.end(), records.begin(), records.end());
  bool debug_lines = false;
  for (const auto& record : m_records) {
    // Only records from "svel" at debug level count; LOG_PRIMASK strips the facility bits first.
    debug_lines = debug_lines || (record.ident == "svel" && (record.priority & LOG_PRIMASK) == LOG_DEBUG);
  }
  EXPECT_EQ(debug_lines, debug);
  // The debug endpoint gets every line either way.
  EXPECT_TRUE(debug_has(from_main + main_location + "exit"));
}

INSTANTIATE_TEST_SUITE_P(modes, service_logger_debug_test, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& _info) {
                           return std::string(_info.param ? "debug" : "quiet");
                         });

}  // namespace
}  // namespace kavo::svel
