/*
 * Tests the ZAN messenger, first through its pure helpers for MAC extension and hex parsing, then
 * through a fixture that wires zan_messenger_impl to real ZeroMQ sockets in a temporary directory.
 * The messenger's PUSH output is connected to a PULL "gateway" that the test reads commands from,
 * and its message stream is subscribed to a PUB socket that the test publishes notifications on.
 * The fixture runs the events loop on the test thread until a condition holds. Probe frames tell
 * it when a socket has connected and when the published frames have all been handled. Numbered
 * marker lines sent through the debug receiver cut off what was logged since the last look.
 * Outgoing tests check command format, sequence numbering and refusal logging; incoming tests
 * check decoding, rejection messages, slot order and the network watch.
 */
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/format.hpp>
#include <zmq.hpp>

#include "temp_directory.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "core/zmq/socket.h"
#include "debug_receiver.h"
#include "utils.h"
#include "zan_messenger_impl.h"

namespace kavo::svel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
namespace core = libs::core;

// How long anything that should happen at once may take on a loaded machine.
// Waits end as soon as the awaited thing happens.
constexpr std::chrono::milliseconds patience = 10s;

// The path part of the location that core's caught-exception line carries, compared after its line
// number is replaced by N.
const std::string this_file = "/tests/zan_messenger_test.cpp";
// Its data decodes to reporter 0x0012, multicaster 0x0105 and lqi 0x97 = 151.
const std::string good_report = R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":"0012010597"})";

// A line the messenger logs with its location; line numbers are not pinned.
std::string in_impl(const std::string& _message) {
  // Matches the form logged() produces once the line number is replaced.
  return "/src/zan_messenger_impl.cpp:N " + _message;
}

std::string hex_byte(unsigned _value) {
  // Two upper-case hex digits: 7 gives "07", 255 gives "FF".
  return (boost::format("%02X") % _value).str();
}

// "#zan 080E" comes first, then the sequence number.
std::string sequence_of(const std::string& _command) {
  // The prefix "#zan 080E" is nine characters, so the sequence number sits at offsets 9 and 10,
  // e.g. "2A" in "#zan 080E2A..."; a shorter text comes back bracketed so a failure shows what
  // arrived.
  return _command.size() >= 11 ? _command.substr(9, 2) : "<" + _command + ">";
}

// --- helpers of the command text ---

TEST(extend_mac, puts_fffe_after_the_first_three_bytes_in_upper_case) {
  // The input is upper-cased and FFFE goes after the sixth hex character; a shorter input simply
  // gets FFFE appended, as in "a1b" giving "A1BFFFE".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a1b2c3d4e5f6", "A1B2C3FFFED4E5F6"},
      {"A1B2C3D4E5F6", "A1B2C3FFFED4E5F6"},
      {"a1B2c3D4e5F6", "A1B2C3FFFED4E5F6"},
      {"a1b2c3d4", "A1B2C3FFFED4"},
      {"a1b2c3", "A1B2C3FFFE"},
      {"a1b", "A1BFFFE"},
      {"", "FFFE"},
  };
  for (const auto& [mac, extended] : cases) {
    EXPECT_EQ(extend_mac(mac), extended) << mac;
  }
}

struct number_case {
  std::string text;
  // An int, so that a failed read can be told apart from every value a parse can yield.
  int value;  // -1: nothing read
};

// An unsigned short reads exactly four hex digits and ignores the rest ("00AB12" gives 0x00AB);
// fewer digits, a space, a sign, a 0x prefix or a non-hex digit give nothing. An unsigned char
// reads two ("ff00" gives 0xFF).
TEST(parse_number, reads_exactly_the_leading_digits_of_the_width) {
  for (const auto& c : {number_case{"00AB12", 0x00AB}, number_case{"ab05", 0xAB05}, number_case{"FFFF", 0xFFFF},
                        number_case{"0000", 0}, number_case{"0AB", -1}, number_case{"", -1}, number_case{"00G1", -1},
                        number_case{" 0AB", -1}, number_case{"-001", -1}, number_case{"0x1F", -1}}) {
    const auto parsed = parse_number<unsigned short>(c.text);
    EXPECT_EQ(parsed ? int(*parsed) : -1, c.value) << c.text;
  }
  for (const auto& c : {number_case{"97", 0x97}, number_case{"ff00", 0xFF}, number_case{"0A", 0x0A},
                        number_case{"A", -1}, number_case{"", -1}, number_case{"g0", -1}}) {
    const auto parsed = parse_number<unsigned char>(c.text);
    EXPECT_EQ(parsed ? int(*parsed) : -1, c.value) << c.text;
  }
}

// --- the messenger on a real loop, real sockets and a real message stream ---

// A directory for the test's ipc endpoints, removed with everything in it.

using item = std::tuple<int32_t, int32_t, int32_t>;

