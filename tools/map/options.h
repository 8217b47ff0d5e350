#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

#include "health.h"

namespace kavo::svel::map {

struct options {
  std::string url;             // a running service's REST API, or
  std::string neighbors_file;  // a saved neighbours answer
  // None with --serve: every project of --db.
  std::vector<std::string> projects;
  std::string token;
  std::string database_file;  // positions and battery; none: all anchors at 0,0,0
  std::string output_directory = ".";
  int min_lqi = 0;
  bool table = false;
  // A health report instead of maps.
  bool health = false;
  bool json = false;
  health_thresholds thresholds = default_health_thresholds();
  // Live pages over HTTP instead of files: where they are served, and how
  // often a page fetches its data again.
  boost::optional<boost::asio::ip::tcp::endpoint> serve;
  int refresh_seconds = 10;
  bool help = false;
};

struct parsed_options {
  bool ok = false;
  options value;
  std::string error;  // names the option and the bad value
};

parsed_options parse_options(const std::vector<std::string>& _arguments);
std::string help_text();

}  // namespace kavo::svel::map
