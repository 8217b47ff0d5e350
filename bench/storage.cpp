// The storage's hot paths on a large site: 20 projects of 100 anchors and one
// of 2,000, every two anchors of a project within the maximum distance
// forming a pair, many pairs with a history and request counters.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "internal_storage/history.h"
#include "support/site_database.h"

namespace kavo::svel::bench {
namespace {

using anchor = internal_storage::anchor;
using measurement = internal_storage::measurement;
using site::now;

// The file the read benchmarks share; the report benchmark writes to it too.
database_file& working_file() {
  static auto file = shared_site().copy();
  return *file;
}

// Older builds left the connection in rollback-journal mode with every
// commit waiting for the disk; kept for comparison.
void use_journal_mode(SQLite::Database& _database, bool _rollback) {
  if (_rollback) {
    _database.exec("PRAGMA journal_mode=DELETE;");
    _database.exec("PRAGMA synchronous=FULL;");
  } else {
    _database.exec("PRAGMA journal_mode=WAL;");
    _database.exec("PRAGMA synchronous=NORMAL;");
  }
}

void most_unrequested_anchor(benchmark::State& _state) {
  auto& storage = working_file().storage();
  const auto& big = shared_site().plan().big().uid;
  for (auto _ : _state) {
    benchmark::DoNotOptimize(storage.get_most_unrequested_anchor(big));
  }
}

void most_unrequested_measurements(benchmark::State& _state) {
  auto& storage = working_file().storage();
  const auto& big = shared_site().plan().big();
  std::size_t next = 0;
  std::size_t returned = 0;
  for (auto _ : _state) {
    const int id = big.first_id + static_cast<int>(next++ % big.anchors.size());
    returned += storage.get_most_unrequested_measurements(id, now - 3600, now - 600, 30, false).size();
  }
  _state.counters["pairs_returned"] =
      benchmark::Counter(static_cast<double>(returned), benchmark::Counter::kAvgIterations);
}

void overripe_measurements(benchmark::State& _state) {
  auto& storage = working_file().storage();
  const auto& big = shared_site().plan().big().uid;
  std::size_t returned = 0;
  for (auto _ : _state) {
    returned += storage.get_overripe_measurements(big, now - 1800, 3).size();
  }
  _state.counters["pairs_returned"] =
      benchmark::Counter(static_cast<double>(returned), benchmark::Counter::kAvgIterations);
}

// Look-ups over every anchor of the site in a shuffled order, or over the
// first _state.range(0) of them to show that the cost does not grow with the site.
template <typename Lookup>
void each_anchor(benchmark::State& _state, Lookup _lookup) {
  auto& storage = working_file().storage();
  std::vector<const anchor*> anchors;
  for (const auto& project : shared_site().plan().projects()) {
    for (const auto& body : project.anchors) {
      anchors.push_back(&body);
    }
  }
  std::shuffle(anchors.begin(), anchors.end(), std::mt19937(7));
  anchors.resize(std::min<std::size_t>(anchors.size(), static_cast<std::size_t>(_state.range(0))));
  std::size_t next = 0;
  for (auto _ : _state) {
    auto found = _lookup(storage, *anchors[next++ % anchors.size()]);
    if (!found) {
      _state.SkipWithError("anchor not found");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
}

void anchor_by_mac(benchmark::State& _state) {
  each_anchor(_state, [](internal_storage& _storage, const anchor& _a) { return _storage.get_anchor_by_mac(_a.mac); });
}

void anchor_by_node_id(benchmark::State& _state) {
  each_anchor(_state,
              [](internal_storage& _storage, const anchor& _a) { return _storage.get_anchor_by_node_id(_a.node_id); });
}

// A neighbour report arriving for one pair: read, append, trim, average,
// write; in the storage's journal mode (0) or the older rollback journal (1).
void report_measurement(benchmark::State& _state) {
  auto file = shared_site().copy();
  use_journal_mode(file->database(), _state.range(0) != 0);
  const auto& pairs = shared_site().plan().big().pairs;
  std::size_t next = 0;
  std::int64_t ts = now;
  for (auto _ : _state) {
    const auto& pair = pairs[next++ % pairs.size()];
    auto row = file->storage().get_measurement(pair.first, pair.second);
    if (!row) {
      _state.SkipWithError("pair not found");
      break;
    }
    history view(row->data);
    view.push_back({static_cast<std::uint32_t>(100 + next % 50), static_cast<std::uint64_t>(++ts)});
    view.cut_down_to_size(site::history_size);
    const auto average = view.get_adjusted_average_lqi();
    row->adjusted_average_measurement.lqi =
        average ? boost::optional<std::uint8_t>(static_cast<std::uint8_t>(*average)) : boost::none;
    row->adjusted_average_measurement.timestamp = ts;
    row->req_counter = {0, ts};
    if (!file->storage().update_measurement(*row)) {
      _state.SkipWithError("update refused");
      break;
    }
  }
  _state.SetItemsProcessed(_state.iterations());
}

void extended_measurements_of_one_anchor(benchmark::State& _state) {
  auto& storage = working_file().storage();
  const auto& big = shared_site().plan().big();
  std::size_t next = 0;
  std::size_t returned = 0;
  for (auto _ : _state) {
    const int id = big.first_id + static_cast<int>(next++ % big.anchors.size());
    returned += storage.get_extended_measurements({id}).size();
  }
  _state.counters["pairs_returned"] =
      benchmark::Counter(static_cast<double>(returned), benchmark::Counter::kAvgIterations);
}

void extended_measurements_of_a_project(benchmark::State& _state) {
  auto& storage = working_file().storage();
  const auto& project = shared_site().plan().projects()[1];  // 100 anchors
  std::vector<int> ids;
  for (std::size_t i = 0; i < project.anchors.size(); ++i) {
    ids.push_back(project.first_id + static_cast<int>(i));
  }
  std::size_t returned = 0;
  for (auto _ : _state) {
    returned += storage.get_extended_measurements(ids).size();
  }
  _state.counters["pairs_returned"] =
      benchmark::Counter(static_cast<double>(returned), benchmark::Counter::kAvgIterations);
}

// Start-up on a fresh file: every pair of the big project written as the
// storage writes it, one statement (and one commit) at a time, in the
// storage's journal mode or the older rollback journal. The last argument
// wraps them all in one transaction, for comparison.
void build_pairs(benchmark::State& _state) {
  static site::site_plan plan;
  const auto& big = plan.big();
  const bool rollback = _state.range(0) != 0;
  const bool one_transaction = _state.range(1) != 0;
  for (auto _ : _state) {
    _state.PauseTiming();
    auto file = std::make_unique<database_file>(std::vector<const site::planned_project*>{&big});
    use_journal_mode(file->database(), rollback);
    std::unique_ptr<SQLite::Transaction> transaction;
    _state.ResumeTiming();
    if (one_transaction) {
      transaction = std::make_unique<SQLite::Transaction>(file->database());
    }
    for (const auto& pair : big.pairs) {
      const measurement row(pair.first, pair.second, false, plan.battery(pair.first) || plan.battery(pair.second), {},
                            {}, {});
      if (!file->storage().add_measurement(row)) {
        _state.SkipWithError("pair refused");
        break;
      }
    }
    if (transaction) {
      transaction->commit();
    }
    _state.PauseTiming();
    file.reset();
    _state.ResumeTiming();
  }
  _state.SetItemsProcessed(_state.iterations() * static_cast<std::int64_t>(big.pairs.size()));
  _state.counters["pairs"] = static_cast<double>(big.pairs.size());
}

BENCHMARK(most_unrequested_anchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(most_unrequested_measurements)->Unit(benchmark::kMicrosecond);
BENCHMARK(overripe_measurements)->Unit(benchmark::kMicrosecond);
BENCHMARK(anchor_by_mac)->ArgName("anchors")->Arg(100)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(anchor_by_node_id)->ArgName("anchors")->Arg(100)->Arg(4000)->Unit(benchmark::kMicrosecond);
// Writes may wait for the disk: wall time is what the loop loses.
BENCHMARK(report_measurement)->ArgName("rollback")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(extended_measurements_of_one_anchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(extended_measurements_of_a_project)->Unit(benchmark::kMicrosecond);
BENCHMARK(build_pairs)
    ->ArgNames({"rollback", "one_transaction"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(build_pairs)
    ->ArgNames({"rollback", "one_transaction"})
    ->Args({0, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavo::svel::bench

BENCHMARK_MAIN();