// A copy of one parameter notification, with its items as (node_id, lqi, e) tuples that gmock can
// compare.
struct nbrs_table {
  std::string mac;
  std::vector<item> items;
  core::timestamp time;
};

class zan_messenger_test : public ::testing::Test {
 protected:
  // Sends the logger's output to the debug receiver and records every report and table the
  // messenger hands out. The logged() call at the end discards startup lines, so each test sees
  // only its own.
  zan_messenger_test() {
    m_logger.connect(m_receiver.endpoint());
    m_messenger->do_on_receive_nbr_multicast_report(
        [this](zan_messenger::multicast_report& _report) { m_reports.push_back(_report); });
    m_messenger->do_on_receive_nbrs_parameter([this](const std::string& _mac,
                                                     const std::vector<zan_messenger::nbrs_parameter_item>& _items,
                                                     const core::timestamp& _time) {
      nbrs_table table{_mac, {}, _time};
      for (const auto& entry : _items) {
        table.items.emplace_back(entry.node_id, entry.lqi, entry.e);
      }
      m_tables.push_back(table);
    });
    wait_for_gateway();
    logged();
  }

  // Frames are queued only for a connected peer, and connecting is
  // asynchronous: offer probes straight to the socket until one goes through.
  void wait_for_gateway() {
    // A fixed ten-second limit, independent of patience.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // try_send fails while the PUSH socket has no connected peer, so the loop yields and retries.
    while (!m_output->try_send(core::zmq::message(boost::string_view("probe")))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the gateway socket never connected";
      std::this_thread::yield();
    }
    // Reading the probe back also empties the gateway queue, so the first command a test reads is
    // its own.
    ASSERT_EQ(next_command(), "probe");
  }

  ::zmq::socket_t bound(::zmq::socket_type _type, const std::string& _endpoint) {
    ::zmq::socket_t socket(m_context, _type);
    // Linger 0 lets closing the socket drop unsent frames instead of waiting for them.
    socket.set(::zmq::sockopt::linger, 0);
    socket.bind(_endpoint);
    return socket;
  }

  std::unique_ptr<zan_messenger_impl> make_messenger(core::zmq::socket& _output) {
    // Every messenger shares the fixture's stream and logger; only the output socket varies.
    return std::make_unique<zan_messenger_impl>(*m_stream, _output, *m_zan_logger);
  }

