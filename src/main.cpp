#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "application.h"
#include "config.h"
#include "core/core.h"
#include "core/get_config_file_name.h"
#include "core/logger.h"
#include "core/pid_file.h"
#include "generated/version.h"
#include "service_manager_impl.h"
#include "start_up_report.h"

namespace {

using kavo::svel::start_up_report;

void run(int argc, char** argv, kavo::libs::core::logger& logger, start_up_report& report) {
  using namespace kavo;
  const std::string config_file_name = libs::core::get_config_file_name(argc, argv);
  logger.info("svel %1%-%2%, configuration file %3%") % kavo::constants::git_version %
      kavo::constants::git_subversion % config_file_name;
  const svel::config configuration =
      report.file("configuration file", config_file_name, start_up_report::file_use::read, [&] {
        std::ifstream config_stream(config_file_name, std::ios::in);
        return svel::config(config_stream);
      });

  report.setting("system.debug_endpoint", configuration.system.debug_endpoint,
                 [&] { logger.connect(configuration.system.debug_endpoint); });
  logger.set_debug(configuration.debug.logger_debug);

  const auto core = libs::core::core::create(logger);
  auto events_loop = core->create_events_loop("main loop");

  report.file("pid file", configuration.system.pidfile, start_up_report::file_use::write, [&] {
    libs::core::detail::check_pid(configuration.system.pidfile);
    libs::core::detail::write_pid(configuration.system.pidfile);
  });

  auto signals = events_loop->stop_on_signals();
  svel::service_manager_impl service_manager;
  service_manager.status("starting");
  auto application =
      std::make_unique<svel::application>(*core, *events_loop, configuration, logger, service_manager, report);

  {
    // Only a stop signal ends the service, whatever work its components have pending.
    const auto work = events_loop->create_work();
    events_loop->run_catch_exceptions(CORE_LOCATION);
  }
  service_manager.stopping();
  logger.info("exit").location(CORE_LOCATION);

  application.reset();
  signals.reset();
  events_loop.reset();
}

// A start that fails ends with status 0 like any other; whoever started svel
// by hand sees why on standard error, unless that already goes to the journal
// or debug mode copies every line there.
void tell_about_the_failed_start(const kavo::libs::core::logger& logger, const start_up_report& report,
                                 const std::string& error) {
  if (report.failure()) {
    logger.error("%1%") % *report.failure();
  }
  if (logger.is_debug() || kavo::svel::standard_error_is_the_journal()) {
    return;
  }
  std::fprintf(stderr, "svel: %s\n", error.c_str());
  if (report.failure()) {
    std::fprintf(stderr, "svel: %s\n", report.failure()->c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  kavo::libs::core::logger logger(std::string(kavo::constants::project_name), "main");
  start_up_report report;
  // Whatever fails is logged, the objects made so far are destroyed in
  // reverse order, and we exit with 0.
  try {
    run(argc, argv, logger, report);
  } catch (...) {
    logger.log_exception();
    tell_about_the_failed_start(logger, report, kavo::libs::core::exception_to_string());
  }
  return 0;
}
