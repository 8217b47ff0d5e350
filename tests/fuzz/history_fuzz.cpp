// History blobs of any length, as a damaged or foreign database may hold them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "internal_storage/history.h"

namespace {

using kavo::svel::history;
using kavo::svel::fuzzing::check;

}  // namespace

// The first byte is the size to cut the history down to; the rest is the blob.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* _data, std::size_t _size) {
  if (_size == 0) {
    return 0;
  }
  const std::uint32_t keep = _data[0];
  std::vector<std::uint8_t> blob(_data + 1, _data + _size);
  history entries(blob);

  const std::size_t size = entries.size();
  check(size == blob.size() / history::entry_size, "whole entries counted");
  for (std::size_t index = 0; index <= size; ++index) {
    check(entries[index].has_value() == (index < size), "an entry at every index below the size, none after");
  }
  const auto average = entries.get_adjusted_average_lqi();
  check(!average || *average <= 0xFF, "an average on the LQI scale");

  const auto newest = size > 0 ? entries[size - 1] : boost::none;
  entries.cut_down_to_size(keep);
  check(entries.size() == std::min<std::size_t>(size, keep), "as many entries as kept");
  if (newest && keep > 0) {
    const auto last = entries[entries.size() - 1];
    check(last && last->ts == newest->ts && last->lqi == newest->lqi, "the newest entry kept");
  }

  // What is appended reads back as the newest entry, whatever the blob held.
  entries.push_back(history::measurement{200u, 0x00FFFFFFFFFFFFFFull});
  const auto pushed = entries.size() > 0 ? entries[entries.size() - 1] : boost::none;
  check(pushed && pushed->lqi == boost::optional<std::uint32_t>(200u) && pushed->ts == 0x00FFFFFFFFFFFFFFull,
        "the appended entry read back");
  entries.pop_front();
  return 0;
}