  // Runs the loop on this thread until the condition holds or patience runs out.
  bool run_until(const std::function<bool()>& _done) {
    // A condition that already holds returns at once, without running the loop.
    if (_done()) {
      return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Checks every millisecond and stops the loop on success or at the deadline; the timer lives
    // only until this function returns.
    const auto check = m_loop->create_periodic_timer(1ms, "run_until", [&](core::timer::time_point) {
      if (_done() || std::chrono::steady_clock::now() > deadline) {
        m_loop->stop();
      }
    });
    // An io_context that was stopped returns from run at once until it is restarted, so each call
    // needs this.
    m_loop->get_io_context().restart();
    m_loop->run_catch_exceptions(CORE_LOCATION);
    // The condition is checked again, so a timeout returns false.
    return _done();
  }

  // The result of send is discarded; a PUB socket with no subscriber drops frames silently.
  void publish(const std::string& _frame) { (void)m_publisher.send(::zmq::buffer(_frame), ::zmq::send_flags::none); }

  // A SUB socket joins late: probes go out until one gets through.
  void join() {
    // Kept as a member so the probe subscription stays active for the whole test.
    m_probe_subscription =
        m_stream->subscribe("probe", [this](boost::string_view _body) { m_last_probe = std::string(_body); });
    // The PUB socket drops frames until the subscriber is connected, so a probe goes out every 2
    // ms until one arrives.
    const auto prober =
        m_loop->create_periodic_timer(2ms, "probe", [this](core::timer::time_point) { publish("#probe {}"); });
    ASSERT_TRUE(run_until([this] { return !m_last_probe.empty(); })) << "the stream never received a probe";
  }

  // Publishes the frames, then runs the loop until all of them were handled:
  // a publisher's frames arrive in order, so a final probe marks the end.
  void deliver(const std::vector<std::string>& _frames) {
    for (const auto& frame : _frames) {
      publish(frame);
    }
    // Each fence carries a new number, e.g. {"fence":3}, so an earlier probe cannot end this wait.
    const std::string fence = "{\"fence\":" + std::to_string(++m_fences) + "}";
    publish("#probe " + fence);
    ASSERT_TRUE(run_until([&] { return m_last_probe == fence; })) << "the frames were not all handled";
  }

  // The lines logged since the last call, by component; line numbers read "N".
  std::map<std::string, std::vector<std::string>> logged() {
    // Captures the component and the text of "&svel_test:<component> <timestamp> <text>"; [\s\S]
    // also takes multi-line messages.
    static const std::regex line(R"(&svel_test:(\w+) \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} ([\s\S]*))");
    // A leading absolute path followed by ":<digits> ", rewritten to ":N " so tests do not pin
    // line numbers.
    static const std::regex located(R"(^(/[^ :]+):\d+ )");
    // A marker unique to this call marks the end of what was logged so far; wait_for collects
    // lines until it arrives.
    const std::string marker = "marker " + std::to_string(++m_markers);
    m_logger.debug("%1%") % marker;
    std::vector<std::string> seen;
    const bool found = m_receiver.wait_for(
        [&](const std::string& _line) {
          return _line.size() > marker.size() &&
                 _line.compare(_line.size() - marker.size(), marker.size(), marker) == 0;
        },
        seen, patience);
    EXPECT_TRUE(found) << "the marker line did not arrive";
    if (found) {
      // The last line seen is the marker itself, which no test wants.
      seen.pop_back();
    }
    std::map<std::string, std::vector<std::string>> lines;
    for (const auto& text : seen) {
      std::smatch match;
      if (std::regex_match(text, match, line)) {
        lines[match[1]].push_back(
            std::regex_replace(match[2].str(), located, "$1:N ", std::regex_constants::format_first_only));
      } else {
        // Lines in an unexpected form go under "?", so they still show up in failures.
        lines["?"].push_back(text);
      }
    }
    return lines;
  }

  // The messenger's lines since the last look; nothing else may have logged.
  std::vector<std::string> messenger_lines() {
    // Lines from any other component fail the test through the IsEmpty check.
    auto lines = logged();
    // operator[] yields an empty list when the messenger logged nothing; erasing the key leaves
    // only other components in the map.
    auto messenger = std::move(lines["zan"]);
    lines.erase("zan");
    EXPECT_THAT(lines, IsEmpty());
    return messenger;
  }

  std::string next_command() { return next_command(m_gateway); }

  static std::string next_command(::zmq::socket_t& _gateway) {
    ::zmq::pollitem_t pending{_gateway.handle(), 0, ZMQ_POLLIN, 0};
    ::zmq::message_t command;
    // Waits up to patience for a frame, then takes it without blocking; on failure it records the
    // failure and returns an empty string.
    if (::zmq::poll(&pending, 1, patience) == 0 || !_gateway.recv(command, ::zmq::recv_flags::dontwait)) {
      ADD_FAILURE() << "no command arrived";
      return std::string();
    }
    return command.to_string();
  }

  // Commands of the same kind that only move the sequence number on.
  void send_fillers(zan_messenger& _messenger, int _count) {
    for (int i = 0; i < _count; ++i) {
      ASSERT_TRUE(_messenger.send_nbrs_param_request("000000000000"));
      ASSERT_EQ(sequence_of(next_command()), hex_byte(i));
    }
    logged();
  }

  // Members are built in declaration order and destroyed in reverse, so the directory and context
  // precede the sockets, the loop precedes the stream and output, and the messenger is destroyed
  // before all of them.
  core::testing::temp_directory m_directory{"svel-zan"};
  core::testing::debug_receiver m_receiver;
  core::logger m_logger{"svel_test", "main"};
  core::component_logger::ptr m_zan_logger = m_logger.component("zan");
  core::core::ptr m_core = core::core::create(m_logger);
  core::events_loop::ptr m_loop = m_core->create_events_loop("test");
  ::zmq::context_t m_context;
  ::zmq::socket_t m_publisher = bound(::zmq::socket_type::pub, m_directory.endpoint("notifications"));
  ::zmq::socket_t m_gateway = bound(::zmq::socket_type::pull, m_directory.endpoint("zan"));
  // Connects to the endpoint m_publisher is bound on.
  core::message_stream::ptr m_stream = m_loop->create_zmq_message_stream(m_directory.endpoint("notifications"));
  // Connected to the PULL socket m_gateway, from which next_command reads.
  core::zmq::socket::ptr m_output =
      m_loop->get_zmq().connect(core::zmq::socket::type::push, m_directory.endpoint("zan"));
  std::unique_ptr<zan_messenger_impl> m_messenger = make_messenger(*m_output);
  core::message_stream::subscription::ptr m_probe_subscription;
  // Body of the last probe the stream delivered; join and deliver wait on it.
  std::string m_last_probe;
  // Counters that make each fence and each marker unique.
  int m_fences = 0;
  int m_markers = 0;
  std::vector<zan_messenger::multicast_report> m_reports;
  std::vector<nbrs_table> m_tables;
};

// --- commands out ---

struct command_case {
  const char* name;
  // How many filler commands go first, which sets the sequence number the checked command carries.
  int commands_before;
  std::function<bool(zan_messenger&)> send;
  std::string expected;
};

// Layout after "#zan 080E": sequence, four-digit byte length, code, then the payload and the
// extended MAC. For the first case that is "07", "0007", "0041", count "02", and ids "0012" and
// "0105" in ascending set order, which is 2 + 1 + 4 = 7 bytes.
TEST_F(zan_messenger_test, commands_carry_code_sequence_number_length_payload_and_destination) {
  const std::vector<command_case> cases = {
      {"multicast request", 7,
       [](zan_messenger& _m) {
         return _m.send_nbr_multicast_request({0x0105, 0x0012}, "a1b2c3d4e5f6");
       },
       "#zan 080E07000700410200120105A1B2C3FFFED4E5F6"},
      {"parameter request", 42, [](zan_messenger& _m) { return _m.send_nbrs_param_request("a1b2c3d4e5f6"); },
       "#zan 080E2A0004000E0500A1B2C3FFFED4E5F6"},
      {"first command", 0, [](zan_messenger& _m) { return _m.send_nbrs_param_request("A1B2C3D4E5F6"); },
       "#zan 080E000004000E0500A1B2C3FFFED4E5F6"},
      {"one responder, short mac", 3,
       [](zan_messenger& _m) { return _m.send_nbr_multicast_request({0xFFFF}, "a1b2c3d4"); },
       "#zan 080E030005004101FFFFA1B2C3FFFED4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each messenger counts from zero.
    const auto messenger = make_messenger(*m_output);
    send_fillers(*messenger, c.commands_before);
    EXPECT_TRUE(c.send(*messenger));
    EXPECT_EQ(next_command(), c.expected);
    // The messenger logs each accepted command with its full text.
    EXPECT_THAT(messenger_lines(), ElementsAre("To ZAN: " + c.expected));
  }
}

TEST_F(zan_messenger_test, sequence_number_wraps_after_ff) {
  std::vector<std::string> sequence;
  // 257 sends run the sequence from 00 to FF and wrap it back to 00.
  for (int i = 0; i < 257; ++i) {
    ASSERT_TRUE(m_messenger->send_nbrs_param_request("a1b2c3d4e5f6"));
    sequence.push_back(sequence_of(next_command()));
  }
  for (int i = 0; i < 257; ++i) {
    EXPECT_EQ(sequence[i], hex_byte(i % 256)) << "command " << i + 1;
  }
  EXPECT_EQ(sequence[255], "FF");
  EXPECT_EQ(sequence[256], "00");
}

TEST_F(zan_messenger_test, the_largest_responder_set_fills_the_count_byte) {
  std::set<uint16_t> responders;
  std::string ids;
  for (unsigned id = 0; id < 255; ++id) {
    // Multiplying by 257 repeats the byte, e.g. 3 gives 0x0303, so all 255 ids are distinct and
    // easy to spell in hex.
    responders.insert(static_cast<uint16_t>(id * 257));
    ids += hex_byte(id) + hex_byte(id);
  }
  ASSERT_TRUE(m_messenger->send_nbr_multicast_request(responders, "a1b2c3d4e5f6"));
  // Length 0201 (513 bytes), then code 0041 and the count FF.
  EXPECT_EQ(next_command(), "#zan 080E0002010041FF" + ids + "A1B2C3FFFED4E5F6");
}

TEST_F(zan_messenger_test, refused_responder_sets_send_nothing_and_use_no_sequence_number) {
  // 256 ids are one more than the count byte can hold.
  std::set<uint16_t> too_many;
  for (unsigned id = 0; id < 256; ++id) {
    too_many.insert(static_cast<uint16_t>(id));
  }
  std::set<uint16_t> all_ids;
  // Every possible 16-bit id, 65536 in all.
  for (unsigned id = 0; id <= 0xFFFF; ++id) {
    all_ids.insert(static_cast<uint16_t>(id));
  }
  const std::vector<std::pair<std::set<uint16_t>, std::string>> cases = {
      {{}, "Empty _ids_of_responders"},
      {too_many, "_ids_of_responders too big: 256"},
      {all_ids, "_ids_of_responders too big: 65536"},
  };
  for (const auto& [responders, line] : cases) {
    SCOPED_TRACE(line);
    const auto messenger = make_messenger(*m_output);
    EXPECT_FALSE(messenger->send_nbr_multicast_request(responders, "a1b2c3d4e5f6"));
    EXPECT_THAT(messenger_lines(), ElementsAre(in_impl(line)));
    // The next request still carries sequence 00, which shows that the refused request used no
    // number.
    ASSERT_TRUE(messenger->send_nbrs_param_request("a1b2c3d4e5f6"));
    EXPECT_EQ(next_command(), "#zan 080E000004000E0500A1B2C3FFFED4E5F6");
    // Discards the "To ZAN" line of the accepted request.
    logged();
  }
}

TEST_F(zan_messenger_test, refusals_are_logged_once_per_episode_and_use_sequence_numbers) {
  // A bound PUSH socket without a peer has nowhere to queue a frame.
  const auto endpoint = m_directory.endpoint("gateway");
  const auto output = m_loop->get_zmq().bind(core::zmq::socket::type::push, endpoint);
  const auto messenger = make_messenger(*output);
  // Counts every attempt, refused or accepted, because refusals by the socket still use sequence
  // numbers.
  int built = 0;

  EXPECT_FALSE(messenger->send_nbrs_param_request("a1b2c3d4e5f6"));
  ++built;
  // Only the first refusal of an episode is logged; the second attempt below adds nothing.
  EXPECT_THAT(messenger_lines(), ElementsAre("The binary output queue is full!"));
  EXPECT_FALSE(messenger->send_nbr_multicast_request({1, 2}, "a1b2c3d4e5f6"));
  ++built;
  EXPECT_THAT(messenger_lines(), IsEmpty());

  // A gateway comes; refusals until its connection is up stay quiet.
  ::zmq::socket_t gateway(m_context, ::zmq::socket_type::pull);
  gateway.set(::zmq::sockopt::linger, 0);
  gateway.connect(endpoint);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool accepted = false;
  // Retries until the connection is up; each refusal still uses a number.
  while (!accepted && std::chrono::steady_clock::now() < deadline) {
    accepted = messenger->send_nbrs_param_request("a1b2c3d4e5f6");
    ++built;
    if (!accepted) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(accepted) << "the gateway never connected";
  // The accepted command carries the last number used: with built = 5 it is "04".
  const std::string expected = "#zan 080E" + hex_byte((built - 1) % 256) + "0004000E0500A1B2C3FFFED4E5F6";
  EXPECT_EQ(next_command(gateway), expected);
  EXPECT_THAT(messenger_lines(), ElementsAre("To ZAN: " + expected));

  // The gateway goes: a new episode begins with the first refusal.
  gateway.close();
  int accepted_meanwhile = 0;
  bool refused = false;
  // The extra patience allows for sends still being queued for a while after the gateway closes.
  while (!refused && std::chrono::steady_clock::now() < deadline + patience) {
    refused = !messenger->send_nbrs_param_request("a1b2c3d4e5f6");
    accepted_meanwhile += refused ? 0 : 1;
    if (!refused) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(refused) << "sends were still accepted long after the gateway left";
  // A second refusal in the same episode logs nothing more.
  EXPECT_FALSE(messenger->send_nbrs_param_request("a1b2c3d4e5f6"));
  const auto lines = messenger_lines();
  // One "To ZAN" line per command accepted meanwhile, then a single refusal line.
  ASSERT_THAT(lines, SizeIs(accepted_meanwhile + 1));
  for (int i = 0; i < accepted_meanwhile; ++i) {
    EXPECT_THAT(lines[i], StartsWith("To ZAN: #zan 080E"));
  }
  EXPECT_EQ(lines.back(), "The binary output queue is full!");
}

TEST_F(zan_messenger_test, a_gateway_that_never_came_is_refused_once_its_queue_is_full) {
  // No socket is bound at this endpoint, so frames queue locally until the socket refuses more.
  const auto output = m_loop->get_zmq().connect(core::zmq::socket::type::push, m_directory.endpoint("nobody-listens"));
  const auto messenger = make_messenger(*output);
  // Every accepted command is logged; those lines are of no interest here.
  m_logger.set_writing_to_socket(false);
  int accepted = 0;
  // The cap ends the loop even if the queue never fills.
  while (accepted < 100000 && messenger->send_nbrs_param_request("a1b2c3d4e5f6")) {
    ++accepted;
  }
  m_logger.set_writing_to_socket(true);
  EXPECT_LT(accepted, 100000) << "a send with no peer must fail instead of queueing without bound";
  EXPECT_FALSE(messenger->send_nbr_multicast_request({1}, "a1b2c3d4e5f6"));
  // The refusal that ended the flood began this episode while writing was off, so this one logs
  // nothing.
  EXPECT_THAT(messenger_lines(), IsEmpty());
}

// --- notifications in ---

class zan_messenger_incoming_test : public zan_messenger_test {
 protected:
  // Joins before each test, so published frames reach the stream.
  void SetUp() override { join(); }
};

TEST_F(zan_messenger_incoming_test, a_multicast_report_is_decoded) {
  deliver({"#raw_msg " + good_report,
           R"(#raw_msg {"cmd":"0042","mac":"00aAbB0c0D0e","ts":0,"ms":999,"data":"FFFFabcdff"})"});
  ASSERT_THAT(m_reports, SizeIs(2));
  const auto& report = m_reports[0];
  EXPECT_EQ(report.ts, 1700000000u);
  EXPECT_EQ(report.ms, 250u);
  // The report's MAC is lower-cased.
  EXPECT_EQ(report.mac, "a1b2c3d4e5f6");
  EXPECT_EQ(report.reporter_id, 0x12u);
  EXPECT_EQ(report.multicaster_id, 0x105u);
  EXPECT_EQ(report.lqi, 151u);
  const auto& other = m_reports[1];
  EXPECT_EQ(other.ts, 0u);
  EXPECT_EQ(other.ms, 999u);
  EXPECT_EQ(other.mac, "00aabb0c0d0e");
  EXPECT_EQ(other.reporter_id, 0xFFFFu);
  EXPECT_EQ(other.multicaster_id, 0xABCDu);
  EXPECT_EQ(other.lqi, 0xFFu);
  EXPECT_THAT(messenger_lines(), IsEmpty());
}

struct dropped_case {
  const char* name;
  std::string frame;
  std::vector<std::string> lines;
};

TEST_F(zan_messenger_incoming_test, raw_msg_frames_that_give_no_report) {
  const auto raw = [](const std::string& _body) { return "#raw_msg " + _body; };
  // Other cmd codes and data that is not ten hex digits are dropped silently; a field missing or
  // of the wrong type is logged.
  const std::vector<dropped_case> cases = {
      {"another command",
       raw(R"({"cmd":"0043","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":"0012010597"})"),
       {}},
      {"another command, nothing else", raw(R"({"cmd":"0043"})"), {}},
      {"no lqi", raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":"00120105"})"), {}},
      {"short data", raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":"0012"})"), {}},
      {"empty data", raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":""})"), {}},
      {"data not hex", raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":"0012G10597"})"), {}},
      {"lqi not hex", raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":"001201059Z"})"), {}},
      {"no cmd",
       raw(R"({"mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":"0012010597"})"),
       {in_impl("raw_msg parse: could not find 'cmd' in object '.'")}},
      {"cmd a number",
       raw(R"({"cmd":42,"mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":"0012010597"})"),
       {in_impl("raw_msg parse: 'cmd' in '.' is not a string")}},
      {"negative ts",
       raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":-1,"ms":250,"data":"0012010597"})"),
       {in_impl("raw_msg parse: 'ts' in '.' is not an uint64")}},
      {"ms as text",
       raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":"250","data":"0012010597"})"),
       {in_impl("raw_msg parse: 'ms' in '.' is not an uint")}},
      {"no mac",
       raw(R"({"cmd":"0042","ts":1700000000,"ms":250,"data":"0012010597"})"),
       {in_impl("raw_msg parse: could not find 'mac' in object '.'")}},
      {"data a number",
       raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1700000000,"ms":250,"data":12010597})"),
       {in_impl("raw_msg parse: 'data' in '.' is not a string")}},
      {"two problems",
       raw(R"({"cmd":"0042","mac":"A1B2C3D4E5F6","ts":1.5,"ms":250})"),
       {in_impl("raw_msg parse: 'ts' in '.' is not an uint64"),
        in_impl("raw_msg parse: could not find 'data' in object '.'")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver({c.frame});
    EXPECT_THAT(m_reports, IsEmpty());
    EXPECT_EQ(messenger_lines(), c.lines);
    // Clearing keeps a failure in one case from also failing the next.
    m_reports.clear();
  }
  // A good frame after all the bad ones must still be decoded.
  deliver({raw(good_report)});
  EXPECT_THAT(m_reports, SizeIs(1)) << "bad frames broke the stream";
}

