#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/events_loop.h"
#include "core/logger.h"
#include "simulator.h"
#include "temp_directory.h"

namespace kavo::svel::sim::testing {

// One logger for the whole test program: the system log has one identity per process.
const libs::core::logger& test_logger();

// A small site in one line of sight, for exact answers:
//   p1: a1 (0 m), a2 (5 m east), a3 (10 m east), far (100 m east), bat (3 m north, battery),
//       mute (3 m east, 3 m north, silent), late (6 m north, not in the context until added)
//   p2: q1 (4 m above a1)
// The radio has no noise and loses nothing; the hearing range is 25 m.
scenario line_of_sight();

// The simulator on a loop and a thread of its own, as the other services
// would be: the test talks to it only through its sockets and its port.
class running_simulator {
 public:
  explicit running_simulator(const scenario& _scenario);
  ~running_simulator();

  const std::string& publisher_endpoint() const { return m_options.publisher_endpoint; }
  const std::string& gateway_endpoint() const { return m_options.gateway_endpoint; }
  std::string context_address() const;

  // True once the counters, read on the simulator's loop, satisfy the
  // condition; false when patience runs out first.
  bool wait_for(const std::function<bool(const counters&)>& _condition);
  // Stops the simulator's loop; its counters can be read from then on.
  const counters& stop();

 private:
  libs::core::testing::temp_directory m_directory;
  options m_options;
  libs::core::core::ptr m_core;
  libs::core::events_loop::ptr m_loop;
  std::unique_ptr<simulator> m_simulator;
  libs::core::events_loop::work::ptr m_work;
  std::thread m_thread;
};

}  // namespace kavo::svel::sim::testing
