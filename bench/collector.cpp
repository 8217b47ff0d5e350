// The collector on the large site: the real storage in its file, simulated
// time, and a messenger double that accepts every request.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "collector.h"
#include "fake_timers_manager.h"
#include "settings.h"
#include "support/collector_doubles.h"
#include "support/site_database.h"

namespace kavo::svel::bench {
namespace {

using namespace std::chrono_literals;
using site::now;

// nr, twr, tbr, tbp, nar, det, hs, maximum distance: a project is due every
// second, which is the most the collector can be asked to do.
const settings collection_settings(3, 30, 1, 3600, 30, 3600, site::history_size, site::maximum_distance);

// A collector over its own copy of the site; each advance of one second is
// one processing tick.
class collector_bench {
 public:
  explicit collector_bench(std::unique_ptr<database_file> _file) : m_file(std::move(_file)) { restart(); }

  // Creating the collector again puts its one-minute clean-up a minute away,
  // so that the timed ticks are processing ticks only.
  void restart() {
    m_collector.reset();
    m_collector = std::make_unique<collector>(m_file->storage(), m_messenger, m_timers, bench_logger(),
                                              collection_settings, m_network);
  }

  void tick() { m_timers.advance(1s); }

  // Runs _state's iterations as ticks, restarting the collector untimed
  // before its clean-up comes due.
  void run_ticks(benchmark::State& _state) {
    int ticks = 0;
    for (auto _ : _state) {
      if (++ticks % 50 == 0) {
        _state.PauseTiming();
        restart();
        _state.ResumeTiming();
      }
      tick();
    }
    _state.counters["requests_per_tick"] =
        benchmark::Counter(static_cast<double>(m_messenger.requests().size()), benchmark::Counter::kAvgIterations);
  }

  SQLite::Database& database() { return m_file->database(); }
  test_doubles::recording_zan_messenger& messenger() { return m_messenger; }

 private:
  std::unique_ptr<database_file> m_file;
  test_doubles::recording_zan_messenger m_messenger;
  test_doubles::fake_network_settings m_network;
  libs::core::testing::fake_timers_manager m_timers{libs::core::timestamp(std::chrono::milliseconds(now * 1000))};
  collector::ptr m_collector;
};

// No project is due: each was requested "in the future", as after a jump
// of the wall clock backwards.
void tick_with_no_project_due(benchmark::State& _state) {
  collector_bench bench(shared_site().copy());
  bench.database().exec(
      "UPDATE projects SET last_req_ts = " + std::to_string(std::numeric_limits<std::int32_t>::max()) + ";");
  bench.run_ticks(_state);
}

// Every project is due at every tick and sends one multicast with its
// bookkeeping. The site's backlog of unanswered pairs is aged by one tick
// before the clock starts, so that the timed ticks are the steady state.
void tick_with_every_project_due(benchmark::State& _state) {
  collector_bench bench(shared_site().copy());
  bench.tick();
  bench.messenger().clear();
  bench.run_ticks(_state);
}

// The big project alone, none of its 2,000 anchors with a due pair or a due
// neighbour table: each tick visits and stamps every one of them.
void tick_visiting_every_anchor(benchmark::State& _state) {
  const auto& big = shared_site().plan().big();
  collector_bench bench(std::make_unique<database_file>(std::vector<const site::planned_project*>{&big}));
  {
    SQLite::Transaction transaction(bench.database());
    for (const auto& pair : big.pairs) {
      // Measured far in the future: never due.
      bench.database().exec("INSERT INTO measurements (anchor_id_1, anchor_id_2, lqi, timestamp, flags) VALUES (" +
                            std::to_string(pair.first) + ", " + std::to_string(pair.second) + ", 100, " +
                            std::to_string(std::numeric_limits<std::int32_t>::max()) + ", 0);");
    }
    bench.database().exec(
        "UPDATE anchors SET last_param_req_ts = " + std::to_string(std::numeric_limits<std::int32_t>::max()) + ";");
    transaction.commit();
  }
  bench.run_ticks(_state);
  if (!bench.messenger().requests().empty()) {
    _state.SkipWithError("a request was sent");
  }
  _state.counters["anchors_visited"] = static_cast<double>(big.anchors.size());
}

// Reports of the big project's pairs through the collector's report slot
// into the storage, each read, appended to, averaged and written back.
void reports(benchmark::State& _state) {
  collector_bench bench(shared_site().copy());
  const auto& plan = shared_site().plan();
  const auto& big = plan.big();
  std::vector<zan_messenger::multicast_report> reports;
  for (const auto& pair : big.pairs) {
    const auto& reporter = big.anchors[static_cast<std::size_t>(pair.first - big.first_id)];
    const auto& multicaster = big.anchors[static_cast<std::size_t>(pair.second - big.first_id)];
    zan_messenger::multicast_report report;
    report.mac = reporter.mac;
    report.reporter_id = reporter.node_id;
    report.multicaster_id = multicaster.node_id;
    reports.push_back(report);
  }
  std::size_t next = 0;
  std::uint64_t ts = now;
  for (auto _ : _state) {
    auto report = reports[next++ % reports.size()];
    report.ts = ++ts;
    report.lqi = 100 + static_cast<std::uint32_t>(next % 50);
    bench.messenger().emit_report(report);
  }
  _state.SetItemsProcessed(_state.iterations());
}

BENCHMARK(tick_with_no_project_due)->Unit(benchmark::kMicrosecond);
BENCHMARK(tick_with_every_project_due)->Unit(benchmark::kMillisecond);
BENCHMARK(tick_visiting_every_anchor)->Unit(benchmark::kMillisecond);
// Writes may wait for the disk: wall time is what the loop loses.
BENCHMARK(reports)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavo::svel::bench

BENCHMARK_MAIN();
