// The shipped example configuration is one svel accepts, and it puts the
// pid file and the database where the systemd unit expects them.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.h"
#include "temp_directory.h"

namespace kavo::svel {
namespace {

using libs::core::testing::read_file;

// The config must parse, and the pid file and database must lie under the runtime and state
// directories that the unit creates.
TEST(example_config_test, svel_reads_the_example_and_the_unit_finds_its_files) {
  std::ifstream example(SVEL_PACKAGING_DIR "/svel.json.example");
  ASSERT_TRUE(example);
  const config configuration(example);
  EXPECT_EQ(configuration.system.pidfile, "/run/svel/svel.pid");
  // rfind with position 0 only matches at the start, so this checks the path prefix.
  EXPECT_EQ(configuration.system.sqlite_db_file.rfind("/var/lib/svel/", 0), 0u);

  // The unit makes /run/svel and /var/lib/svel and lets svel write nothing else.
  const auto unit = read_file(SVEL_PACKAGING_DIR "/svel.service");
  // The surrounding newlines make each setting match a whole line, not part of a longer one.
  EXPECT_THAT(unit, ::testing::HasSubstr("\nRuntimeDirectory=svel\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nStateDirectory=svel\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nProtectSystem=strict\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nExecStart=/usr/bin/svel -c /etc/svel/svel.json\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nType=notify\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("\nRestart=on-failure\n"));
}

TEST(example_config_test, every_key_has_a_comment_above_it) {
  std::istringstream example(read_file(SVEL_PACKAGING_DIR "/svel.json.example"));
  std::string previous, line;
  std::set<std::string> keys;
  while (std::getline(example, line)) {
    const auto start = line.find_first_not_of(' ');
    // A line whose first non-space character is a quote is taken to hold a key.
    if (start != std::string::npos && line[start] == '"') {
      // The key runs from after the opening quote up to the next quote.
      const auto key = line.substr(start + 1, line.find('"', start + 1) - start - 1);
      keys.insert(key);
      // A key that opens a section is explained by the comments inside it.
      if (line.find('{') == std::string::npos) {
        // The comment has to be on the line directly above, so a blank line between a comment and
        // its key counts as no comment.
        EXPECT_NE(previous.find("//"), std::string::npos) << "no comment above " << key;
      }
    }
    // Blank and non-key lines also become the previous line.
    previous = line;
  }
  // Keys are gathered as a set, so a name used in several sections counts once; a key added to or
  // removed from the example fails the comparison.
  const std::set<std::string> expected{"system",
                                       "pidfile",
                                       "debug_endpoint",
                                       "system_notifications_endpoint",
                                       "binary_output_endpoint",
                                       "rest_api_server",
                                       "url",
                                       "timeout",
                                       "sqlite_db_file",
                                       "api_service",
                                       "port",
                                       "authorization",
                                       "cpu_throttling",
                                       "enabled",
                                       "upper_threshold",
                                       "lower_threshold",
                                       "collection_settings",
                                       "timeout_between_requests",
                                       "timeout_between_parameter_requests",
                                       "number_of_anchors_in_request",
                                       "data_expiration_timeout",
                                       "history_size",
                                       "maximum_distance",
                                       "debug",
                                       "logger_debug",
                                       "modify_server_state",
                                       "proc_stat_file"};
  EXPECT_EQ(keys, expected);
}

}  // namespace
}  // namespace kavo::svel
