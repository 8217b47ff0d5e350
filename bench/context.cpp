// The ZAN anchor repository of a site of 2,000 anchors: loaded whole from a
// context answer of about 1 MB, and kept current by update notifications.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/format.hpp>

#include "context_utils/context_synchronizer.h"
#include "context_utils/objects/zan_anchor.h"
#include "context_utils/objects_repository.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/json.h"
#include "core/logger.h"
#include "impl/context_initializer.h"
#include "impl/object_infos.h"
#include "impl/objects/zan_anchor_impl.h"
#include "test_http_server.h"

namespace kavo::libs::context_utils {
namespace {

using namespace std::chrono_literals;

// The site's size: the context answer holds this many anchors, notifications cycle over them, and
// the items counted per second are anchors.
constexpr int anchor_count = 2000;
// Five rounds over the 2,000 anchors: notification i carries version 1 + i / 2000, so versions run
// from 1 to 5.
constexpr int notification_count = 10000;
// context_rig scripts the whole answer body on the test server under this path.
const std::string zan_anchors_path = "/api/private/zan_anchors/";

// One logger, built on the first call and shared by the rigs, the initializer and every benchmark.
core::logger& bench_logger() {
  static core::logger logger("svel_bench", "context");
  return logger;
}

// One anchor as the context API describes it, with the fields this service
// never reads as well.
std::string anchor_json(int _index, int _version) {
  // The arguments fill the placeholders in order. For _index 1234 and _version 0: uid suffix
  // 000000001234, name "Anchor 1234, hall 12, row 34", sublocation 12, project 2, day 01, MAC
  // suffix 04D2, node_id 1235, x 34*4000 = 136000, y 24*4000 = 96000, battery false because 1234 %
  // 10 is 4. So 100 anchors share a sublocation and 500 share a project, and each new version
  // changes updated_at and moves y by one.
  return (boost::format(
              R"({"uid":"0b6f3c2e-8d4a-4f1e-9c7b-%012d","name":"Anchor %d, hall %d, row %d",)"
              R"("sublocation_uid":"5e1d2c3b-4a59-4687-b8c9-%012d","project_uid":"9a8b7c6d-5e4f-4321-8765-%012d",)"
              R"("company_uid":"1f2e3d4c-5b6a-4798-8a9b-000000000001","created_at":"2024-01-02T03:04:05.123Z",)"
              R"("updated_at":"2024-05-%02dT07:08:09.456Z","node":{"responsive":true,"mac_address":"A1B2C3D4%04X",)"
              R"("node_id":%d,"firmware":"2.6.0-144"},)"
              R"("position":{"x":%d,"y":%d,"z":3000},"device_config":{"battery":%s,"tx_power":7,"channel":5},)"
              R"("tags":["ceiling","hall-%d"]})") %
          _index % _index % (_index / 100) % (_index % 100) % (_index / 100) % (_index / 500) % (1 + _version % 28) %
          _index % (_index + 1) % (_index % 50 * 4000) % (_index / 50 * 4000 + _version) %
          (_index % 10 == 0 ? "true" : "false") % (_index / 100))
      .str();
}

std::string context_answer() {
  // Every anchor is at version 0, with a comma before each one except the first.
  std::string body = R"({"zan_anchors":[)";
  for (int i = 0; i < anchor_count; ++i) {
    body += (i == 0 ? "" : ",") + anchor_json(i, 0);
  }
  return body + "]}";
}

// Each anchor in turn moves a little.
std::vector<std::string> update_notifications() {
  std::vector<std::string> texts;
  texts.reserve(notification_count);
  for (int i = 0; i < notification_count; ++i) {
    // Anchor i % 2000 in its next version; ts rises by one per notification and ms cycles through
    // 0 to 999.
    texts.push_back((boost::format(R"({"object":"ZAN_ANCHOR","action":"updated","plist":%s,"ts":%d,"ms":%d})") %
                     anchor_json(i % anchor_count, 1 + i / anchor_count) % (1715000000 + i) % (i % 1000))
                        .str());
  }
  return texts;
}

const std::string& answer_body() {
  // Built once, on first use. main calls this before any benchmark runs, so building the text is
  // never timed.
  static const std::string body = context_answer();
  return body;
}

const std::vector<std::string>& notifications() {
  // The same holds here: the 10,000 texts are built in main, outside every benchmark.
  static const std::vector<std::string> texts = update_notifications();
  return texts;
}

// Reads what the storage mirror reads of every anchor it is told about.
class reading_observer : public objects_repository<objects::zan_anchor>::observer {
 public:
  // All three hooks read the anchor in the same way, so creations, updates and deletions cost the
  // observer alike.
  void after_creating(const objects::zan_anchor& _anchor, timestamp) override { read(_anchor); }
  void after_updating(const objects::zan_anchor& _anchor, timestamp) override { read(_anchor); }
  void before_deleting(const objects::zan_anchor& _anchor, timestamp) override { read(_anchor); }
  long sum() const { return m_sum; }

 private:
  void read(const objects::zan_anchor& _anchor) {
    // The sum uses the result of every getter, and it is passed to DoNotOptimize at the end, so
    // the compiler cannot drop these reads.
    m_sum += static_cast<long>(_anchor.get_uid().size() + _anchor.get_project_uid().size() +
                               _anchor.get_sublocation_uid().size());
    if (const auto node = _anchor.get_node()) {
      m_sum += node->get_node_id() + static_cast<long>(node->get_mac_address().size());
    }
    if (const auto position = _anchor.get_position()) {
      m_sum += position->get_x() + position->get_y() + position->get_z();
    }
    if (const auto config = _anchor.get_device_config()) {
      // An absent battery flag counts as false.
      m_sum += config->get_battery().value_or(false) ? 1 : 0;
    }
  }

