// The gateway against the service's own messenger: commands it encodes are
// decoded here, and the answers sent back are what it decodes into reports.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/zmq/manager.h"
#include "loop_runner.h"
#include "radio_model.h"
#include "running_simulator.h"
#include "zan_messenger_impl.h"

namespace kavo::svel::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::line_of_sight;
using testing::running_simulator;
using testing::test_logger;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// A flattened multicast report. Equality over all four fields lets the matchers compare received
// reports with expected_report values, and the stream operator below prints a mismatch as "mac
// reporter<-multicaster lqi n".
struct report {
  std::string reporter_mac;
  unsigned reporter_id;
  unsigned multicaster_id;
  unsigned lqi;
  bool operator==(const report& _other) const {
    return std::tie(reporter_mac, reporter_id, multicaster_id, lqi) ==
           std::tie(_other.reporter_mac, _other.reporter_id, _other.multicaster_id, _other.lqi);
  }
};

std::ostream& operator<<(std::ostream& _out, const report& _report) {
  return _out << _report.reporter_mac << " " << _report.reporter_id << "<-" << _report.multicaster_id << " lqi "
              << _report.lqi;
}

// One row of a decoded neighbour table. The parameter test requires e to lie in [0,
// table_age_max_s).
struct table_entry {
  int node_id;
  int lqi;
  int e;
};

// Linear search of the scenario's anchors by uid. An unknown uid yields "?", which is then sent as
// if it were a MAC instead of failing here.
std::string mac_of(const scenario& _site, const std::string& _uid) {
  for (const auto& listed : _site.anchors) {
    if (listed.uid == _uid) {
      return listed.mac;
    }
  }
  return "?";
}

// The service's side: its messenger on a loop of the test's own.
class gateway_test : public ::testing::Test {
 protected:
  // m_site is declared before m_simulator, so it is built first and the simulator starts from it.
  // The stream subscribes to the simulator's publisher and the push socket feeds its gateway: the
  // messenger reads one and writes the other. Every callback runs on m_loop, which only the test
  // drives through run_until, so the containers below are touched from one thread.
  explicit gateway_test(scenario _site = line_of_sight()) : m_site(std::move(_site)), m_simulator(m_site) {
    m_core = libs::core::core::create(test_logger());
    m_loop = m_core->create_events_loop("service loop");
    m_stream = m_loop->create_zmq_message_stream(m_simulator.publisher_endpoint());
    m_output = m_loop->get_zmq().connect(libs::core::zmq::socket::type::push, m_simulator.gateway_endpoint());
    m_messenger = std::make_unique<zan_messenger_impl>(*m_stream, *m_output, test_logger());
    m_messenger->do_on_receive_nbr_multicast_report([this](zan_messenger::multicast_report& _report) {
      m_reports.push_back({_report.mac, _report.reporter_id, _report.multicaster_id, _report.lqi});
    });
    m_messenger->do_on_receive_nbrs_parameter([this](const std::string& _mac,
                                                     const std::vector<zan_messenger::nbrs_parameter_item>& _items,
                                                     const libs::core::timestamp&) {
      // A later answer from the same anchor replaces its table instead of appending to it, while
      // m_answers still counts each answer.
      auto& table = m_tables[_mac];
      table.clear();
      for (const auto& item : _items) {
        table.push_back({item.node_id, item.lqi, item.e});
      }
      // This count is what wait_for_subscription and drain watch for a new answer.
      ++m_answers[_mac];
    });
  }

  // Until the subscription has reached the publisher, answers are dropped:
  // ask until one comes back.
  void wait_for_subscription() {
    // run_until repeats the request to a3 while it waits, so a request dropped before the
    // subscription is in place is simply sent again.
    ASSERT_TRUE(libs::core::testing::run_until(
        *m_loop, [this] { return m_answers.count(upper("a3")) > 0; },
        [this] { m_messenger->send_nbrs_param_request(mac_of(m_site, "a3")); }));
    // Anything received while waiting is dropped, so each test sees only the reports its own
    // commands cause.
    m_reports.clear();
  }

  // Everything sent before on the messenger's connection has been answered
  // once the neighbour table of far, asked after it, is back: one connection
  // each way keeps the order, and far is asked nothing else.
  void drain() {
    // operator[] starts far's count at zero the first time.
    const auto before = m_answers[upper("far")];
    m_messenger->send_nbrs_param_request(mac_of(m_site, "far"));
    ASSERT_TRUE(libs::core::testing::run_until(*m_loop, [&] { return m_answers[upper("far")] > before; }));
  }

