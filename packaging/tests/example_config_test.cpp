// The shipped example configuration is one svel accepts, and it puts the
// pid file and the database where the systemd unit expects them.
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.h"

namespace kavo::svel {
namespace {

std::string read(const std::string& _path) {
  std::ifstream file(_path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(example_config_test, svel_reads_the_example_and_the_unit_finds_its_files) {
  std::ifstream example(SVEL_PACKAGING_DIR "/svel.json.example");
  ASSERT_TRUE(example);
  const config configuration(example);
  EXPECT_EQ(configuration.system.pidfile, "/run/svel/svel.pid");
  EXPECT_EQ(configuration.system.sqlite_db_file.rfind("/var/lib/svel/", 0), 0u);

  const auto unit = read(SVEL_PACKAGING_DIR "/svel.service");
  EXPECT_THAT(unit, ::testing::HasSubstr("PIDFile=" + configuration.system.pidfile + "\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("ExecStart=/usr/bin/svel -c /etc/svel/svel.json\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("Type=simple\n"));
  EXPECT_THAT(unit, ::testing::HasSubstr("Restart=on-failure\n"));
}

TEST(example_config_test, every_key_has_a_comment_above_it) {
  std::istringstream example(read(SVEL_PACKAGING_DIR "/svel.json.example"));
  std::string previous, line;
  int keys = 0;
  while (std::getline(example, line)) {
    const auto start = line.find_first_not_of(' ');
    if (start != std::string::npos && line[start] == '"') {
      ++keys;
      const bool opens_section = line.find('{') != std::string::npos;
      if (!opens_section)
        EXPECT_NE(previous.find("//"), std::string::npos) << "no comment above " << line;
    }
    previous = line;
  }
  // Every key svel reads: 7 system, 5 api_service, 6 collection and 3 debug
  // values, and the 5 objects that hold them.
  EXPECT_EQ(keys, 26);
}

}  // namespace
}  // namespace kavo::svel
