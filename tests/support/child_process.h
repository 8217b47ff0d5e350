#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavo::svel::test_doubles {

// Generous for a loaded build machine; a healthy run takes milliseconds.
constexpr std::chrono::milliseconds process_deadline{15000};

// Polls every few milliseconds until the condition holds or the time is up.
bool poll_until(const std::function<bool()>& _condition, std::chrono::milliseconds _timeout = process_deadline);

// True once the process has handlers for both stop signals, which boost.asio
// installs when a program arms them; before that a signal would kill it.
bool stop_signals_caught(pid_t _pid);

// "exit status N", "killed by <signal>".
std::string describe_status(int _status);

// A program run as a child process, its output (stdout and stderr) in a
// file; one left running is killed.
class child_process {
 public:
  child_process(const std::string& _binary, std::vector<std::string> _arguments, const std::string& _output);
  ~child_process();

  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return m_pid; }
  bool exited();
  std::optional<int> status() const { return m_status; }
  // Sends a signal unless the process has ended; false when it could not.
  bool signal(int _signal);

  // Waits for the exit; one still running at the deadline is killed and reported.
  std::optional<int> wait_exit(std::chrono::milliseconds _timeout = process_deadline);

 private:
  std::string m_binary;
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

}  // namespace kavo::svel::test_doubles
