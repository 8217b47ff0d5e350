// Whole HTTP exchanges: the input's bytes go to the REST server over a real
// loopback connection, which the client then half-closes; the server's
// answer is read until it closes too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_support.h"

namespace {

using namespace kavo::svel;
namespace asio = boost::asio;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  static fuzzing::rest_api api(false);
  auto& io_context = fuzzing::get_runtime().loop->get_io_context();
  const fuzzing::rolled_back undone;

  asio::ip::tcp::socket client(io_context);
  std::string answer;
  bool closed = false;
  // Connected on the loop: the fuzzer's watchdog signal breaks blocking calls.
  client.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), api.server.get_port()),
                       [&](boost::system::error_code _error) {
                         fuzzing::check(!_error, "a connection to the server");
                         asio::async_write(client, asio::buffer(_data, _size),
                                           [&](boost::system::error_code, std::size_t) {
                                             boost::system::error_code ignored;
                                             client.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                                           });
                         asio::async_read(client, asio::dynamic_buffer(answer),
                                          [&](boost::system::error_code, std::size_t) { closed = true; });
                       });
  // The listener always waits for the next connection, so the loop never runs
  // out of work; a server that never closes is a hang the fuzzer reports.
  io_context.restart();
  while (!closed) {
    io_context.run_one();
  }
  fuzzing::check(answer.empty() || answer.compare(0, 7, "HTTP/1.") == 0, "nothing but HTTP answers");
  return 0;
}