  // Answers are keyed by the MAC in upper case, so lookups convert the scenario's MAC. The cast to
  // unsigned char keeps std::toupper defined for every byte.
  std::string upper(const std::string& _uid) const {
    std::string mac = mac_of(m_site, _uid);
    for (char& c : mac) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return mac;
  }

  // The report a noise-free radio gives. The caller passes the distance in metres, which must
  // match the layout (a1 and a2 are 5000 apart, so 5). The LQI is truncated toward zero by the
  // cast.
  report expected_report(const std::string& _reporter, const std::string& _multicaster, double _metres) const {
    const radio_model radio(m_site.radio, 1);
    return {mac_of(m_site, _reporter), node_id(_reporter), node_id(_multicaster),
            static_cast<unsigned>(radio.expected_lqi(_metres))};
  }

  // Returns 0 for an unknown uid, which would put id 0 into a multicast.
  unsigned node_id(const std::string& _uid) const {
    for (const auto& listed : m_site.anchors) {
      if (listed.uid == _uid) {
        return listed.node_id;
      }
    }
    return 0;
  }

  // _extra_ids is a copy, so the responders' ids merge into it and duplicates collapse in the set.
  // ASSERT_TRUE inside this helper returns only from the helper, so the test goes on after a
  // failed send.
  void multicast(const std::string& _multicaster, const std::vector<std::string>& _responders,
                 std::set<uint16_t> _extra_ids = {}) {
    for (const auto& uid : _responders) {
      _extra_ids.insert(static_cast<uint16_t>(node_id(uid)));
    }
    ASSERT_TRUE(m_messenger->send_nbr_multicast_request(_extra_ids, mac_of(m_site, _multicaster)));
  }

  scenario m_site;
  running_simulator m_simulator;
  libs::core::core::ptr m_core;
  libs::core::events_loop::ptr m_loop;
  libs::core::message_stream::ptr m_stream;
  libs::core::zmq::socket::ptr m_output;
  // Members are destroyed in reverse order, so the messenger goes before the sockets, the loop and
  // the core it uses.
  std::unique_ptr<zan_messenger_impl> m_messenger;
  std::vector<report> m_reports;
  std::map<std::string, std::vector<table_entry>> m_tables;
  std::map<std::string, int> m_answers;
};

TEST_F(gateway_test, a_multicast_is_reported_by_every_awake_responder_in_range) {
  wait_for_subscription();
  // far is out of range, bat asleep on battery, mute silent, late not in the context, 0x0999 nobody.
  multicast("a1", {"a2", "a3", "far", "bat", "mute", "late", "q1"}, {0x0999});
  // a1 is at the origin: a2 at 5 m, a3 at 10 m and q1 4 m above are heard, while far at 100 m is
  // past the 25 m range. q1 belongs to the other project yet still reports.
  drain();
  EXPECT_THAT(m_reports, UnorderedElementsAre(expected_report("a2", "a1", 5), expected_report("a3", "a1", 10),
                                              expected_report("q1", "a1", 4)));

  m_reports.clear();
  multicast("mute", {"a1", "a2"});
  multicast("bat", {"a1", "a2"});
  drain();
  EXPECT_THAT(m_reports, IsEmpty()) << "silent and sleeping anchors do not transmit";

  // stop joins the simulator's thread, after which its counters can be read from this one.
  const auto& seen = m_simulator.stop();
  // All three multicast commands count, including those from mute and bat that produced no report.
  // None was refused, though they named absent or unknown ids.
  EXPECT_EQ(seen.multicasts, 3u);
  EXPECT_EQ(seen.raw_msg_sent, 3u);
  EXPECT_EQ(seen.refused_commands, 0u);
}