  long m_sum = 0;
};

// The context API on 127.0.0.1 and a synchroniser over a client of one worker, as in the service.
class context_rig {
 public:
  // Members are built before this body runs, so the client and the synchroniser already point at
  // the server, and the answer is scripted before any load is requested.
  context_rig() {
    core::testing::test_http_server::response answer;
    answer.body = answer_body();
    m_server.script(zan_anchors_path, answer);
  }

  context_synchronizer& synchronizer() { return *m_synchronizer; }
  core::events_loop& loop() { return *m_loop; }
  core::http::client& client() { return *m_client; }

 private:
  // Declared first so that its address exists for m_client. The core, loop, client and
  // synchroniser follow in the order where each needs the one before it, and they are destroyed in
  // reverse.
  core::testing::test_http_server m_server;
  core::core::ptr m_core = core::core::create(bench_logger());
  core::events_loop::ptr m_loop = m_core->create_events_loop("bench");
  core::http::client::ptr m_client = m_loop->create_http_client(m_server.address(), 10s, {}, 1);
  context_synchronizer::ptr m_synchronizer = context_synchronizer::create(*m_client, *m_loop, bench_logger());
};

// The whole start-up load: the GET over loopback, parsing and building the repository.
void zan_anchor_load_over_http(benchmark::State& _state) {
  context_rig rig;
  for (auto _ : _state) {
    // The timed part is the request, the wait for its answer, the parsing and the filling of the
    // repository.
    auto anchors = rig.synchronizer().make_zan_anchors(3h);
    benchmark::DoNotOptimize(anchors.get());
    // Freeing the 2,000 anchors is paused out of the timing.
    _state.PauseTiming();
    anchors.reset();
    _state.ResumeTiming();
  }
  // Items are anchors, so the rate reads as anchors loaded per second.
  _state.SetItemsProcessed(_state.iterations() * anchor_count);
  _state.counters["anchors"] = anchor_count;
  _state.counters["answer_bytes"] = static_cast<double>(answer_body().size());
}

// The same without the transfer: parsing the answer and building the repository.
void zan_anchor_load_from_answer_text(benchmark::State& _state) {
  context_rig rig;
  const auto logger = bench_logger().component("context_utils");
  // Built once, outside the loop; it is used only for its walk over the objects of a parsed
  // answer.
  const context_initializer initializer(rig.client(), rig.loop(), *logger);
  for (auto _ : _state) {
    auto anchors = std::make_unique<objects_repository<objects::zan_anchor>>();
    // The answer is parsed again in every iteration, and that parse is timed.
    const json_answer answer(core::json::try_parse(answer_body()).result);
    initializer.for_each_object(object_infos::zan_anchor, answer, [&](const json_object& _object) {
      // Each object becomes an anchor, added under its own updated_at.
      auto anchor = std::make_unique<objects::zan_anchor_impl>(_object);
      const auto updated_at = anchor->get_updated_at();
      anchors->update_or_add(std::move(anchor), updated_at);
      return true;
    });
    // No anchor has the uid "x", since every uid has the form built above; the call only keeps the
    // repository in use.
    benchmark::DoNotOptimize(anchors->is_exists("x"));
    _state.PauseTiming();
    anchors.reset();
    _state.ResumeTiming();
  }
  _state.SetItemsProcessed(_state.iterations() * anchor_count);
  _state.counters["anchors"] = anchor_count;
}

// Notification texts as the message stream hands them over, through the
// synchroniser to the repository and an observer that reads each anchor.
void zan_anchor_update_notifications(benchmark::State& _state) {
  context_rig rig;
  // Loaded once over HTTP, without timing; the observer subscribes only after this load.
  const auto anchors = rig.synchronizer().make_zan_anchors(3h);
  reading_observer observer;
  // Held until the function returns, so it covers the whole timed loop.
  const auto subscription = anchors->get_objects().subscribe(observer);
  const auto& texts = notifications();
  for (auto _ : _state) {
    // Each iteration replays all 10,000 texts, with the same versions every time.
    for (const auto& text : texts) {
      rig.synchronizer().handle_notify(text);
    }
  }
  benchmark::DoNotOptimize(observer.sum());
  _state.SetItemsProcessed(_state.iterations() * notification_count);
  _state.counters["notifications"] = notification_count;
}

// Real time is used because the first benchmark waits on loopback, and all three are then compared
// on the same clock.
BENCHMARK(zan_anchor_load_over_http)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(zan_anchor_load_from_answer_text)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(zan_anchor_update_notifications)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kavo::libs::context_utils

int main(int argc, char** argv) {
  using namespace kavo::libs::context_utils;
  // The data set is built here, before any benchmark, and its sizes are printed.
  std::size_t notification_bytes = 0;
  for (const auto& text : notifications()) {
    notification_bytes += text.size();
  }
  std::printf("data set: %d ZAN anchors in a context answer of %zu bytes; %d update notifications of %zu bytes\n",
              anchor_count, answer_body().size(), notification_count, notification_bytes);
  benchmark::Initialize(&argc, argv);
  // Any argument the library does not know ends the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
