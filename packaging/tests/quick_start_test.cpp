// The README's quick start works as written: its configuration is one svel
// accepts and that meets svel-sim's defaults, and the uids of its examples
// and of the REST API's are the default scenario's.
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "options.h"
#include "scenario.h"
#include "temp_directory.h"

namespace kavo::svel {
namespace {

using libs::core::testing::read_file;

const std::string readme = read_file(SVEL_SOURCE_DIR "/README.md");

std::string quick_start_configuration() {
  const std::string begin = "<<'JSON'\n";
  const auto from = readme.find(begin);
  const auto to = readme.find("\nJSON\n", from);
  if (from == std::string::npos || to == std::string::npos) {
    return {};
  }
  return readme.substr(from + begin.size(), to - from - begin.size());
}

TEST(quick_start_test, the_configuration_is_accepted_and_meets_the_simulator_where_it_listens) {
  const std::string text = quick_start_configuration();
  ASSERT_FALSE(text.empty()) << "no configuration between <<'JSON' and JSON in README.md";
  std::istringstream stream(text);
  const config configuration(stream);
  const sim::options simulator;
  EXPECT_EQ(configuration.system.system_notifications_endpoint, simulator.publisher_endpoint);
  EXPECT_EQ(configuration.system.binary_output_endpoint, simulator.gateway_endpoint);
  EXPECT_EQ(configuration.system.rest_api_server.url,
            "http://" + simulator.context_address + ":" + std::to_string(simulator.context_port));
  EXPECT_FALSE(configuration.api_service.cpu_throttling.enabled);
  EXPECT_FALSE(configuration.api_service.authorization);
  // Folders the quick start makes itself.
  EXPECT_EQ(configuration.system.pidfile.rfind("/tmp/svel-quick-start/", 0), 0u);
  EXPECT_EQ(configuration.system.sqlite_db_file.rfind("/tmp/svel-quick-start/", 0), 0u);
}

TEST(quick_start_test, every_project_area_and_anchor_the_examples_name_is_the_default_scenarios) {
  const auto scenario = sim::read_scenario_file(SVEL_SOURCE_DIR "/tools/sim/scenarios/default.json");
  std::set<std::string> known;
  for (const auto& project : scenario.projects) {
    known.insert(project.uid);
  }
  for (const auto& sublocation : scenario.sublocations) {
    known.insert(sublocation.uid);
  }
  for (const auto& anchor : scenario.anchors) {
    known.insert(anchor.uid);
  }
  // In headers, query strings and answers alike.
  static const std::regex named(
      R"((?:X-User-Project: |anchor_uid%5B%5D=|anchor_uid=|area_uid=|"uid":"|"area_uid":")([A-Za-z0-9-]+))");
  std::size_t names = 0;
  for (std::sregex_iterator match(readme.begin(), readme.end(), named), end; match != end; ++match) {
    const std::string uid = (*match)[1];
    // The REST table's own placeholders are no examples.
    if (uid == "x") {
      continue;
    }
    EXPECT_EQ(known.count(uid), 1u) << uid << " is named in README.md but svel-sim's default scenario has no such uid";
    ++names;
  }
  EXPECT_GE(names, 10u);
}

}  // namespace
}  // namespace kavo::svel
