// The REST API's answers made in process, without HTTP, over the REST
// benchmarks' site: what one request of bench/rest costs the loop thread when
// its answer is built (the first time after a change of the stored data) and
// when it is kept, and how much of the building the storage reads take; and
// what verifying a signed token adds to a kept answer, per algorithm.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <boost/url/parse.hpp>

#include "api_server/api_server_impl.h"
#include "api_server/cpu_throttling_impl.h"
#include "api_server/kept_answers_impl.h"
#include "api_server/service.h"
#include "api_server/token_verifier_impl.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/logger.h"
#include "internal_storage/internal_storage_impl.h"
#include "rest_site.h"
#include "support/signed_tokens.h"

namespace kavo::svel {
namespace {

namespace core = libs::core;

// %5B%5D is the URL encoding of "[]", so the query asks for anchor_uid[]=anchor-050.
const std::string one_anchor = "/api/anchors/neighbors?anchor_uid%5B%5D=anchor-050";
// A query parameter that has no value.
const std::string all_neighbors = "/api/anchors/neighbors?all_neighbors";
const std::string state = "/api/svel/state";

// Owns a temporary directory, the database in it and the whole service stack, each part built on
// the one before it.
class rest_rig {
 public:
  rest_rig() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/svel-bench-rest-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("no temporary directory");
    }
    m_directory = pattern;
    // Each run starts from a new database file in a new directory.
    m_database =
        std::make_unique<SQLite::Database>(m_directory + "/svel.db", internal_storage_impl::connection_flags);
    m_storage = std::make_unique<internal_storage_impl>(*m_database, m_log);
    // Printed only once, because rig() keeps a single instance.
    const int pairs = bench::fill_rest_site(*m_database, *m_storage);
    std::cout << "site: 1 project, " << bench::rest_site_anchors << " anchors, " << pairs << " pairs, "
              << bench::rest_site_history_entries << " history entries each" << std::endl;
    // Listens, but the loop never turns: requests go straight to the service.
    m_server = std::make_unique<api_server_impl>(*m_loop, *m_storage, m_log, 0);
    m_throttling = std::make_unique<cpu_throttling_impl>(m_loop->get_timers(), false, 80, 50, "/proc/stat");
    m_kept = std::make_unique<kept_answers_impl>(*m_storage, m_log);
    m_service = std::make_unique<service>(*m_storage, *m_throttling, *m_server, *m_kept, m_log, m_settings, true);
  }
  // The body runs before the members are destroyed, so these resets close the database before its
  // directory is removed. The verifying services go first because they refer to the storage,
  // throttling, server and kept answers.
  ~rest_rig() {
    m_verifying.clear();
    m_service.reset();
    m_kept.reset();
    m_throttling.reset();
    m_server.reset();
    m_storage.reset();
    m_database.reset();
    std::filesystem::remove_all(m_directory);
  }

  http_request request(const std::string& _target) const {
    // An unsigned three-part token whose middle part is the base64 of a viewer role; it is used
    // with the service built without a verifier.
    return request(_target, "h." + core::base64_encode(R"({"user":{"role":"viewer"}})") + ".s");
  }
  http_request request(const std::string& _target, const std::string& _token) const {
    // 11 stands for HTTP/1.1 in Beast's version numbering.
    http_request request{boost::beast::http::verb::get, _target, 11};
    // p0 is the project that every endpoint call below names.
    request.set("X-User-Project", "p0");
    request.set("X-User-Token", _token);
    return request;
  }

  service& api() { return *m_service; }

