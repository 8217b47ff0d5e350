#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace kavo::svel::sim {

struct options {
  std::string scenario_file;
  std::string context_address = "127.0.0.1";
  unsigned short context_port = 8090;
  std::string publisher_endpoint = "tcp://127.0.0.1:5556";
  std::string gateway_endpoint = "tcp://127.0.0.1:5557";
  // Overrides of the scenario's own values.
  boost::optional<std::size_t> anchors;
  boost::optional<std::uint32_t> seed;
  boost::optional<double> loss_share;
  boost::optional<double> unavailable_seconds;
  double duration_seconds = 0;  // 0: until SIGINT or SIGTERM
  bool verbose = false;
  bool help = false;
};

struct parsed_options {
  bool ok = false;
  options value;
  std::string error;  // names the option and the bad value
};

// _default_scenario is taken when --scenario is not given.
parsed_options parse_options(const std::vector<std::string>& _arguments, const std::string& _default_scenario);
std::string help_text(const std::string& _default_scenario);

}  // namespace kavo::svel::sim
