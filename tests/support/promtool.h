// Prometheus's own linter on an exposition svel served, run as a child process.
#pragma once

#include <string>

#include "support/child_process.h"
#include "temp_directory.h"

namespace kavo::svel::test_doubles {

inline const std::string promtool_binary = PROMTOOL_BINARY;

struct promtool_verdict {
  std::string status;  // as describe_status() tells it
  std::string output;  // empty when promtool finds nothing to report
};

// `promtool check metrics` on _exposition, which it reads from its standard
// input; its files go into _directory.
inline promtool_verdict check_metrics(const std::string& _exposition, const std::string& _directory) {
  const auto input = _directory + "/exposition.txt";
  const auto output = _directory + "/promtool.out";
  libs::core::testing::write_file(input, _exposition);
  child_process promtool("/bin/sh", {"-c", "exec \"$0\" check metrics <\"$1\"", promtool_binary, input}, output);
  const auto status = promtool.wait_exit();
  return {status ? describe_status(*status) : "no exit", libs::core::testing::read_file(output)};
}

}  // namespace kavo::svel::test_doubles