  // The API with signed tokens of one algorithm required, sharing the kept answers.
  struct verifying_api {
    // Members are initialised in declaration order, so the signer exists before the verifier takes
    // its key, and the verifier exists before the service takes it.
    verifying_api(rest_rig& _rig, token_algorithm _algorithm)
        : signer(_algorithm),
          verifier(_algorithm, signer.verification_key(), std::chrono::seconds(60)),
          api(*_rig.m_storage, *_rig.m_throttling, *_rig.m_server, *_rig.m_kept, _rig.m_log, _rig.m_settings, true,
              verifier) {}
    // A reader's token, valid for an hour.
    std::string token() const {
      // exp is now plus 3600 seconds, so each token stays valid for an hour from the moment it is
      // made.
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
      return signer.token(R"({"user":{"role":"viewer"},"exp":)" + std::to_string(now.count() + 3600) + "}");
    }
    test_doubles::token_signer signer;
    token_verifier_impl verifier;
    service api;
  };
  verifying_api& verifying(token_algorithm _algorithm) {
    // operator[] inserts an empty pointer on the first lookup. One verifying API is made per
    // algorithm and kept, so benchmarks d and e of the same algorithm share it.
    auto& made = m_verifying[_algorithm];
    if (!made) {
      made = std::make_unique<verifying_api>(*this, _algorithm);
    }
    return *made;
  }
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
  std::unique_ptr<kept_answers_impl> m_kept;
  std::unique_ptr<service> m_service;
  // Cleared first in the destructor.
  std::map<token_algorithm, std::unique_ptr<verifying_api>> m_verifying;
};

rest_rig& rig() {
  // Built on the first call, in the untimed setup of the first benchmark, and shared by all of
  // them.
  static rest_rig instance;
  return instance;
}

void report(benchmark::State& _state, const http_response& _response) {
  // Items are requests; bytes_per_answer is the body size of the last answer.
  _state.SetItemsProcessed(_state.iterations());
  _state.counters["bytes_per_answer"] = static_cast<double>(_response.body().size());
}

// Through the request handler: after the first, every answer is a kept one.
void kept(benchmark::State& _state, const std::string& _target) {
  const auto request = rig().request(_target);
  http_response response;
  for (auto _ : _state) {
    // The same request object is sent each time; any answer other than 200 stops the benchmark
    // with an error.
    response = rig().api().handle_request(request);
    if (response.result() != boost::beast::http::status::ok) {
      _state.SkipWithError("not answered with 200");
      return;
    }
  }
  report(_state, response);
}

// Straight to the endpoint, which builds the answer from the storage each time.
template <typename Endpoint>
void built(benchmark::State& _state, const std::string& _target, Endpoint _endpoint) {
  const auto request = rig().request(_target);
  // The target is encoded and parsed once, without timing; value() throws if the parse fails.
  const std::string target = service::finalize_url_encoding(_target);
  const auto url = boost::urls::parse_origin_form(target).value();
  http_response response;
  for (auto _ : _state) {
    // Calling the endpoint directly skips the request handler, and with it the kept answers.
    response = _endpoint(rig().api(), request, url.params());
    if (response.result() != boost::beast::http::status::ok) {
      _state.SkipWithError("not answered with 200");
      return;
    }
  }
  report(_state, response);
}

void BM_a_neighbors_of_one_anchor_built(benchmark::State& _state) {
  built(_state, one_anchor, [](service& _api, const http_request& _request, const service::query_parameters& _query) {
    return _api.get_neighbors(_request, "p0", _query);
  });
}
void BM_b_all_neighbors_of_the_project_built(benchmark::State& _state) {
  built(_state, all_neighbors,
        [](service& _api, const http_request& _request, const service::query_parameters& _query) {
          return _api.get_neighbors(_request, "p0", _query);
        });
}
void BM_c_state_of_the_project_built(benchmark::State& _state) {
  built(_state, state, [](service& _api, const http_request& _request, const service::query_parameters&) {
    // The state endpoint takes no query, so the parameters are ignored.
    return _api.get_state(_request, "p0");
  });
}
void BM_a_neighbors_of_one_anchor_kept(benchmark::State& _state) {
  kept(_state, one_anchor);
}
void BM_b_all_neighbors_of_the_project_kept(benchmark::State& _state) {
  kept(_state, all_neighbors);
}
void BM_c_state_of_the_project_kept(benchmark::State& _state) {
  kept(_state, state);
}

