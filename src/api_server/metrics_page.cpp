/*
 * Serves GET /metrics as Prometheus text, gathering families on each request from the recorded
 * events, a build-info gauge, the kept-answer counts, this process's figures and per-project
 * figures from storage. Small helpers make a family, append one labelled sample to it, or make a
 * family holding a single unlabelled sample.
 */
#include "api_server/metrics_page.h"

#include <utility>

#include <prometheus/text_serializer.h>

#include "generated/version.h"
#include "process_figures.h"

namespace kavo::svel {

namespace {

namespace http = boost::beast::http;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily family(std::string _name, std::string _help, MetricType _type) {
  MetricFamily made;
  made.name = std::move(_name);
  made.help = std::move(_help);
  made.type = _type;
  return made;
}

void add(MetricFamily& _family, std::vector<ClientMetric::Label> _labels, double _value) {
  ClientMetric sample;
  sample.label = std::move(_labels);
  // Counters take the counter field, and every other type, gauges included, takes the gauge field.
  if (_family.type == MetricType::Counter) {
    sample.counter.value = _value;
  } else {
    sample.gauge.value = _value;
  }
  _family.metric.push_back(std::move(sample));
}

MetricFamily single(std::string _name, std::string _help, MetricType _type, double _value) {
  auto made = family(std::move(_name), std::move(_help), _type);
  add(made, {}, _value);
  return made;
}

}  // namespace

metrics_page::metrics_page(const metrics_impl& _events, internal_storage& _internal_storage,
                           const kept_answers& _kept_answers, const network_settings::ptr& _network_settings)
    : m_events(_events),
      m_internal_storage(_internal_storage),
      m_kept_answers(_kept_answers),
      m_network_settings(_network_settings) {}

http_response metrics_page::handle_request(const http_request& _request) const {
  const auto target = _request.target();
  // The query string is ignored; any other method or path gets a plain 404.
  const auto path = target.substr(0, target.find('?'));
  if (_request.method() != http::verb::get || path != "/metrics") {
    return make_response(_request, http::status::not_found, "text/plain", "Not found\n");
  }
  return make_response(_request, http::status::ok, content_type, text());
}

std::string metrics_page::text() const {
  // Families appear in this order on every page: events, build info, kept answers, process,
  // projects.
  auto families = m_events.collect();
  auto build_info = family("svel_build_info", "The running svel's version.", MetricType::Gauge);
  // A constant 1 whose only information is the version label, the two generated parts joined by a
  // dash.
  add(build_info, {{"version", std::string(constants::git_version) + "-" + std::string(constants::git_subversion)}}, 1);
  families.push_back(std::move(build_info));
  families.push_back(kept_answers_family());
  for (auto& made : process_families()) {
    families.push_back(std::move(made));
  }
  for (auto& made : project_families()) {
    families.push_back(std::move(made));
  }
  return prometheus::TextSerializer().Serialize(families);
}

std::vector<MetricFamily> metrics_page::process_families() const {
  // Read anew for each page, so the figures are current when the page is fetched.
  const auto process = process_figures::read();
  return {
      single("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
             process.start_time_seconds),
      single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
             process.cpu_seconds),
      single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
             process.resident_memory_bytes),
      single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, process.open_fds),
  };
}

MetricFamily metrics_page::kept_answers_family() const {
  // One counts snapshot feeds both samples, so hit and miss come from the same moment.
  const auto counts = m_kept_answers.get_counts();
  auto made = family("svel_http_kept_answers_total", "Reading requests answered from a kept answer (hit) or built.",
                     MetricType::Counter);
  add(made, {{"result", "hit"}}, static_cast<double>(counts.hits));
  add(made, {{"result", "miss"}}, static_cast<double>(counts.misses));
  return made;
}

std::vector<MetricFamily> metrics_page::project_families() const {
  auto anchors = family("svel_project_anchors", "Anchors of the project in the database.", MetricType::Gauge);
  auto pairs = family("svel_project_pairs", "Watched anchor pairs of the project, by kind.", MetricType::Gauge);
  auto progress = family("svel_project_measurement_progress_ratio",
                         "Share of the project's permanent pairs with an adjusted LQI, as GET /api/svel/state "
                         "shows it in whole percent; absent while the project has none.",
                         MetricType::Gauge);
  auto service_mode = family("svel_project_service_mode", "1 while the project's anchor network is in service mode.",
                             MetricType::Gauge);
  // Each project adds one sample to anchors and to service mode and two to pairs, labelled with
  // its uid. All four families are returned even when no project exists.
  for (const auto& project : m_internal_storage.get_project_figures()) {
    const ClientMetric::Label uid{"project", project.project_uid};
    add(anchors, {uid}, project.anchors);
    add(pairs, {uid, {"kind", "permanent"}}, project.permanent_pairs.total);
    add(pairs, {uid, {"kind", "temporary"}}, project.temporary_pairs);
    // Skipped when there are no permanent pairs, which also avoids dividing by zero.
    if (project.permanent_pairs.total > 0) {
      // With integer counts, 7 of 9 pairs give 700 / 9 = 77 percent and a ratio of 0.77, the same
      // whole percent the state endpoint shows.
      const auto percent = project.permanent_pairs.with_adjusted_average * 100 / project.permanent_pairs.total;
      add(progress, {uid}, percent / 100.0);
    }
    // Without network settings, every project reports 0.
    add(service_mode, {uid}, m_network_settings && m_network_settings->is_in_service_mode(project.project_uid) ? 1 : 0);
  }
  std::vector<MetricFamily> families;
  families.push_back(std::move(anchors));
  families.push_back(std::move(pairs));
  families.push_back(std::move(progress));
  families.push_back(std::move(service_mode));
  return families;
}

}  // namespace kavo::svel
