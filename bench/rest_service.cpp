// The REST API's answers built in process, without HTTP, over the REST
// benchmarks' site: what one request of bench/rest costs the loop thread, and
// how much of it the storage reads take.
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>

#include "api_server/api_server_impl.h"
#include "api_server/cpu_throttling_impl.h"
#include "api_server/service.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/logger.h"
#include "internal_storage/internal_storage_impl.h"
#include "rest_site.h"

namespace kavo::svel {
namespace {

namespace core = libs::core;

const std::string one_anchor = "/api/anchors/neighbors?anchor_uid%5B%5D=anchor-050";
const std::string all_neighbors = "/api/anchors/neighbors?all_neighbors";
const std::string state = "/api/svel/state";

class rest_rig {
 public:
  rest_rig() {
    char pattern[] = "/tmp/svel-bench-rest-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("no temporary directory");
    }
    m_directory = pattern;
    m_database =
        std::make_unique<SQLite::Database>(m_directory + "/svel.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    m_storage = std::make_unique<internal_storage_impl>(*m_database, m_log);
    const int pairs = bench::fill_rest_site(*m_database, *m_storage);
    std::cout << "site: 1 project, " << bench::rest_site_anchors << " anchors, " << pairs << " pairs, "
              << bench::rest_site_history_entries << " history entries each" << std::endl;
    // Listens, but the loop never turns: requests go straight to the service.
    m_server = std::make_unique<api_server_impl>(*m_loop, *m_storage, m_log, 0);
    m_throttling = std::make_unique<cpu_throttling_impl>(m_loop->get_timers(), false, 80, 50, "/proc/stat");
    m_service = std::make_unique<service>(*m_storage, *m_throttling, *m_server, m_log, m_settings, true);
  }
  ~rest_rig() {
    m_service.reset();
    m_throttling.reset();
    m_server.reset();
    m_storage.reset();
    m_database.reset();
    std::filesystem::remove_all(m_directory);
  }

  http_request request(const std::string& _target) const {
    http_request request{boost::beast::http::verb::get, _target, 11};
    request.set("X-User-Project", "p0");
    request.set("X-User-Token", "h." + core::base64_encode(R"({"user":{"role":"viewer"}})") + ".s");
    return request;
  }

  service& api() { return *m_service; }
  internal_storage& storage() { return *m_storage; }

 private:
  core::logger m_log{"svel_bench", "rest"};
  core::core::ptr m_core = core::core::create(m_log);
  core::events_loop::ptr m_loop = m_core->create_events_loop("main loop");
  std::string m_directory;
  std::unique_ptr<SQLite::Database> m_database;
  std::unique_ptr<internal_storage_impl> m_storage;
  settings m_settings{1, 1, 10, 60, 30, 3600, 200, 100};
  std::unique_ptr<api_server_impl> m_server;
  std::unique_ptr<cpu_throttling_impl> m_throttling;
  std::unique_ptr<service> m_service;
};

rest_rig& rig() {
  static rest_rig instance;
  return instance;
}

void answer(benchmark::State& _state, const std::string& _target) {
  const auto request = rig().request(_target);
  std::size_t bytes = 0;
  for (auto _ : _state) {
    const auto response = rig().api().handle_request(request);
    if (response.result() != boost::beast::http::status::ok) {
      _state.SkipWithError("not answered with 200");
      return;
    }
    bytes = response.body().size();
    benchmark::DoNotOptimize(response);
  }
  _state.SetItemsProcessed(_state.iterations());
  _state.counters["bytes_per_answer"] = static_cast<double>(bytes);
}

void BM_a_neighbors_of_one_anchor(benchmark::State& _state) {
  answer(_state, one_anchor);
}
void BM_b_all_neighbors_of_the_project(benchmark::State& _state) {
  answer(_state, all_neighbors);
}
void BM_c_state_of_the_project(benchmark::State& _state) {
  answer(_state, state);
}

// The storage reads of (a) alone.
void BM_a_storage_reads(benchmark::State& _state) {
  for (auto _ : _state) {
    const auto anchors = rig().storage().get_anchors("p0", {"anchor-050"}, boost::none);
    const auto pairs = rig().storage().get_extended_measurements({anchors.front().id});
    benchmark::DoNotOptimize(pairs);
  }
  _state.SetItemsProcessed(_state.iterations());
}

// The storage reads of (b) alone.
void BM_b_storage_reads(benchmark::State& _state) {
  for (auto _ : _state) {
    const auto anchors = rig().storage().get_anchors("p0", {}, boost::none);
    const auto scope = rig().storage().get_anchors("p0", {}, boost::none);
    std::vector<int> ids;
    for (const auto& anchor : anchors) {
      ids.push_back(anchor.id);
    }
    const auto pairs = rig().storage().get_extended_measurements(ids);
    benchmark::DoNotOptimize(pairs);
  }
  _state.SetItemsProcessed(_state.iterations());
}

// The storage reads of (c) alone.
void BM_c_storage_reads(benchmark::State& _state) {
  for (auto _ : _state) {
    const auto pairs = rig().storage().get_measurements(rig().storage().get_anchors_ids("p0"));
    benchmark::DoNotOptimize(pairs);
  }
  _state.SetItemsProcessed(_state.iterations());
}

BENCHMARK(BM_a_neighbors_of_one_anchor)->UseRealTime();
BENCHMARK(BM_a_storage_reads)->UseRealTime();
BENCHMARK(BM_b_all_neighbors_of_the_project)->UseRealTime();
BENCHMARK(BM_b_storage_reads)->UseRealTime();
BENCHMARK(BM_c_state_of_the_project)->UseRealTime();
BENCHMARK(BM_c_storage_reads)->UseRealTime();

}  // namespace
}  // namespace kavo::svel

BENCHMARK_MAIN();
