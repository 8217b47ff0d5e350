// Frames of the anchor network ("#raw_msg {...}", "#param_p {...}") through
// the messenger, as the notifications publisher delivers them.
#include <cstddef>
#include <cstdint>

#include "core/zmq/socket.h"
#include "fuzz_support.h"
#include "zan_messenger_impl.h"

namespace {

using namespace kavo::svel;

// A function-local static in the fuzz entry point, so the push socket is bound once per process.
// The messenger and both counters also persist from one input to the next.
struct target {
  fuzzing::notifications stream;
  kavo::libs::core::zmq::socket::ptr gateway = fuzzing::get_runtime().loop->get_zmq().bind(
      kavo::libs::core::zmq::socket::type::push, "inproc://svel-fuzz-gateway");
  zan_messenger_impl messenger{stream, *gateway, fuzzing::get_runtime().logger};
  std::size_t reports = 0;
  std::size_t neighbours = 0;

  target() {
    // Registered in the constructor, before any frame is published, so every report a frame yields
    // goes through these checks.
    messenger.do_on_receive_nbr_multicast_report([this](zan_messenger::multicast_report& _report) {
      // Two bytes of node id each, one byte of LQI.
      fuzzing::check(_report.reporter_id <= 0xFFFF && _report.multicaster_id <= 0xFFFF && _report.lqi <= 0xFF,
                     "a report within its field widths");
      ++reports;
    });
    messenger.do_on_receive_nbrs_parameter([this](const std::string&,
                                                  const std::vector<zan_messenger::nbrs_parameter_item>& _items,
                                                  const kavo::libs::core::timestamp&) {
      for (const auto& item : _items) {
        fuzzing::check(item.node_id >= 0 && item.node_id <= 0xFFFF, "a node id of two bytes");
      }
      // Counts the parameter items across all inputs. Nothing reads this count.
      neighbours += _items.size();
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  static target fuzzed;
  fuzzed.stream.publish_frame(fuzzing::view(_data, _size));
  return 0;
}
