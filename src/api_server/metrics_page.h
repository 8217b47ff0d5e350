#pragma once

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "api_server/kept_answers.h"
#include "api_server/utils.h"
#include "core/logger.h"
#include "internal_storage/internal_storage.h"
#include "metrics_impl.h"
#include "network_settings.h"

namespace kavo::svel {

// The metrics listener's one page, GET /metrics, in Prometheus's text format
// 0.0.4. Built when asked, on the loop, so that the per-project figures are
// those of the moment; never throttled, no project or token asked. Any other
// request is 404.
class metrics_page {
 public:
  // _network_settings is empty until the start has made them; until then no
  // project shows a service mode.
  metrics_page(const metrics_impl& _events, internal_storage& _internal_storage, const kept_answers& _kept_answers,
               const network_settings::ptr& _network_settings);

  http_response handle_request(const http_request& _request) const;
  // The whole exposition.
  std::string text() const;

  static constexpr const char* content_type = "text/plain; version=0.0.4; charset=utf-8";

 private:
  std::vector<prometheus::MetricFamily> process_families() const;
  std::vector<prometheus::MetricFamily> project_families() const;
  prometheus::MetricFamily kept_answers_family() const;

  const metrics_impl& m_events;
  internal_storage& m_internal_storage;
  const kept_answers& m_kept_answers;
  const network_settings::ptr& m_network_settings;
};

}  // namespace kavo::svel
