/*
 * Prints a network_map's links as fixed-width terminal rows. link_table sizes both uid columns
 * from every anchor of the map. It then writes one row per link, reading the two anchors the link
 * indexes, and age formats how old the link's value is relative to _now_ms.
 */
#include "link_table.h"

#include <algorithm>
#include <cstdio>

namespace kavo::svel::map {
namespace {

std::string age(std::int64_t _ms) {
  // A time in the future counts as 0s. Example: 125000 ms is shown as "2m05s", and 3725000 ms
  // (3725 s) as "1h02m".
  const auto seconds = std::max<std::int64_t>(_ms, 0) / 1000;
  char text[32];
  if (seconds < 60)
    std::snprintf(text, sizeof(text), "%llds", static_cast<long long>(seconds));
  else if (seconds < 3600)
    std::snprintf(text, sizeof(text), "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof(text), "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  return text;
}

std::string row(const std::string& _anchor, const std::string& _neighbor, const std::string& _lqi,
                const std::string& _age, const std::string& _battery, std::size_t _width) {
  char text[512];
  std::snprintf(text, sizeof(text), "  %-*s %-*s %5s %7s  %s\n", static_cast<int>(_width), _anchor.c_str(),
                static_cast<int>(_width), _neighbor.c_str(), _lqi.c_str(), _age.c_str(), _battery.c_str());
  return text;
}

}  // namespace

std::string link_table(const network_map& _map, std::int64_t _now_ms) {
  // The width spans every anchor of the map, not only those in links, with a floor of 9 and a cap
  // of 40.
  std::size_t width = 9;
  for (const auto& anchor : _map.anchors)
    width = std::max(width, anchor.uid.size());
  width = std::min<std::size_t>(width, 40);

  std::string text = row("anchor", "neighbour", "lqi", "age", "battery", width);
  for (const auto& link : _map.links) {
    const auto& a = _map.anchors[link.anchor_1];
    const auto& b = _map.anchors[link.anchor_2];
    // Names the side that runs on battery: "anchor" for the first, "neighbour" for the second,
    // "both", or empty for neither.
    const char* battery =
        a.position.battery ? (b.position.battery ? "both" : "anchor") : (b.position.battery ? "neighbour" : "");
    // A link without an LQI or a time shows "-" in that column.
    text += row(a.uid, b.uid, link.lqi ? std::to_string(*link.lqi) : "-",
                link.time_ms ? age(_now_ms - *link.time_ms) : "-", battery, width);
  }
  return text;
}

}  // namespace kavo::svel::map
