// The REST API over the REST benchmarks' site, for bench/rest. Authorisation
// on, throttling off. Usage: rest_bench_server <new database file> [port]
#include <cstdlib>
#include <iostream>

#include <SQLiteCpp/Database.h>

#include "api_server/cpu_throttling_impl.h"
#include "api_server/kept_answers_impl.h"
#include "api_server/service.h"
#include "internal_storage/internal_storage_impl.h"
#include "rest_process.h"
#include "rest_site.h"

int main(int _argc, char** _argv) {
  using namespace kavo::svel;
  if (_argc < 2) {
    std::cerr << "usage: rest_bench_server <new database file> [port]\n";
    return 2;
  }
  // Without a second argument the port is 0; process.run prints the port the server actually
  // listens on.
  const auto port = static_cast<unsigned short>(_argc > 2 ? std::atoi(_argv[2]) : 0);
  bench::rest_process process("rest_bench_server");
  SQLite::Database database(_argv[1], internal_storage_impl::connection_flags);
  internal_storage_impl storage(database, process.log);
  // Writes the site into the new database file and returns the number of pairs it stored.
  const int pairs = bench::fill_rest_site(database, storage);
  std::cout << "site: 1 project, " << bench::rest_site_anchors << " anchors, " << pairs << " pairs, "
            << bench::rest_site_history_entries << " history entries each" << std::endl;

  // The same values as rest_rig's settings in bench/rest_service.cpp, so both measure one
  // configuration.
  const settings global_settings(1, 1, 10, 60, 30, 3600, 200, 100);
  api_server_impl server(*process.loop, storage, process.log, port);
  cpu_throttling_impl throttling(process.loop->get_timers(), false, 80, 50, "/proc/stat");
  kept_answers_impl kept(storage, process.log);
  service api(storage, throttling, server, kept, process.log, global_settings, true);
  // Blocks until SIGINT or SIGTERM; the objects above are then destroyed in reverse order.
  process.run(server);
  return 0;
}
