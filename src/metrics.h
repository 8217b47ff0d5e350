#pragma once

#include <memory>
#include <string>

namespace kavo::svel {

// What the service's parts tell the operator's monitoring as they work.
// Label values come from small fixed sets, so that no series grows per
// anchor or per message.
class metrics {
 public:
  using ptr = std::unique_ptr<metrics>;

  enum class command { multicast, parameter_request };
  enum class report { raw_msg, param_p };

  metrics() = default;
  metrics(const metrics&) = delete;
  metrics& operator=(const metrics&) = delete;
  virtual ~metrics() = default;

  virtual void command_sent(command _kind) = 0;
  // A command the output queue to the anchor network refused.
  virtual void command_queue_full() = 0;
  virtual void report_received(report _kind) = 0;
  // _reason: a name from the code that drops the report ("unknown_reporter", ...).
  virtual void report_ignored(const char* _reason) = 0;
  virtual void history_entry(bool _answered) = 0;
  // _operation: the storage write that failed ("update_measurement", ...).
  virtual void storage_error(const std::string& _operation) = 0;
  // A list asked of the context API: "sublocations", "zan_anchors" or "network_settings".
  virtual void context_load(const std::string& _kind, bool _success) = 0;
  // A change notification, by its object type and action as received.
  virtual void notification(const std::string& _object, const std::string& _action) = 0;
  // _route: "neighbors", "history", "state" or "other", a literal that outlives the metrics.
  virtual void http_request(const char* _route, unsigned _status, double _seconds) = 0;

  // Counts nothing: for parts built without monitoring, as in tests and tools.
  static metrics& none();
};

}  // namespace kavo::svel