TEST_F(gateway_test, a_parameter_request_is_answered_with_the_neighbours_the_anchor_hears) {
  wait_for_subscription();
  m_messenger->send_nbrs_param_request(mac_of(m_site, "a1"));
  m_messenger->send_nbrs_param_request(mac_of(m_site, "mute"));
  drain();
  ASSERT_EQ(m_tables.count(upper("a1")), 1u);
  // Keyed by node id, so the order of the table's rows does not matter.
  std::map<int, int> lqi_by_node;
  for (const auto& entry : m_tables[upper("a1")]) {
    lqi_by_node[entry.node_id] = entry.lqi;
    EXPECT_GE(entry.e, 0);
    EXPECT_LT(entry.e, m_site.radio.table_age_max_s);
  }
  // The battery anchor is heard even while asleep; the silent one, the far one and the absent one are not.
  const radio_model radio(m_site.radio, 1);
  EXPECT_EQ(lqi_by_node, (std::map<int, int>{{0x0012, static_cast<int>(radio.expected_lqi(5))},
                                             {0x0013, static_cast<int>(radio.expected_lqi(10))},
                                             {0x0015, static_cast<int>(radio.expected_lqi(3))},
                                             {0x0021, static_cast<int>(radio.expected_lqi(4))}}));
  // drain still returns here because far answers after the request to mute.
  EXPECT_EQ(m_tables.count(upper("mute")), 0u) << "a silent anchor never answers";
}

TEST_F(gateway_test, commands_it_cannot_read_or_deliver_are_refused_and_the_next_is_answered) {
  wait_for_subscription();
  // A second push connection, bypassing the messenger, to send text the messenger would never
  // encode.
  auto raw = m_loop->get_zmq().connect(libs::core::zmq::socket::type::push, m_simulator.gateway_endpoint());
  raw->send(libs::core::zmq::message("#zan 080E07"));
  raw->send(libs::core::zmq::message("hello"));
  // Another connection keeps no order with the messenger's: wait for these two first.
  ASSERT_TRUE(m_simulator.wait_for([](const counters& _seen) { return _seen.refused_commands == 2; }));
  // This command is refused too, which makes the final count three.
  m_messenger->send_nbrs_param_request("0000000000ff");  // no such anchor
  multicast("a1", {"a2"});
  drain();
  EXPECT_THAT(m_reports, ElementsAre(expected_report("a2", "a1", 5)));
  const auto& seen = m_simulator.stop();
  EXPECT_EQ(seen.refused_commands, 3u);
}

scenario in_service_mode() {
  auto site = line_of_sight();
  // A service_mode event for p1 at time 0 lasting 600 seconds, so the whole test runs inside it.
  site.events.push_back({0, event::kind::service_mode, "p1", {}, false, 600});
  return site;
}

class gateway_in_service_mode_test : public gateway_test {
 protected:
  gateway_in_service_mode_test() : gateway_test(in_service_mode()) {}
};

TEST_F(gateway_in_service_mode_test, battery_anchors_multicast_and_answer) {
  wait_for_subscription();
  // bat is 3 m from a1. mute, though named, is silent and adds no report.
  multicast("a1", {"bat"});
  multicast("bat", {"a1", "mute"});
  drain();
  EXPECT_THAT(m_reports, UnorderedElementsAre(expected_report("bat", "a1", 3), expected_report("a1", "bat", 3)));
}

scenario lossy() {
  auto site = line_of_sight();
  // Every answer is dropped, while commands are still counted.
  site.radio.loss_share = 1;
  return site;
}

TEST(gateway_loss, every_answer_lost_at_share_one) {
  running_simulator simulator(lossy());
  const auto core = libs::core::core::create(test_logger());
  auto loop = core->create_events_loop("service loop");
  // No messenger is used: encoded commands are pushed directly. No subscription is needed, since
  // no answer is expected.
  auto output = loop->get_zmq().connect(libs::core::zmq::socket::type::push, simulator.gateway_endpoint());
  output->send(libs::core::zmq::message("#zan 080E07000700410200120013A1A1A1FFFE000011"));  // a1 to a2 and a3
  output->send(libs::core::zmq::message("#zan 080E2A0004000E0500A1A1A1FFFE000011"));
  // Both commands must be handled before stop, or the counters could be read too early.
  ASSERT_TRUE(simulator.wait_for([](const counters& _seen) { return _seen.commands == 2; }));
  const auto& seen = simulator.stop();
  EXPECT_EQ(seen.commands, 2u);
  EXPECT_EQ(seen.answers_lost, 3u) << "two reports and a neighbour table";
  EXPECT_EQ(seen.answers_sent(), 0u);
}

}  // namespace
}  // namespace kavo::svel::sim
