/*
 * Metrics events are fed into a Prometheus registry. The constructor registers one counter family
 * per event kind, plus a duration histogram. It then adds in advance the label sets whose values
 * are fixed, namely both command kinds, both report kinds, both answered values and the unlabelled
 * queue-full counter, and keeps pointers so those calls only increment. Calls with free labels ask
 * the family through Add each time, which returns the existing child for labels seen before.
 * notification and http_request keep their children in maps. collect hands out the registry's
 * current snapshot.
 */
#include "metrics_impl.h"

namespace kavo::svel {

namespace {

using prometheus::BuildCounter;

// Seconds: a kept answer takes microseconds, a large project's built one milliseconds.
const prometheus::Histogram::BucketBoundaries request_seconds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                                 0.01,   0.025,   0.05,   0.1,   0.25,   1};

// Anything other than multicast is named parameter_request; the enum has just these two values.
const char* command_name(metrics::command _kind) {
  return _kind == metrics::command::multicast ? "multicast" : "parameter_request";
}

const char* report_name(metrics::report _kind) {
  return _kind == metrics::report::raw_msg ? "raw_msg" : "param_p";
}

}  // namespace

metrics_impl::metrics_impl()
    : m_commands_sent(BuildCounter()
                          .Name("svel_commands_sent_total")
                          .Help("Commands queued for the anchor network, by kind.")
                          .Register(m_registry)),
      m_queue_full(BuildCounter()
                       .Name("svel_command_queue_full_total")
                       .Help("Commands refused because the output queue to the anchor network was full.")
                       .Register(m_registry)),
      m_reports_received(BuildCounter()
                             .Name("svel_reports_received_total")
                             .Help("Notifications of the anchor network received, by topic.")
                             .Register(m_registry)),
      m_reports_ignored(BuildCounter()
                            .Name("svel_reports_ignored_total")
                            .Help("Reports and neighbour table entries dropped, by reason.")
                            .Register(m_registry)),
      m_history_entries(BuildCounter()
                            .Name("svel_history_entries_total")
                            .Help("Entries appended to pair histories, with an LQI (answered) or without.")
                            .Register(m_registry)),
      m_storage_errors(BuildCounter()
                           .Name("svel_storage_errors_total")
                           .Help("Database writes that failed, by operation.")
                           .Register(m_registry)),
      m_context_loads(BuildCounter()
                          .Name("svel_context_loads_total")
                          .Help("Lists asked of the context API at start and on reloads, by kind and outcome.")
                          .Register(m_registry)),
      m_notifications(BuildCounter()
                          .Name("svel_notifications_total")
                          .Help("Change notifications received, by object and action.")
                          .Register(m_registry)),
      m_http_requests(BuildCounter()
                          .Name("svel_http_requests_total")
                          .Help("REST requests answered, by route and status code.")
                          .Register(m_registry)),
      m_http_durations(prometheus::BuildHistogram()
                           .Name("svel_http_request_duration_seconds")
                           .Help("Time to answer a REST request on the loop, by route.")
                           .Register(m_registry)) {
  // m_sent is indexed by the enum's underlying value, 0 for multicast and 1 for parameter_request
  // in declaration order, matching command_sent.
  for (const auto kind : {command::multicast, command::parameter_request}) {
    m_sent[static_cast<std::size_t>(kind)] = &m_commands_sent.Add({{"kind", command_name(kind)}});
  }
  m_full = &m_queue_full.Add({});
  for (const auto kind : {report::raw_msg, report::param_p}) {
    m_received[static_cast<std::size_t>(kind)] = &m_reports_received.Add({{"kind", report_name(kind)}});
  }
  // Index 0 is unanswered and 1 answered, the same mapping history_entry uses.
  m_entries[0] = &m_history_entries.Add({{"answered", "false"}});
  m_entries[1] = &m_history_entries.Add({{"answered", "true"}});
}

void metrics_impl::command_sent(command _kind) {
  m_sent[static_cast<std::size_t>(_kind)]->Increment();
}

void metrics_impl::command_queue_full() {
  m_full->Increment();
}

void metrics_impl::report_received(report _kind) {
  m_received[static_cast<std::size_t>(_kind)]->Increment();
}

// No pointer is kept here: the family is looked up by label on every call.
void metrics_impl::report_ignored(const char* _reason) {
  m_reports_ignored.Add({{"reason", _reason}}).Increment();
}

void metrics_impl::history_entry(bool _answered) {
  m_entries[_answered ? 1 : 0]->Increment();
}

void metrics_impl::storage_error(const std::string& _operation) {
  m_storage_errors.Add({{"operation", _operation}}).Increment();
}

void metrics_impl::context_load(const std::string& _kind, bool _success) {
  m_context_loads.Add({{"kind", _kind}, {"outcome", _success ? "success" : "failure"}}).Increment();
}

void metrics_impl::notification(const std::string& _object, const std::string& _action) {
  auto key = std::make_pair(_object, _action);
  auto found = m_notification_kinds.find(key);
  if (found == m_notification_kinds.end()) {
    // Only new pairs count against the cap. Once it is reached, an unseen pair such as ("zone",
    // "created") is counted under ("other", "other").
    if (m_notification_kinds.size() >= max_notification_kinds) {
      key = {"other", "other"};
    }
    // The key may have just been replaced, so it is looked up again; the "other" child is created
    // only the first time, and the map can hold one entry beyond the cap.
    found = m_notification_kinds.find(key);
    if (found == m_notification_kinds.end()) {
      auto& counter = m_notifications.Add({{"object", key.first}, {"action", key.second}});
      found = m_notification_kinds.emplace(key, &counter).first;
    }
  }
  found->second->Increment();
}

void metrics_impl::http_request(const char* _route, unsigned _status, double _seconds) {
  // The key holds a view of the route, not a copy, relying on routes being literals as the
  // interface requires.
  const auto key = std::make_pair(std::string_view(_route), _status);
  auto counted = m_requests.find(key);
  if (counted == m_requests.end()) {
    auto& counter = m_http_requests.Add({{"route", _route}, {"code", std::to_string(_status)}});
    counted = m_requests.emplace(key, &counter).first;
  }
  counted->second->Increment();
  // Durations are kept per route only, so one histogram spans all status codes of a route.
  auto timed = m_durations.find(key.first);
  if (timed == m_durations.end()) {
    // Every route uses the same request_seconds bounds, so an answer of 3 ms lands in the 0.005
    // bucket.
    auto& histogram = m_http_durations.Add({{"route", _route}}, request_seconds);
    timed = m_durations.emplace(key.first, &histogram).first;
  }
  timed->second->Observe(_seconds);
}

// Collect builds a snapshot of every family at the time of the call.
std::vector<prometheus::MetricFamily> metrics_impl::collect() const {
  return m_registry.Collect();
}

}  // namespace kavo::svel
