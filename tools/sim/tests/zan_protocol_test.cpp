/*
 * Unit tests of the text-frame decoder, the address form and the two notification bodies, each
 * checked against the exact values, strings and refusal reasons that decode_command,
 * extended_address, raw_msg_body and param_p_body produce.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "zan_protocol.h"

namespace kavo::svel::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(decode_command, reads_a_multicast_and_a_parameter_request) {
  // As the decoder reads it: frame code 080E, sequence 07, payload length 0007 bytes, command
  // 0041, count 02, responders 0012 and 0105, then the sixteen-digit destination.
  const auto multicast = decode_command("#zan 080E07000700410200120105A1B2C3FFFED4E5F6");
  ASSERT_TRUE(multicast.ok) << multicast.error;
  EXPECT_EQ(multicast.command.what, zan_command::kind::multicast);
  EXPECT_EQ(multicast.command.sequence, 7);
  EXPECT_EQ(multicast.command.destination, "A1B2C3FFFED4E5F6");
  EXPECT_THAT(multicast.command.responders, ElementsAre(0x0012, 0x0105));

  // Sequence 2A is 42 and payload length 0004 holds command 000E and parameter 0500; the
  // lower-case destination comes back upper-cased.
  const auto parameter = decode_command("#zan 080E2A0004000E0500a1b2c3fffed4e5f6");
  ASSERT_TRUE(parameter.ok) << parameter.error;
  EXPECT_EQ(parameter.command.what, zan_command::kind::parameter_request);
  EXPECT_EQ(parameter.command.sequence, 42);
  EXPECT_EQ(parameter.command.destination, "A1B2C3FFFED4E5F6") << "addresses compare in upper case";
  EXPECT_THAT(parameter.command.responders, IsEmpty());
}

TEST(decode_command, a_multicast_to_255_responders_is_read_whole) {
  // Payload length 0x0201 is 513 bytes: two for the command, one for the count FF, and 255
  // responders of two bytes each, which hex(id, 2) writes as four digits.
  std::string text = "#zan 080EFF0201" + std::string("0041FF");
  for (unsigned id = 1; id <= 255; ++id) {
    text += hex(id, 2);
  }
  text += "A1B2C3FFFED4E5F6";
  const auto decoded = decode_command(text);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.command.responders.size(), 255u);
  EXPECT_EQ(decoded.command.responders.back(), 255);
}

TEST(decode_command, refuses_what_is_not_a_well_formed_command) {
  // One case for each check in decode_command, in the order the checks run, each built to get past
  // the checks before its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"080E07000700410200120105A1B2C3FFFED4E5F6", "does not begin with"},
      {"#zan080E07000700410200120105A1B2C3FFFED4E5F6", "does not begin with"},
      {"#zan 080E07000700410200120105A1B2C3FFFED4E5F", "odd number"},
      {"#zan 080E0700070041020012010XA1B2C3FFFED4E5F6", "not a hex digit"},
      {"#zan 080E07", "too short"},
      {"#zan 080F07000700410200120105A1B2C3FFFED4E5F6", "frame code 080F"},
      {"#zan 080E07000800410200120105A1B2C3FFFED4E5F6", "payload length 8"},
      {"#zan 080E07000700410300120105A1B2C3FFFED4E5F6", "responder count"},
      {"#zan 080E2A0004000E0600A1B2C3FFFED4E5F6", "other than the neighbour table"},
      {"#zan 080E2A00040099AAAAA1B2C3FFFED4E5F6", "unknown command 0099"},
      {"#zan 080E2A0000A1B2C3FFFED4E5F6", "payload too short"},
  };
  for (const auto& [text, reason] : cases) {
    const auto decoded = decode_command(text);
    EXPECT_FALSE(decoded.ok) << text;
    EXPECT_THAT(decoded.error, HasSubstr(reason)) << text;
  }
}

TEST(extended_address, puts_fffe_after_the_first_three_bytes_in_upper_case) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a1b2c3d4e5f6", "A1B2C3FFFED4E5F6"}, {"A1B2C3D4E5F6", "A1B2C3FFFED4E5F6"}, {"a1b2c3d4", "A1B2C3FFFED4"}};
  for (const auto& [mac, address] : cases) {
    EXPECT_EQ(extended_address(mac), address) << mac;
  }
}

TEST(answer_bodies, carry_the_reporter_the_multicaster_and_the_neighbour_table) {
  // data joins reporter 0012, multicaster 0105 and LQI 97 as ten hex digits; the expected text
  // lists the keys alphabetically.
  EXPECT_EQ(libs::core::json::to_string(raw_msg_body("A1B2C3D4E5F6", 0x0012, 0x0105, 0x97, 1700000000, 250)),
            R"({"cmd":"0042","data":"0012010597","mac":"A1B2C3D4E5F6","ms":250,"ts":1700000000})");
  // Each neighbour's node id is written as four hex digits under addr, next to its lqi and e.
  EXPECT_EQ(
      libs::core::json::to_string(param_p_body("A1B2C3D4E5F6", {{0x00AB, 200, 3}, {0x0105, 7, 0}}, 1700000000, 5)),
      R"({"mac":"A1B2C3D4E5F6","ms":5,"plist":{"nbrs":[{"addr":"00AB","e":3,"lqi":200},)"
      R"({"addr":"0105","e":0,"lqi":7}]},"ts":1700000000})");
}

}  // namespace
}  // namespace kavo::svel::sim
