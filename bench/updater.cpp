// The storage updater on the large site (one project of 2,000 anchors with
// about 30 neighbours each in range, 20 of 100): the start-up reconciliation
// from an empty file and on a file that already holds the site, and one
// periodic reload that reports every anchor again, unchanged.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/format.hpp>

#include "core/json.h"
#include "impl/objects/sublocation_impl.h"
#include "impl/objects/zan_anchor_impl.h"
#include "internal_storage/context.h"
#include "internal_storage/internal_storage_updater.h"
#include "settings.h"
#include "support/site_database.h"

namespace kavo::svel::bench {
namespace {

using libs::context_utils::json_object;
using libs::context_utils::timestamp;
using zan_anchor_impl = libs::context_utils::objects::zan_anchor_impl;
using sublocation_impl = libs::context_utils::objects::sublocation_impl;

const settings collection_settings(3, 30, 10, 3600, 30, 3600, site::history_size, site::maximum_distance);
const timestamp listed_at{std::chrono::milliseconds(site::now * 1000)};

json_object parsed(const std::string& _text) {
  return json_object(libs::core::json::try_parse(_text).result);
}

// A repository filled by hand in place of a context API: the objects are
// the library's own, read from the JSON the context API sends.
template <typename T>
class held_repository : public libs::context_utils::objects_repository_manager<T> {
 public:
  using objects = typename libs::context_utils::objects_repository_manager<T>::objects;
  const objects& get_objects() const override { return m_objects; }
  objects& objects_to_fill() { return m_objects; }
  void disable_timer() override {}
  void set_update_period(std::chrono::nanoseconds) override {}

 private:
  objects m_objects;
};

// The site's sublocations and ZAN anchors as the context lists them.
class site_context {
 public:
  site_context() {
    for (const auto& project : shared_site().plan().projects()) {
      m_sublocations.push_back(parsed((boost::format(R"({"uid":"%s-area","updated_at":"2024-01-02T03:04:05Z",)"
                                                     R"("name":"Hall %s","project_uid":"%s"})") %
                                       project.uid % project.uid % project.uid)
                                          .str()));
      for (const auto& a : project.anchors) {
        m_anchors.push_back(parsed(
            (boost::format(R"({"uid":"%s","name":"%s","sublocation_uid":"%s","project_uid":"%s","company_uid":"c",)"
                           R"("updated_at":"2024-01-02T03:04:05Z","node":{"responsive":true,"mac_address":"%s",)"
                           R"("node_id":%d},"position":{"x":%d,"y":%d,"z":%d},"device_config":{"battery":%s}})") %
             a.anchor_uid % a.anchor_uid % a.area_uid % a.project_uid % a.mac % a.node_id % a.x % a.y % a.z %
             (a.battery ? "true" : "false"))
                .str()));
      }
    }
  }

  // A context holding every object of the site.
  std::unique_ptr<context::writable_context> make() const {
    auto sublocations = std::make_unique<held_repository<context::sublocation>>();
    for (const auto& object : m_sublocations) {
      sublocations->objects_to_fill().update_or_add(std::make_unique<sublocation_impl>(object), listed_at);
    }
    auto anchors = std::make_unique<held_repository<context::zan_anchor>>();
    m_anchors_repository = anchors.get();
    report_anchors();
    auto made = std::make_unique<context::writable_context>();
    made->set_sublocations(std::move(sublocations));
    made->set_zan_anchors(std::move(anchors));
    return made;
  }

  // Every anchor once more, as a reload of an unchanged list reports them.
  void report_anchors() const {
    for (const auto& object : m_anchors) {
      m_anchors_repository->objects_to_fill().update_or_add(std::make_unique<zan_anchor_impl>(object), listed_at);
    }
  }

  std::size_t anchor_count() const { return m_anchors.size(); }

 private:
  std::vector<json_object> m_sublocations;
  std::vector<json_object> m_anchors;
  mutable held_repository<context::zan_anchor>* m_anchors_repository = nullptr;
};

const site_context& shared_context() {
  static site_context context;
  return context;
}

void report_sizes(benchmark::State& _state, database_file& _file) {
  _state.counters["pairs"] =
      static_cast<double>(_file.database().execAndGet("SELECT count(*) FROM measurements;").getInt64());
  _state.counters["anchors"] = static_cast<double>(shared_context().anchor_count());
}

// The reconciliation over a file made by _prepare, a new one each time.
template <typename Prepare>
void start_up(benchmark::State& _state, Prepare _prepare) {
  for (auto _ : _state) {
    _state.PauseTiming();
    auto file = _prepare();
    auto context = shared_context().make();
    _state.ResumeTiming();
    { internal_storage_updater updater(*context, file->storage(), bench_logger(), collection_settings); }
    _state.PauseTiming();
    report_sizes(_state, *file);
    file.reset();
    _state.ResumeTiming();
  }
}

std::unique_ptr<database_file> empty_file() {
  return std::make_unique<database_file>(std::vector<const site::planned_project*>{});
}

void start_up_from_empty(benchmark::State& _state) {
  start_up(_state, empty_file);
}

// A file that holds the site as the reconciliation left it.
void start_up_on_restart(benchmark::State& _state) {
  static const auto reconciled = [] {
    auto file = empty_file();
    auto context = shared_context().make();
    { internal_storage_updater updater(*context, file->storage(), bench_logger(), collection_settings); }
    file->database().exec("PRAGMA wal_checkpoint(TRUNCATE);");
    return file;
  }();
  start_up(_state, [] { return std::make_unique<database_file>(reconciled->path()); });
}

void reload_with_nothing_changed(benchmark::State& _state) {
  auto file = empty_file();
  auto context = shared_context().make();
  internal_storage_updater updater(*context, file->storage(), bench_logger(), collection_settings);
  for (auto _ : _state) {
    shared_context().report_anchors();
  }
  report_sizes(_state, *file);
}

BENCHMARK(start_up_from_empty)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(start_up_on_restart)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(reload_with_nothing_changed)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavo::svel::bench

BENCHMARK_MAIN();
