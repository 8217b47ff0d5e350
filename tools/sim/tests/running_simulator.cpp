/*
 * Builds the tests' shared site and runs a simulator on an events loop and thread of its own, with
 * its endpoints inside a temporary directory. Tests read the simulator's counters only through
 * wait_for or stop. wait_for posts the read to that loop and blocks on a promise; stop stops the
 * loop and joins the thread first. The destructor calls stop, then destroys the simulator and then
 * its loop.
 */
#include "running_simulator.h"

#include <future>

#include "loop_runner.h"

namespace kavo::svel::sim::testing {

const libs::core::logger& test_logger() {
  // Function-local static: created once, on first use, by whichever thread calls first.
  static const libs::core::logger logger("svel-sim-tests", "main");
  return logger;
}

scenario line_of_sight() {
  scenario site;
  site.seed = 7;
  site.radio.noise_sigma_db = 0;
  site.radio.loss_share = 0;
  site.projects = {{"p1", "Project 1"}, {"p2", "Project 2"}};
  site.sublocations = {{"p1-s1", "Floor 1", "p1", 0}, {"p2-s1", "Floor 1", "p2", 0}};
  const auto make = [](std::string _uid, std::uint16_t _node_id, std::string _sublocation, std::string _project,
                       position _where) {
    anchor made;
    made.uid = _uid;
    made.name = "Anchor " + _uid;
    // The MAC is a fixed prefix followed by the node id in hex, so each node id gives a distinct
    // MAC.
    made.mac = "a1a1a100" + hex(_node_id, 2);
    made.node_id = _node_id;
    made.sublocation_uid = std::move(_sublocation);
    made.project_uid = std::move(_project);
    made.where = _where;
    return made;
  };
  site.anchors = {
      make("a1", 0x0011, "p1-s1", "p1", {0, 0, 0}),      make("a2", 0x0012, "p1-s1", "p1", {5000, 0, 0}),
      make("a3", 0x0013, "p1-s1", "p1", {10000, 0, 0}),  make("far", 0x0014, "p1-s1", "p1", {100000, 0, 0}),
      make("bat", 0x0015, "p1-s1", "p1", {0, 3000, 0}),  make("mute", 0x0016, "p1-s1", "p1", {3000, 3000, 0}),
      make("late", 0x0017, "p1-s1", "p1", {0, 6000, 0}), make("q1", 0x0021, "p2-s1", "p2", {0, 0, 4000})};
  // These indexes follow the list above (bat, mute, late), so reordering the list would mark the
  // wrong anchors.
  site.anchors[4].battery = true;
  site.anchors[5].silent = true;
  site.anchors[6].present = false;
  return site;
}

running_simulator::running_simulator(const scenario& _scenario) : m_directory("svel-sim-test") {
  // The port is set to 0 here; context_address reads the port back from the simulator instead.
  m_options.context_port = 0;
  m_options.publisher_endpoint = m_directory.endpoint("notifications");
  m_options.gateway_endpoint = m_directory.endpoint("binary-output");
  m_core = libs::core::core::create(test_logger());
  m_loop = m_core->create_events_loop("sim loop");
  m_simulator = std::make_unique<simulator>(*m_loop, _scenario, m_options, test_logger());
  // The work object is taken before the thread runs the loop and released only in stop, after the
  // join.
  m_work = m_loop->create_work();
  m_thread = std::thread([this] { m_loop->run_catch_exceptions(CORE_LOCATION); });
}

running_simulator::~running_simulator() {
  stop();
  m_simulator.reset();
  m_loop.reset();
}

std::string running_simulator::context_address() const {
  return "http://127.0.0.1:" + std::to_string(m_simulator->context_port());
}

bool running_simulator::wait_for(const std::function<bool(const counters&)>& _condition) {
  const auto deadline = std::chrono::steady_clock::now() + libs::core::testing::patience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::promise<counters> read;
    // The task captures the promise by reference. get blocks until the task has set it, so the
    // promise is still alive while it is used.
    m_loop->post([&] { read.set_value(m_simulator->get_counters()); });
    if (_condition(read.get_future().get())) {
      return true;
    }
    // Polls every 2 ms until the patience deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

const counters& running_simulator::stop() {
  // Only the first call stops and joins. Later calls, including the destructor's, just return the
  // counters, which the simulator owns until it is reset.
  if (m_thread.joinable()) {
    m_loop->stop();
    m_thread.join();
    m_work.reset();
  }
  return m_simulator->get_counters();
}

}  // namespace kavo::svel::sim::testing
