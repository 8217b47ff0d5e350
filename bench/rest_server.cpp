// The REST API over a generated site, for bench/rest: one project "p0" of 100
// anchors, each paired with the next 16 by uid (1,464 pairs), every pair with
// a history of 30 requests and an adjusted LQI. Authorisation on, throttling
// off. Usage: rest_bench_server <new database file> [port]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "api_server/cpu_throttling_impl.h"
#include "api_server/service.h"
#include "internal_storage/history.h"
#include "internal_storage/internal_storage_impl.h"
#include "rest_process.h"

namespace {

using namespace kavo::svel;

constexpr int anchors = 100;
constexpr int partners_after = 16;
constexpr int history_entries = 30;
constexpr std::int64_t now = 1700000000;

std::string anchor_uid(int _index) {
  char text[16];
  std::snprintf(text, sizeof(text), "anchor-%03d", _index);
  return text;
}

// Returns the number of pairs.
int fill(SQLite::Database& _database, internal_storage& _storage) {
  SQLite::Transaction transaction(_database);
  _storage.add_project("p0");
  _storage.add_area("p0-area", "p0");
  std::vector<int> ids;
  for (int i = 0; i < anchors; ++i) {
    internal_storage::anchor body;
    body.anchor_uid = anchor_uid(i);
    body.project_uid = "p0";
    char mac[18];
    std::snprintf(mac, sizeof(mac), "a4:b2:c3:d4:00:%02x", i);
    body.mac = mac;
    body.node_id = 0x10000 + i;
    body.area_uid = "p0-area";
    _storage.add_anchor(body);
    ids.push_back(_storage.get_anchor(body.anchor_uid)->id);
  }
  std::mt19937 random(20240305);
  int pairs = 0;
  for (int i = 0; i < anchors; ++i) {
    for (int j = i + 1; j < anchors && j <= i + partners_after; ++j) {
      internal_storage::measurement pair(ids[j], ids[i], false, false, {}, {}, {});
      history view(pair.data);
      const int level = std::uniform_int_distribution<int>(40, 200)(random);
      for (int e = 0; e < history_entries; ++e) {
        const auto ts = static_cast<std::uint64_t>(now - (history_entries - e) * 600);
        if (std::uniform_int_distribution<int>(0, 9)(random) == 0) {
          view.push_back({boost::none, ts});
        } else {
          view.push_back({static_cast<std::uint32_t>(level + std::uniform_int_distribution<int>(-15, 15)(random)), ts});
        }
      }
      pair.adjusted_average_measurement.lqi = static_cast<std::uint8_t>(*view.get_adjusted_average_lqi());
      pair.adjusted_average_measurement.timestamp = now - 600;
      pairs += _storage.add_measurement(pair) ? 1 : 0;
    }
  }
  transaction.commit();
  return pairs;
}

}  // namespace

int main(int _argc, char** _argv) {
  if (_argc < 2) {
    std::cerr << "usage: rest_bench_server <new database file> [port]\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(_argc > 2 ? std::atoi(_argv[2]) : 0);
  kavo::svel::bench::rest_process process("rest_bench_server");
  SQLite::Database database(_argv[1], SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  internal_storage_impl storage(database, process.log);
  const int pairs = fill(database, storage);
  std::cout << "site: 1 project, " << anchors << " anchors, " << pairs << " pairs, " << history_entries
            << " history entries each" << std::endl;

  const settings global_settings(1, 1, 10, 60, 30, 3600, 200, 100);
  api_server_impl server(*process.loop, storage, process.log, port);
  cpu_throttling_impl throttling(process.loop->get_timers(), false, 80, 50, "/proc/stat");
  service api(storage, throttling, server, process.log, global_settings, true);
  process.run(server);
  return 0;
}
