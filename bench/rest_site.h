/*
 * Builds a fixed benchmark site in a storage: one project with one area, and 100 anchors whose
 * uid, MAC and node id come from their index. Each anchor gets a measurement row with each later
 * anchor up to 16 indices on, and each row holds a history and its adjusted average LQI.
 * fill_rest_site writes it all in one transaction and counts the rows the storage accepted. A
 * fixed-seed generator gives every run the same levels.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include "internal_storage/history.h"
#include "internal_storage/internal_storage.h"

namespace kavo::svel::bench {

// The site of the REST benchmarks: one project "p0" of 100 anchors, each
// paired with the next 16 by uid (1,464 pairs), every pair with a history of
// 30 requests and an adjusted LQI.
constexpr int rest_site_anchors = 100;
constexpr int rest_site_partners_after = 16;
constexpr int rest_site_history_entries = 30;

// Pads the index to three digits: index 7 gives anchor-007.
inline std::string rest_site_anchor_uid(int _index) {
  char text[16];
  std::snprintf(text, sizeof(text), "anchor-%03d", _index);
  return text;
}

// Fills the storage in one transaction; returns the number of pairs.
inline int fill_rest_site(SQLite::Database& _database, internal_storage& _storage) {
  constexpr std::int64_t now = 1700000000;
  SQLite::Transaction transaction(_database);
  _storage.add_project("p0");
  _storage.add_area("p0-area", "p0");
  std::vector<int> ids;
  for (int i = 0; i < rest_site_anchors; ++i) {
    internal_storage::anchor body;
    body.anchor_uid = rest_site_anchor_uid(i);
    body.project_uid = "p0";
    char mac[18];
    std::snprintf(mac, sizeof(mac), "a4:b2:c3:d4:00:%02x", i);
    body.mac = mac;
    body.node_id = 0x10000 + i;
    body.area_uid = "p0-area";
    _storage.add_anchor(body);
    // Ids are read back because the storage assigns them, so ids[i] belongs to anchor i.
    ids.push_back(_storage.get_anchor(body.anchor_uid)->id);
  }
  std::mt19937 random(20240305);
  int pairs = 0;
  for (int i = 0; i < rest_site_anchors; ++i) {
    // j stops at the last anchor, so anchor 90 pairs only with anchors 91 to 99.
    for (int j = i + 1; j < rest_site_anchors && j <= i + rest_site_partners_after; ++j) {
      internal_storage::measurement pair(ids[j], ids[i], false, false, {}, {}, {});
      history view(pair.data);
      const int level = std::uniform_int_distribution<int>(40, 200)(random);
      for (int e = 0; e < rest_site_history_entries; ++e) {
        // Entries run oldest first, ten minutes apart: e = 0 gives now - 18000 and e = 29 gives
        // now - 600.
        const auto ts = static_cast<std::uint64_t>(now - (rest_site_history_entries - e) * 600);
        if (std::uniform_int_distribution<int>(0, 9)(random) == 0) {
          view.push_back({boost::none, ts});
        } else {
          view.push_back({static_cast<std::uint32_t>(level + std::uniform_int_distribution<int>(-15, 15)(random)), ts});
        }
      }
      pair.adjusted_average_measurement.lqi = static_cast<std::uint8_t>(*view.get_adjusted_average_lqi());
      pair.adjusted_average_measurement.timestamp = now - 600;
      // Only rows the storage accepts are counted.
      pairs += _storage.add_measurement(pair) ? 1 : 0;
    }
  }
  transaction.commit();
  return pairs;
}

}  // namespace kavo::svel::bench