TEST_F(zan_messenger_incoming_test, text_that_is_not_json_escapes_the_handler_and_the_loop_goes_on) {
  // Broken JSON throws out of the handler; the loop logs two lines through core, and the next
  // frame is still handled.
  for (const std::string frame : {R"(#raw_msg {"cmd": })", "#param_p {oops}", "#raw_msg {"}) {
    SCOPED_TRACE(frame);
    const auto reports_before = m_reports.size();
    deliver({frame, "#raw_msg " + good_report});
    EXPECT_EQ(m_reports.size(), reports_before + 1);
    EXPECT_THAT(m_tables, IsEmpty());
    auto lines = logged();
    EXPECT_THAT(lines["zan"], IsEmpty());
    const auto& caught = lines["core"];
    ASSERT_THAT(caught, SizeIs(2));
    EXPECT_EQ(caught[0], this_file + ":N Caught exeption");
    EXPECT_THAT(caught[1], StartsWith(in_impl("parse error: ")));
    EXPECT_GT(caught[1].size(), in_impl("parse error: ").size()) << "the parser's reason is missing";
  }
}

// Puts a value for nbrs into a param_p notification with a fixed MAC and time.
std::string table_frame(const std::string& _nbrs) {
  return R"(#param_p {"mac":"A1B2C3D4E5F6","ts":1700000000,"ms":5,"plist":{"nbrs":)" + _nbrs + "}}";
}

