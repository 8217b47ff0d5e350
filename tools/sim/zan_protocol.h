#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/utility/string_view.hpp>

namespace kavo::svel::sim {

// One "#zan " command as the gateway reads it off the binary-output endpoint.
struct zan_command {
  enum class kind { multicast, parameter_request };

  kind what = kind::multicast;
  std::uint8_t sequence = 0;
  std::string destination;                // 16 upper-case hex digits, the EUI-64 form of the MAC
  std::vector<std::uint16_t> responders;  // multicast only, in the order sent
};

struct decoded_command {
  bool ok = false;
  zan_command command;
  std::string error;  // why the text was refused, when not ok
};

// Never throws: anything that is not a well-formed command is refused with a reason.
decoded_command decode_command(boost::string_view _text);

// The address a command names an anchor by: the first six characters of the
// MAC, "FFFE", the next six, in upper case (a twelve-digit MAC becomes its EUI-64).
std::string extended_address(boost::string_view _mac);

struct neighbour_entry {
  std::uint16_t node_id = 0;
  int lqi = 0;
  int e = 0;  // seconds since last heard
};

// Bodies of the "raw_msg" and "param_p" notifications.
Json::Value raw_msg_body(const std::string& _reporter_mac, std::uint16_t _reporter_id, std::uint16_t _multicaster_id,
                         std::uint8_t _lqi, std::uint64_t _ts, unsigned _ms);
Json::Value param_p_body(const std::string& _mac, const std::vector<neighbour_entry>& _neighbours, std::uint64_t _ts,
                         unsigned _ms);

std::string hex(std::uint64_t _value, int _bytes);

}  // namespace kavo::svel::sim
