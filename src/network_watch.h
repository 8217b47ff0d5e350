#pragma once

#include <memory>

namespace kavo::svel {

// Watches the traffic with the anchor network for what a wrong endpoint in
// the configuration looks like from here: commands going out and no report
// ever coming back, or an output queue that refuses every command. Told by
// the messenger as each command goes or is refused and as each report comes.
class network_watch {
 public:
  using ptr = std::unique_ptr<network_watch>;

  network_watch() = default;
  network_watch(const network_watch&) = delete;
  network_watch& operator=(const network_watch&) = delete;
  virtual ~network_watch() = default;

  // A command the output socket accepted.
  virtual void command_sent() = 0;
  // A command the full output queue refused.
  virtual void command_refused() = 0;
  // A "raw_msg" or "param_p" notification, whatever it holds: it came through.
  virtual void report_received() = 0;

  // Watches nothing: for messengers built without a watch, as in tests and tools.
  static network_watch& none();
};

}  // namespace kavo::svel