const std::string three_nbrs =
    R"([{"addr":"0012","lqi":200,"e":3},{"addr":"ab05","lqi":7,"e":0},{"addr":"FFFF","lqi":0,"e":86400}])";

TEST_F(zan_messenger_incoming_test, a_neighbour_table_keeps_mac_and_order) {
  deliver(
      {table_frame(three_nbrs), R"(#param_p {"mac":"a1B2c3D4e5F6","ts":0,"ms":999,"plist":{"nbrs":[],"other":1}})"});
  ASSERT_THAT(m_tables, SizeIs(2));
  EXPECT_EQ(m_tables[0].mac, "A1B2C3D4E5F6");
  EXPECT_THAT(m_tables[0].items, ElementsAre(item{0x12, 200, 3}, item{0xAB05, 7, 0}, item{0xFFFF, 0, 86400}));
  // The time is ts * 1000 + ms: 1700000000 * 1000 + 5 gives 1700000000005 ms.
  EXPECT_EQ(m_tables[0].time.get_time_since_epoch(), std::chrono::milliseconds(1700000000005));
  // Unlike a report's MAC, a table's MAC keeps its case.
  EXPECT_EQ(m_tables[1].mac, "a1B2c3D4e5F6");
  EXPECT_THAT(m_tables[1].items, IsEmpty());
  EXPECT_EQ(m_tables[1].time.get_time_since_epoch(), std::chrono::milliseconds(999));
  EXPECT_THAT(m_reports, IsEmpty());
  EXPECT_THAT(messenger_lines(), IsEmpty());
}

