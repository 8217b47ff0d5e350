/*
 * Checks two functions. parse_options takes the argument list and the default scenario path and
 * returns ok with either a value or an error text. help_text lists the options. Both the "--name
 * value" and "--name=value" spellings are exercised, and optional settings such as anchors and
 * loss_share stay empty unless given; the optional_io include lets them print on failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>

#include "options.h"

namespace kavo::svel::sim {
namespace {

using ::testing::HasSubstr;

TEST(options, defaults_and_overrides) {
  const auto defaults = parse_options({}, "default.json");
  ASSERT_TRUE(defaults.ok);
  EXPECT_EQ(defaults.value.scenario_file, "default.json");
  EXPECT_EQ(defaults.value.context_port, 8090);
  EXPECT_FALSE(defaults.value.anchors);
  EXPECT_FALSE(defaults.value.loss_share);

  // Mixes both spellings, and port 0 is accepted as a value.
  const auto given = parse_options(
      {"--scenario", "s.json", "--context-port=0", "--publisher", "ipc:///tmp/p", "--gateway", "ipc:///tmp/g",
       "--anchors", "500", "--seed", "9", "--loss", "0.1", "--unavailable", "2.5", "--duration", "600", "--verbose"},
      "default.json");
  ASSERT_TRUE(given.ok) << given.error;
  const auto& value = given.value;
  EXPECT_EQ(value.scenario_file, "s.json");
  EXPECT_EQ(value.context_port, 0);
  EXPECT_EQ(value.publisher_endpoint, "ipc:///tmp/p");
  EXPECT_EQ(value.gateway_endpoint, "ipc:///tmp/g");
  EXPECT_EQ(value.anchors, std::size_t(500));
  EXPECT_EQ(value.seed, 9u);
  EXPECT_EQ(value.loss_share, 0.1);
  EXPECT_EQ(value.unavailable_seconds, 2.5);
  EXPECT_EQ(value.duration_seconds, 600);
  EXPECT_TRUE(value.verbose);
  EXPECT_FALSE(value.help);
  EXPECT_TRUE(parse_options({"-h"}, "").value.help);
}

// Messages must match exactly. The port must fit 0..65535, anchors must be positive, and loss must
// be a number in [0,1]. A flag given a value is reported whole as an unknown option.
TEST(options, errors_name_the_option_and_the_value) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--context-port", "65536"}, "option --context-port: bad value '65536'"},
      {{"--context-port", "-1"}, "option --context-port: bad value '-1'"},
      {{"--anchors", "0"}, "option --anchors: bad value '0'"},
      {{"--loss", "1.5"}, "option --loss: bad value '1.5'"},
      {{"--loss", "half"}, "option --loss: bad value 'half'"},
      {{"--unavailable=-2"}, "option --unavailable: bad value '-2'"},
      {{"--seed"}, "option --seed needs a value"},
      {{"--colour", "red"}, "unknown option '--colour'"},
      {{"--verbose=yes"}, "unknown option '--verbose=yes'"},
  };
  for (const auto& [arguments, message] : cases) {
    const auto parsed = parse_options(arguments, "");
    // Streaming the expected message names the failing case.
    EXPECT_FALSE(parsed.ok) << message;
    EXPECT_EQ(parsed.error, message);
  }
}

TEST(options, the_help_explains_every_option_with_its_default_and_the_radio_formula) {
  const auto help = help_text("/x/default.json");
  for (const char* option : {"--scenario", "--context-address", "--context-port", "--publisher", "--gateway",
                             "--anchors", "--seed", "--loss", "--unavailable", "--duration", "--verbose", "--help"}) {
    EXPECT_THAT(help, HasSubstr(option));
  }
  // The default path shown is the one passed in.
  EXPECT_THAT(help, HasSubstr("(default: /x/default.json)"));
  EXPECT_THAT(help, HasSubstr("(default: 8090)"));
  EXPECT_THAT(help, HasSubstr("log10"));
}

}  // namespace
}  // namespace kavo::svel::sim
