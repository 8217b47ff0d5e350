// svel-sim: the context API, the notification publisher and the anchor
// network of a location system, for running svel without the rest of it.
#include <syslog.h>

#include <iostream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/logger.h"
#include "simulator.h"

#ifndef SVEL_SIM_DEFAULT_SCENARIO
#define SVEL_SIM_DEFAULT_SCENARIO "tools/sim/scenarios/default.json"
#endif

int main(int argc, char** argv) {
  using namespace kavo;
  // The arguments exclude the program name.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = svel::sim::parse_options(arguments, SVEL_SIM_DEFAULT_SCENARIO);
  if (!parsed.ok) {
    std::cerr << "svel-sim: " << parsed.error << "\n(svel-sim --help lists the options)\n";
    // Option and scenario errors exit with 2; a failed run inside the logger exits with 1.
    return 2;
  }
  const auto& options = parsed.value;
  if (options.help) {
    std::cout << svel::sim::help_text(SVEL_SIM_DEFAULT_SCENARIO);
    return 0;
  }

  std::vector<std::string> dropped_events;
  svel::sim::scenario scenario;
  try {
    // dropped_events collects the events that load_scenario could not match to an anchor; they are
    // logged as warnings once the logger exists.
    scenario = svel::sim::load_scenario(options, dropped_events);
  } catch (const std::exception& error) {
    std::cerr << "svel-sim: scenario: " << error.what() << "\n";
    return 2;
  }

  libs::core::logger logger("svel-sim", "main");
  // Lines go to stderr as well as the system log; debug lines only when asked.
  logger.set_debug(true);
  // setlogmask filters only what reaches the system log, so --verbose decides whether LOG_DEBUG
  // lines get there once set_debug has let them through the logger.
  setlogmask(options.verbose ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_INFO));

  int status = 0;
  // When execute reports that the body did not complete, the status becomes 1.
  const bool completed = logger.execute([&] {
    std::size_t present = 0, battery = 0, silent = 0;
    for (const auto& listed : scenario.anchors) {
      present += listed.present ? 1 : 0;
      battery += listed.battery ? 1 : 0;
      silent += listed.silent ? 1 : 0;
    }
    logger.info(
        "scenario %1%: %2% projects, %3% sublocations, %4% anchors (%5% in the context, %6% on battery, "
        "%7% silent), %8% events, seed %9%") %
        options.scenario_file % scenario.projects.size() % scenario.sublocations.size() % scenario.anchors.size() %
        present % battery % silent % scenario.events.size() % scenario.seed;
    for (const auto& dropped : dropped_events) {
      logger.warning("event skipped, the generated site has no such anchor: %1%") % dropped;
    }
    const auto core = libs::core::core::create(logger);
    auto loop = core->create_events_loop("sim loop");
    auto signals = loop->stop_on_signals();
    auto simulator = std::make_unique<svel::sim::simulator>(*loop, scenario, options, logger);
    logger.info("ready: context API port %1%") % simulator->context_port();
    libs::core::timer::ptr stop_timer;
    // A duration of 0 creates no timer, so the loop runs until a signal stops it; 2.5 s becomes a
    // 2500 ms timer.
    if (options.duration_seconds > 0) {
      stop_timer = loop->get_timers().create_timer(
          std::chrono::milliseconds(static_cast<std::int64_t>(options.duration_seconds * 1000)), "duration",
          [&loop](libs::core::timer::time_point) { loop->stop(); });
    }
    {
      // The work object exists only for as long as run_catch_exceptions runs.
      const auto work = loop->create_work();
      loop->run_catch_exceptions(CORE_LOCATION);
    }
    // The summary is logged after the loop stops and before the simulator that holds the counters
    // is destroyed.
    logger.info("%1%") % svel::sim::summary_line(simulator->get_counters());
    // Teardown goes from the stop timer and the simulator, which were made on the loop, to the
    // signals and then the loop itself.
    stop_timer.reset();
    simulator.reset();
    signals.reset();
    loop.reset();
  });
  if (!completed) {
    status = 1;
  }
  return status;
}