TEST_F(zan_messenger_incoming_test, param_p_frames_that_give_no_table) {
  const std::vector<dropped_case> cases = {
      {"no nbrs", R"(#param_p {"mac":"A1B2C3D4E5F6","ts":1700000000,"ms":5,"plist":{}})", {}},
      {"nbrs an object", table_frame("{}"), {in_impl("'nbrs' in 'plist' is not an array")}},
      {"nbrs a string", table_frame(R"("0012")"), {in_impl("'nbrs' in 'plist' is not an array")}},
      {"an element without addr",
       table_frame(R"([{"addr":"0012","lqi":200,"e":3},{"lqi":7,"e":0},{"addr":"FFFF","lqi":0,"e":1}])"),
       {in_impl("param_p parse: could not find 'addr' in object 'plist.nbrs[1]'")}},
      {"lqi as text",
       table_frame(
           R"([{"addr":"0012","lqi":200,"e":3},{"addr":"ab05","lqi":"7","e":0},{"addr":"FFFF","lqi":0,"e":1}])"),
       {in_impl("param_p parse: 'lqi' in 'plist.nbrs[1]' is not an int")}},
      {"e missing",
       table_frame(R"([{"addr":"0012","lqi":200,"e":3},{"addr":"ab05","lqi":7,"e":0},{"addr":"FFFF","lqi":0}])"),
       {in_impl("param_p parse: could not find 'e' in object 'plist.nbrs[2]'")}},
      {"e a fraction",
       table_frame(R"([{"addr":"0012","lqi":200,"e":0.5}])"),
       {in_impl("param_p parse: 'e' in 'plist.nbrs[0]' is not an int")}},
      {"addr not hex",
       table_frame(R"([{"addr":"0012","lqi":1,"e":1},{"addr":"0013","lqi":1,"e":1},{"addr":"0014","lqi":1,"e":1},)"
                   R"({"addr":"00G2","lqi":1,"e":1}])"),
       {in_impl("param_p parse: Can not parse plist.nbrs[3].addr")}},
      {"addr too short",
       table_frame(R"([{"addr":"012","lqi":1,"e":1},{"addr":"0013","lqi":1,"e":1}])"),
       {in_impl("param_p parse: Can not parse plist.nbrs[0].addr")}},
      {"addr a number",
       table_frame(R"([{"addr":12,"lqi":1,"e":1}])"),
       {in_impl("param_p parse: 'addr' in 'plist.nbrs[0]' is not a string")}},
      {"an element not an object",
       table_frame(R"([{"addr":"0012","lqi":1,"e":1},5])"),
       {in_impl("param_p parse: could not find 'addr' in object 'plist.nbrs[1]'"),
        in_impl("param_p parse: could not find 'lqi' in object 'plist.nbrs[1]'"),
        in_impl("param_p parse: could not find 'e' in object 'plist.nbrs[1]'")}},
      {"plist not an object",
       R"(#param_p {"mac":"A1B2C3D4E5F6","ts":1700000000,"ms":5,"plist":[]})",
       {in_impl("param_p parse: 'plist' in '.' is not an object")}},
      {"no mac",
       R"(#param_p {"ts":1700000000,"ms":5,"plist":{"nbrs":[]}})",
       {in_impl("param_p parse: could not find 'mac' in object '.'")}},
      {"negative ts",
       R"(#param_p {"mac":"A1B2C3D4E5F6","ts":-5,"ms":5,"plist":{"nbrs":[]}})",
       {in_impl("param_p parse: 'ts' in '.' is not an uint64")}},
      {"ms as text",
       R"(#param_p {"mac":"A1B2C3D4E5F6","ts":1700000000,"ms":"5","plist":{"nbrs":[]}})",
       {in_impl("param_p parse: 'ms' in '.' is not an uint")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver({c.frame});
    EXPECT_THAT(m_tables, IsEmpty());
    EXPECT_EQ(messenger_lines(), c.lines);
    m_tables.clear();
  }
  deliver({table_frame(three_nbrs)});
  EXPECT_THAT(m_tables, SizeIs(1)) << "bad frames broke the stream";
}

TEST_F(zan_messenger_incoming_test, slots_are_called_in_connection_order) {
  std::vector<std::string> calls;
  std::vector<zan_messenger::connection> connections;
  for (const std::string name : {"first", "second", "third"}) {
    // These slots come after the fixture's own, which keep recording but do not touch calls.
    connections.push_back(m_messenger->do_on_receive_nbr_multicast_report(
        [&calls, name](zan_messenger::multicast_report&) { calls.push_back("report " + name); }));
    connections.push_back(m_messenger->do_on_receive_nbrs_parameter(
        [&calls, name](const std::string&, const std::vector<zan_messenger::nbrs_parameter_item>&,
                       const core::timestamp&) { calls.push_back("table " + name); }));
  }
  deliver({"#raw_msg " + good_report, table_frame(three_nbrs)});
  EXPECT_THAT(calls, ElementsAre("report first", "report second", "report third", "table first", "table second",
                                 "table third"));

  calls.clear();
  // The connections alternate report and table, so index 2 is the second report slot.
  connections[2].disconnect();  // the second report slot
  deliver({"#raw_msg " + good_report});
  EXPECT_THAT(calls, ElementsAre("report first", "report third"));
}

TEST_F(zan_messenger_incoming_test, a_messenger_gone_hears_nothing_more) {
  int heard = 0;
  auto other = make_messenger(*m_output);
  other->do_on_receive_nbr_multicast_report([&heard](zan_messenger::multicast_report&) { ++heard; });
  deliver({"#raw_msg " + good_report});
  EXPECT_EQ(heard, 1);

  // Destroying a messenger disconnects its slots, while the fixture's messenger goes on hearing.
  other.reset();
  deliver({"#raw_msg " + good_report, table_frame(three_nbrs)});
  EXPECT_EQ(heard, 1);
  EXPECT_THAT(m_reports, SizeIs(2));
  EXPECT_THAT(m_tables, SizeIs(1));
}

// The watch hears what the metrics count: each command the socket took or
// refused, and each notification of the two topics, whatever it holds.
TEST_F(zan_messenger_incoming_test, the_network_watch_hears_each_send_refusal_and_report) {
  struct recording_watch : network_watch {
    void command_sent() override { events.push_back("sent"); }
    void command_refused() override { events.push_back("refused"); }
    void report_received() override { events.push_back("report"); }
    std::vector<std::string> events;
  } watch;
  {
    // A bound PUSH socket without a peer has nowhere to queue a frame.
    const auto nobody = m_loop->get_zmq().bind(core::zmq::socket::type::push, m_directory.endpoint("nobody"));
    // The refusing messenger lives in its own scope, so it hears none of the notifications
    // delivered later.
    zan_messenger_impl refusing(*m_stream, *nobody, *m_zan_logger, metrics::none(), watch);
    EXPECT_FALSE(refusing.send_nbrs_param_request("a1b2c3d4e5f6"));
  }
  zan_messenger_impl messenger(*m_stream, *m_output, *m_zan_logger, metrics::none(), watch);
  EXPECT_TRUE(messenger.send_nbr_multicast_request({1, 2}, "a1b2c3d4e5f6"));
  // Removes the accepted command from the gateway queue.
  next_command();
  // Refused before the socket: the queue has nothing to do with it.
  EXPECT_FALSE(messenger.send_nbr_multicast_request({}, "a1b2c3d4e5f6"));
  deliver({"#raw_msg " + good_report, R"(#raw_msg {"cmd":"0043"})", table_frame(three_nbrs)});
  // The empty responder set adds no event; each of the three notifications counts as a report,
  // including the 0043 frame that gives none.
  EXPECT_THAT(watch.events, ElementsAre("refused", "sent", "report", "report", "report"));
}

}  // namespace
}  // namespace kavo::svel
