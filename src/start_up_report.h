#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/optional.hpp>

#include "core/exception.h"

namespace kavo::svel {

// Notes what the start-up step at hand works on, so that a failed start can
// say what and where after the generic error lines:
// "pid file /run/svel/svel.pid: No such file or directory".
class start_up_report {
 public:
  enum class file_use { read, write };

  // Runs the step; when it throws, notes the file and the system's reason (or
  // the error's own text when the file looks usable) and lets the error go on.
  template <typename Step>
  decltype(auto) file(const std::string& _kind, const std::string& _path, file_use _use, Step&& _step) {
    return noted(std::forward<Step>(_step), [&](const std::string& _error) {
      return _kind + " " + _path + ": " + file_problem(_path, _use).value_or(_error);
    });
  }

  // The same for a configuration value: "system.debug_endpoint 'localhost:5555': Invalid argument".
  template <typename Step>
  decltype(auto) setting(const std::string& _key, const std::string& _value, Step&& _step) {
    return noted(std::forward<Step>(_step),
                 [&](const std::string& _error) { return _key + " '" + _value + "': " + last_part(_error); });
  }

  // The line about the step that failed; none while every step succeeded.
  const boost::optional<std::string>& failure() const { return m_failure; }

  // The error's text without the source location our own errors carry.
  static std::string reason(const std::exception& _error);

  // "connect to x: Invalid argument" -> "Invalid argument": the system's own
  // reason, after what the setting already says.
  static std::string last_part(const std::string& _error);

  // What the system says is wrong with using the file so; none when nothing is.
  static boost::optional<std::string> file_problem(const std::string& _path, file_use _use);

 private:
  template <typename Step, typename Describe>
  decltype(auto) noted(Step&& _step, Describe&& _describe) {
    try {
      return std::forward<Step>(_step)();
    } catch (const std::exception& error) {
      m_failure = _describe(reason(error));
      throw;
    } catch (...) {
      m_failure = _describe("unknown error");
      throw;
    }
  }

  boost::optional<std::string> m_failure;
};

// Whether standard error is the journal's stream (systemd says so in
// JOURNAL_STREAM), where the system log's lines already arrive.
bool standard_error_is_the_journal();

}  // namespace kavo::svel
