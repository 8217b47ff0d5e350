#pragma once

#include <cstdint>
#include <string>

#include "network_map.h"

namespace kavo::svel::map {

// One line per pair: anchor, neighbour, adjusted LQI, age of that value and
// which of the two runs on battery; for a terminal.
std::string link_table(const network_map& _map, std::int64_t _now_ms);

}  // namespace kavo::svel::map
