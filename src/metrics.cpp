/*
 * A metrics object on which every call does nothing, shared by all callers through none().
 */
#include "metrics.h"

namespace kavo::svel {

namespace {

class no_metrics : public metrics {
 public:
  void command_sent(command) override {}
  void command_queue_full() override {}
  void report_received(report) override {}
  void report_ignored(const char*) override {}
  void history_entry(bool) override {}
  void storage_error(const std::string&) override {}
  void context_load(const std::string&, bool) override {}
  void notification(const std::string&, const std::string&) override {}
  void http_request(const char*, unsigned, double) override {}
};

}  // namespace

// The function-local static is built on first use and lives until the program ends, so the
// returned reference stays valid.
metrics& metrics::none() {
  static no_metrics instance;
  return instance;
}

}  // namespace kavo::svel