// (c) kept, with the token verified first (none: no verification, as in
// BM_c_state_of_the_project_kept). CPU time: what the loop thread spends.
void BM_d_state_kept_with_verification(benchmark::State& _state, boost::optional<token_algorithm> _algorithm) {
  // By default the plain service is used, with the unsigned token.
  service* api = &rig().api();
  auto request = rig().request(state);
  if (_algorithm) {
    auto& verifying = rig().verifying(*_algorithm);
    api = &verifying.api;
    // The token is made once, before the timed loop.
    request = rig().request(state, verifying.token());
  }
  http_response response;
  for (auto _ : _state) {
    response = api->handle_request(request);
    if (response.result() != boost::beast::http::status::ok) {
      _state.SkipWithError("not answered with 200");
      return;
    }
  }
  report(_state, response);
}

// The verification alone, of a valid token.
void BM_e_verification_alone(benchmark::State& _state, token_algorithm _algorithm) {
  const auto& verifying = rig().verifying(_algorithm);
  const std::string token = verifying.token();
  for (auto _ : _state) {
    // A present refusal means the token was refused, and its text becomes the error.
    const auto refusal = verifying.verifier.refusal(token, std::chrono::system_clock::now());
    if (refusal) {
      _state.SkipWithError(refusal->text.c_str());
      return;
    }
  }
  _state.SetItemsProcessed(_state.iterations());
}

// The storage reads of (a) alone.
void BM_a_storage_reads(benchmark::State& _state) {
  for (auto _ : _state) {
    // Looks up one anchor's uid, then reads the pairs of the first anchor returned.
    const auto anchors = rig().storage().get_anchors("p0", {"anchor-050"}, boost::none);
    const auto pairs = rig().storage().get_extended_measurements({anchors.front().id});
    benchmark::DoNotOptimize(pairs);
  }
  _state.SetItemsProcessed(_state.iterations());
}

// The storage reads of (b) alone (without a uid filter the anchors are the scope).
void BM_b_storage_reads(benchmark::State& _state) {
  for (auto _ : _state) {
    const auto anchors = rig().storage().get_anchors("p0", {}, boost::none);
    // The list is collected in every iteration, so building the id list is timed too.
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
    // Reads the ids of p0's anchors, then their measurement counts; both reads are timed.
    const auto counts = rig().storage().count_measurements(rig().storage().get_anchors_ids("p0"));
    benchmark::DoNotOptimize(counts);
  }
  _state.SetItemsProcessed(_state.iterations());
}

// Registered so that the built, storage-reads and kept results of each endpoint appear together.
BENCHMARK(BM_a_neighbors_of_one_anchor_built)->UseRealTime();
BENCHMARK(BM_a_storage_reads)->UseRealTime();
BENCHMARK(BM_a_neighbors_of_one_anchor_kept)->UseRealTime();
BENCHMARK(BM_b_all_neighbors_of_the_project_built)->UseRealTime();
BENCHMARK(BM_b_storage_reads)->UseRealTime();
BENCHMARK(BM_b_all_neighbors_of_the_project_kept)->UseRealTime();
BENCHMARK(BM_c_state_of_the_project_built)->UseRealTime();
BENCHMARK(BM_c_storage_reads)->UseRealTime();
BENCHMARK(BM_c_state_of_the_project_kept)->UseRealTime();
// Unlike the benchmarks above, these have no UseRealTime; the second argument names each variant
// in the output.
BENCHMARK_CAPTURE(BM_d_state_kept_with_verification, none, boost::none);
BENCHMARK_CAPTURE(BM_d_state_kept_with_verification, HS256, token_algorithm::hs256);
BENCHMARK_CAPTURE(BM_d_state_kept_with_verification, RS256, token_algorithm::rs256);
BENCHMARK_CAPTURE(BM_d_state_kept_with_verification, ES256, token_algorithm::es256);
BENCHMARK_CAPTURE(BM_e_verification_alone, HS256, token_algorithm::hs256);
BENCHMARK_CAPTURE(BM_e_verification_alone, RS256, token_algorithm::rs256);
BENCHMARK_CAPTURE(BM_e_verification_alone, ES256, token_algorithm::es256);

}  // namespace
}  // namespace kavo::svel

BENCHMARK_MAIN();
