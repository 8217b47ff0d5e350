// The HTTP server alone, for bench/rest: answers every request with one JSON
// body held in memory (the bytes of an answer of the service), on the same
// loop and server as the service. Usage: rest_bare_server <body file> [port]
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <SQLiteCpp/Database.h>

#include "internal_storage/internal_storage_impl.h"
#include "rest_process.h"

int main(int _argc, char** _argv) {
  using namespace kavo::svel;
  if (_argc < 2) {
    std::cerr << "usage: rest_bare_server <body file> [port]\n";
    return 2;
  }
  std::ifstream file(_argv[1], std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  const std::string body = content.str();
  const auto port = static_cast<unsigned short>(_argc > 2 ? std::atoi(_argv[2]) : 0);

  bench::rest_process process("rest_bare_server");
  // The server keeps a storage for the service; nothing reads this one.
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  internal_storage_impl storage(database, process.log);
  api_server_impl server(*process.loop, storage, process.log, port);
  server.do_on_request([&body](const http_request& _request) {
    return make_response(_request, boost::beast::http::status::ok, "application/json", body);
  });
  process.run(server);
  return 0;
}
