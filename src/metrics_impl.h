#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include "metrics.h"

namespace kavo::svel {

// The event counters, in a prometheus-cpp registry. Loop thread only.
class metrics_impl : public metrics {
 public:
  metrics_impl();

  void command_sent(command _kind) override;
  void command_queue_full() override;
  void report_received(report _kind) override;
  void report_ignored(const char* _reason) override;
  void history_entry(bool _answered) override;
  void storage_error(const std::string& _operation) override;
  void context_load(const std::string& _kind, bool _success) override;
  void notification(const std::string& _object, const std::string& _action) override;
  void http_request(const char* _route, unsigned _status, double _seconds) override;

  std::vector<prometheus::MetricFamily> collect() const;

  // Label values from outside the code (notifications) beyond this many
  // pairs count as "other".
  static constexpr std::size_t max_notification_kinds = 32;

 private:
  using counters = prometheus::Family<prometheus::Counter>;

  prometheus::Registry m_registry;
  counters& m_commands_sent;
  counters& m_queue_full;
  counters& m_reports_received;
  counters& m_reports_ignored;
  counters& m_history_entries;
  counters& m_storage_errors;
  counters& m_context_loads;
  counters& m_notifications;
  counters& m_http_requests;
  prometheus::Family<prometheus::Histogram>& m_http_durations;

  std::array<prometheus::Counter*, 2> m_sent{};
  prometheus::Counter* m_full = nullptr;
  std::array<prometheus::Counter*, 2> m_received{};
  std::array<prometheus::Counter*, 2> m_entries{};  // unanswered, answered
  std::map<std::pair<std::string, std::string>, prometheus::Counter*> m_notification_kinds;
  // By route (one of route_of's literals) and status: no text is copied per request.
  std::map<std::pair<std::string_view, unsigned>, prometheus::Counter*> m_requests;
  std::map<std::string_view, prometheus::Histogram*> m_durations;
};

}  // namespace kavo::svel
