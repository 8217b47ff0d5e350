// Configuration documents through the configuration reader and the
// collection settings, as read once at start.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  std::istringstream document{std::string(kavo::svel::fuzzing::view(_data, _size))};
  kavo::svel::fuzzing::guarded([&] { const kavo::svel::config read(document); });
  return 0;
}
