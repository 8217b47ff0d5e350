// One scrape of the metrics page on the storage benchmarks' site (20 projects
// of 100 anchors and one of 2,000, with every pair and its history): the
// per-project figures are read from the database at each scrape, on the loop
// that also runs the collector and the REST API.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "api_server/kept_answers_impl.h"
#include "api_server/metrics_page.h"
#include "metrics_impl.h"
#include "network_settings.h"
#include "support/site_database.h"

namespace kavo::svel::bench {
namespace {

// The events of a service that has run a while: every kind counted, every
// route answered with a few codes.
void count_some_of_everything(metrics_impl& _events) {
  for (const auto kind : {metrics::command::multicast, metrics::command::parameter_request}) {
    _events.command_sent(kind);
  }
  for (const auto kind : {metrics::report::raw_msg, metrics::report::param_p}) {
    _events.report_received(kind);
  }
  _events.report_ignored("unknown_reporter");
  _events.history_entry(true);
  _events.history_entry(false);
  _events.storage_error("update_measurement");
  for (const auto* kind : {"sublocations", "zan_anchors", "network_settings"}) {
    _events.context_load(kind, true);
  }
  _events.notification("ZAN_ANCHOR", "updated");
  for (const auto* route : {"neighbors", "history", "state", "other"}) {
    for (const unsigned code : {200u, 400u, 404u}) {
      _events.http_request(route, code, 0.001);
    }
  }
}

database_file& scraped_file() {
  static const auto file = shared_site().copy();
  return *file;
}

void scrape(benchmark::State& _state) {
  auto* file = &scraped_file();
  metrics_impl events;
  count_some_of_everything(events);
  kept_answers_impl kept(file->storage(), bench_logger());
  const network_settings::ptr no_settings_yet;
  const metrics_page page(events, file->storage(), kept, no_settings_yet);
  std::string text;
  std::chrono::duration<double, std::milli> scraping{0};
  for (auto _ : _state) {
    const auto started = std::chrono::steady_clock::now();
    text = page.text();
    scraping += std::chrono::steady_clock::now() - started;
    benchmark::DoNotOptimize(text.data());
  }
  _state.counters["scrape_ms"] = benchmark::Counter(scraping.count(), benchmark::Counter::kAvgIterations);
  _state.counters["bytes"] = static_cast<double>(text.size());
  _state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  _state.counters["projects"] = static_cast<double>(shared_site().plan().projects().size());
}

// The database's part of a scrape alone.
void project_figures(benchmark::State& _state) {
  auto& storage = scraped_file().storage();
  for (auto _ : _state) {
    benchmark::DoNotOptimize(storage.get_project_figures());
  }
}

BENCHMARK(scrape)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(project_figures)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavo::svel::bench

BENCHMARK_MAIN();
