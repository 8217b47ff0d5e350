#pragma once

#include <cstdint>
#include <string>

namespace kavo::svel::sim {

// What the simulator did, for the line it prints on exit and for tests.
struct counters {
  std::uint64_t commands = 0;  // every frame received on the binary-output endpoint
  std::uint64_t multicasts = 0;
  std::uint64_t parameter_requests = 0;
  std::uint64_t refused_commands = 0;  // malformed, or for an anchor the context does not have
  std::uint64_t raw_msg_sent = 0;
  std::uint64_t param_p_sent = 0;
  std::uint64_t answers_lost = 0;
  std::uint64_t notifications_sent = 0;  // "notify" topic
  std::uint64_t context_requests = 0;
  std::uint64_t context_unavailable = 0;  // answered 503

  std::uint64_t answers_sent() const { return raw_msg_sent + param_p_sent; }
};

// "summary: commands 12 (multicast 10, parameter 2, refused 0), answers sent 31 (raw_msg 29, param_p 2), ..."
std::string summary_line(const counters& _counters);

}  // namespace kavo::svel::sim
