// The context API and the notifications against their real readers: the
// context library (start-up loads and change notifications) and the
// service's network settings, over HTTP and ZeroMQ on this machine.
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/optional/optional_io.hpp>

#include "context_utils/context_synchronizer.h"
#include "loop_runner.h"
#include "network_settings_impl.h"
#include "running_simulator.h"

namespace kavo::svel::sim {
namespace {

using namespace std::chrono_literals;
using testing::line_of_sight;
using testing::running_simulator;
using testing::test_logger;
namespace context_utils = libs::context_utils;

// The service's side: the context library and the network settings on a loop of the test's own.
class context_reader {
 public:
  explicit context_reader(running_simulator& _simulator) {
    m_core = libs::core::core::create(test_logger());
    m_loop = m_core->create_events_loop("service loop");
    m_client = m_loop->create_http_client(_simulator.context_address(), 5s);
    m_stream = m_loop->create_zmq_message_stream(_simulator.publisher_endpoint());
    // Start-up loads retry a refused list after a short wait instead of the service's seconds.
    m_synchronizer = context_utils::context_synchronizer::create(*m_client, *m_loop, test_logger(),
                                                                 [this](std::chrono::milliseconds) {
                                                                   ++m_retries;
                                                                   std::this_thread::sleep_for(20ms);
                                                                 });
    m_subscription = m_stream->subscribe(
        "notify", [this](boost::string_view _text) { m_synchronizer->handle_notify(std::string(_text)); });
  }

  void load() {
    m_sublocations = m_synchronizer->make_sublocations(3h);
    m_anchors = m_synchronizer->make_zan_anchors(3h);
    m_network_settings =
        std::make_unique<network_settings_impl>(*m_stream, *m_client, m_loop->get_timers(), test_logger());
  }

  const context_utils::objects::zan_anchor& anchor(const std::string& _uid) const {
    return m_anchors->get_objects().get(_uid);
  }
  bool has_anchor(const std::string& _uid) const { return m_anchors->get_objects().is_exists(_uid); }

  libs::core::core::ptr m_core;
  libs::core::events_loop::ptr m_loop;
  libs::core::http::client::ptr m_client;
  libs::core::message_stream::ptr m_stream;
  int m_retries = 0;
  context_utils::context_synchronizer::ptr m_synchronizer;
  libs::core::message_stream::subscription::ptr m_subscription;
  context_utils::context_synchronizer::sublocations_ptr m_sublocations;
  context_utils::context_synchronizer::zan_anchors_ptr m_anchors;
  std::unique_ptr<network_settings_impl> m_network_settings;
};

TEST(context_api, the_lists_load_into_the_context_library) {
  running_simulator simulator(line_of_sight());
  context_reader reader(simulator);
  reader.load();

  EXPECT_EQ(*reader.m_sublocations->get_objects().get("p2-s1").get_project_uid(), "p2");
  EXPECT_EQ(*reader.m_sublocations->get_objects().get("p1-s1").get_name(), "Floor 1");
  const auto& a2 = reader.anchor("a2");
  EXPECT_EQ(a2.get_project_uid(), "p1");
  EXPECT_EQ(a2.get_sublocation_uid(), "p1-s1");
  ASSERT_TRUE(a2.get_node());
  EXPECT_EQ(a2.get_node()->get_mac_address(), "a1a1a1000012");
  EXPECT_EQ(a2.get_node()->get_node_id(), 0x0012u);
  ASSERT_TRUE(a2.get_position());
  EXPECT_EQ(a2.get_position()->get_x(), 5000);
  EXPECT_EQ(reader.anchor("bat").get_device_config()->get_battery(), true);
  EXPECT_EQ(reader.anchor("a1").get_device_config()->get_battery(), false);
  EXPECT_TRUE(reader.has_anchor("mute")) << "a silent anchor is still in the context";
  EXPECT_FALSE(reader.has_anchor("late")) << "not added yet";
  EXPECT_FALSE(reader.m_network_settings->is_in_service_mode("p1"));
  EXPECT_EQ(reader.m_retries, 0);
}

TEST(context_api, answers_503_for_the_first_moments) {
  auto site = line_of_sight();
  site.context_unavailable_seconds = 0.5;
  // The window opens with the simulator: no load can end before it closes.
  const auto start = std::chrono::steady_clock::now();
  running_simulator simulator(site);
  context_reader reader(simulator);
  reader.load();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_GE(reader.m_retries, 1);
  EXPECT_TRUE(reader.has_anchor("a1"));
  const auto& seen = simulator.stop();
  EXPECT_GE(seen.context_unavailable, 1u);
  EXPECT_EQ(seen.context_requests - seen.context_unavailable, 3u) << "sublocations, anchors, network settings";
}

TEST(context_api, scenario_events_reach_the_readers_and_the_lists) {
  auto site = line_of_sight();
  constexpr double at = 1.2;  // well after the reader has loaded and subscribed, even on a loaded machine
  site.events = {{at, event::kind::move, "a2", {7000, 0, 0}, false, 0},
                 {at, event::kind::add, "late", {}, false, 0},
                 {at, event::kind::remove, "far", {}, false, 0},
                 {at, event::kind::battery, "a1", {}, true, 0},
                 {at, event::kind::service_mode, "p2", {}, false, 0.4}};
  running_simulator simulator(site);
  context_reader reader(simulator);
  reader.load();

  ASSERT_TRUE(libs::core::testing::run_until(*reader.m_loop, [&] {
    return reader.anchor("a2").get_position()->get_x() == 7000 && reader.has_anchor("late") &&
           !reader.has_anchor("far") && reader.anchor("a1").get_device_config()->get_battery() == true &&
           reader.m_network_settings->is_in_service_mode("p2");
  }));
  EXPECT_FALSE(reader.m_network_settings->is_in_service_mode("p1"));
  // Switched off again by a notification, well before the minute the context speaks of.
  ASSERT_TRUE(libs::core::testing::run_until(*reader.m_loop,
                                             [&] { return !reader.m_network_settings->is_in_service_mode("p2"); }));

  // A reader that starts now sees the same from the lists.
  context_reader late_reader(simulator);
  late_reader.load();
  EXPECT_EQ(late_reader.anchor("a2").get_position()->get_x(), 7000);
  EXPECT_TRUE(late_reader.has_anchor("late"));
  EXPECT_FALSE(late_reader.has_anchor("far"));
  EXPECT_EQ(late_reader.anchor("a1").get_device_config()->get_battery(), true);

  const auto& seen = simulator.stop();
  EXPECT_EQ(seen.notifications_sent, 6u) << "four anchor changes, service mode on and off";
}

}  // namespace
}  // namespace kavo::svel::sim
