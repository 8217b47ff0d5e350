#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace kavo::svel::test_doubles {

using namespace std::chrono_literals;

bool poll_until(const std::function<bool()>& _condition, std::chrono::milliseconds _timeout) {
  const auto end = std::chrono::steady_clock::now() + _timeout;
  while (!_condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool stop_signals_caught(pid_t _pid) {
  std::ifstream status("/proc/" + std::to_string(_pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const auto caught = std::stoull(line.substr(7), nullptr, 16);
      const auto wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
      return (caught & wanted) == wanted;
    }
  }
  return false;
}

std::string describe_status(int _status) {
  if (WIFEXITED(_status)) {
    return "exit status " + std::to_string(WEXITSTATUS(_status));
  }
  if (WIFSIGNALED(_status)) {
    return std::string("killed by ") + strsignal(WTERMSIG(_status));
  }
  return "wait status " + std::to_string(_status);
}

child_process::child_process(const std::string& _binary, std::vector<std::string> _arguments,
                             const std::string& _output)
    : m_binary(_binary) {
  _arguments.insert(_arguments.begin(), _binary);
  std::vector<char*> argv;
  for (auto& argument : _arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int error = posix_spawn(&m_pid, _binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    m_pid = -1;
    ADD_FAILURE() << "posix_spawn " << _binary << ": " << std::strerror(error);
  }
}

child_process::~child_process() {
  if (m_pid > 0 && !m_status) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
}

bool child_process::exited() {
  if (!m_status && m_pid > 0) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = status;
    }
  }
  return m_status.has_value();
}

bool child_process::signal(int _signal) {
  return !exited() && m_pid > 0 && kill(m_pid, _signal) == 0;
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds _timeout) {
  if (m_pid <= 0) {
    return std::nullopt;
  }
  if (!poll_until([this] { return exited(); }, _timeout)) {
    ADD_FAILURE() << m_binary << " did not exit within " << _timeout.count() << " ms; killed";
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_status = status;
    return std::nullopt;
  }
  return m_status;
}

}  // namespace kavo::svel::test_doubles
