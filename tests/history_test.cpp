/*
 * Tests the history view, which reads and edits a byte vector in place as a sequence of nine-byte
 * entries. Each entry holds one LQI byte, one presence flag and a big-endian 56-bit time. The
 * tests cover the exact byte layout and the truncation of values too wide for their fields. They
 * also cover blobs with a partial tail, adding entries and trimming old ones, and the adjusted
 * average over answered and unanswered entries, checked against fixed expected values.
 */
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/optional/optional_io.hpp>

#include "internal_storage/history.h"

namespace kavo::svel {
namespace {

using bytes = std::vector<std::uint8_t>;
using entry = history::measurement;

// Builds a blob through the view itself; the timestamps rise from 1000, one per entry.
bytes make(std::initializer_list<boost::optional<std::uint32_t>> _lqis) {
  bytes data;
  history view(data);
  std::uint64_t ts = 1000;
  for (const auto& lqi : _lqis) {
    view.push_back(entry{lqi, ts++});
  }
  return data;
}

TEST(history, empty_history_has_nothing_to_give) {
  bytes data;
  history view(data);
  EXPECT_EQ(view.size(), 0u);
  // Reading past the end gives none rather than throwing.
  EXPECT_FALSE(view[0]);
  // Removing or trimming an empty history leaves the bytes untouched.
  view.pop_front();
  view.cut_down_to_size(5);
  EXPECT_TRUE(data.empty());
  EXPECT_FALSE(view.get_adjusted_average_lqi());
}

TEST(history, entries_are_nine_bytes_with_a_big_endian_56_bit_time) {
  bytes data;
  history view(data);
  view.push_back(entry{100u, 300});
  // The LQI byte 0x64 is 100, the flag 0x01 marks it present, and the last seven bytes hold 300 as
  // 0x012C.
  EXPECT_THAT(data, ::testing::ElementsAre(0x64, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x2C));
  view.push_back(entry{boost::none, 0x0102030405060708ull});
  EXPECT_THAT(bytes(data.begin() + 9, data.end()),
              ::testing::ElementsAre(0x00, 0x00, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08));
  view.push_back(entry{300u, (1ull << 56) + 5});
  ASSERT_EQ(view.size(), 3u);

  EXPECT_EQ(view[0]->lqi, boost::optional<std::uint32_t>(100u));
  EXPECT_EQ(view[0]->ts, 300u);
  EXPECT_FALSE(view[1]->lqi);
  // Only the low 56 bits are kept, so the leading 0x01 byte of the time is lost.
  EXPECT_EQ(view[1]->ts, 0x02030405060708ull);
  EXPECT_EQ(view[2]->lqi, boost::optional<std::uint32_t>(44u));  // 300 modulo 256
  EXPECT_EQ(view[2]->ts, 5u);
  EXPECT_FALSE(view[3]);
}

TEST(history, any_non_zero_flag_means_present_and_a_partial_tail_is_ignored) {
  // The flag byte 0x80 still counts as present. The three bytes after the first nine make no whole
  // entry, so the size is 1.
  bytes data{7, 0x80, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3};
  history view(data);
  EXPECT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0]->lqi, boost::optional<std::uint32_t>(7u));
  EXPECT_EQ(view[0]->ts, 9u);
  EXPECT_FALSE(view[1]);
}

// Found by fuzzing: with a partial entry at the end of a damaged blob, the
// appended entry read back garbled, and trimming kept bytes out of step.
TEST(history, a_partial_tail_is_dropped_before_appending_or_trimming) {
  bytes appended_to{7, 0x80, 0, 0, 0, 0, 0, 0, 9, 1, 2, 3};
  history appending(appended_to);
  appending.push_back(entry{200u, 0x00FFFFFFFFFFFFFFull});
  // The three-byte tail is gone, so the blob holds exactly the old entry and the new one.
  EXPECT_EQ(appended_to.size(), 2 * history::entry_size);
  ASSERT_EQ(appending.size(), 2u);
  EXPECT_EQ(appending[0]->ts, 9u);
  EXPECT_EQ(appending[1]->lqi, boost::optional<std::uint32_t>(200u));
  EXPECT_EQ(appending[1]->ts, 0x00FFFFFFFFFFFFFFull);

  // 31 bytes: three whole entries and a four-byte tail. The one kept is the third, with LQI 0xff
  // and time bytes ff ff ff ff 00 00 00.
  bytes trimmed{0xff, 0x01, 0x00, 0xa1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x06, 0x01, 0xff, 0x01, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
  history trimming(trimmed);
  trimming.cut_down_to_size(1);
  EXPECT_EQ(trimmed.size(), history::entry_size);
  ASSERT_EQ(trimming.size(), 1u);
  EXPECT_EQ(trimming[0]->lqi, boost::optional<std::uint32_t>(255u));
  EXPECT_EQ(trimming[0]->ts, 0xFFFFFFFF000000ull);
}

TEST(history, trimming_keeps_the_newest_entries_in_place) {
  struct trim_case {
    std::size_t entries;
    std::uint32_t keep;
    std::size_t left;
  };
  // Keeping more than are present keeps them all, and keeping 0 empties the blob.
  for (const auto& c : {trim_case{5, 3, 3}, trim_case{3, 3, 3}, trim_case{5, 0, 0}, trim_case{2, 7, 2}}) {
    bytes data;
    history view(data);
    for (std::size_t i = 0; i < c.entries; ++i) {
      view.push_back(entry{static_cast<std::uint32_t>(i), i});
    }
    view.cut_down_to_size(c.keep);
    ASSERT_EQ(view.size(), c.left);
    EXPECT_EQ(data.size(), c.left * 9);
    for (std::size_t i = 0; i < c.left; ++i) {
      // Timestamps equal insertion indices. For five entries with three kept, the survivors read
      // 2, 3 and 4 from index 0.
      EXPECT_EQ(view[i]->ts, c.entries - c.left + i);
    }
  }

  bytes two = make({1u, 2u});
  history view(two);
  // The oldest entry, with LQI 1, goes, and the other moves to index 0.
  view.pop_front();
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0]->lqi, boost::optional<std::uint32_t>(2u));
}

struct average_case {
  std::vector<boost::optional<std::uint32_t>> lqis;
  boost::optional<std::uint32_t> expected;
};

class adjusted_average_test : public ::testing::TestWithParam<average_case> {};

// Unanswered entries lower the result wherever they sit: {100, none} and {none, 100} both give 50.
// With no answered entry, there is no average.
TEST_P(adjusted_average_test, power_mean_weighted_by_the_answered_share) {
  bytes data;
  history view(data);
  std::uint64_t ts = 0;
  for (const auto& lqi : GetParam().lqis) {
    view.push_back(entry{lqi, ts++});
  }
  EXPECT_EQ(view.get_adjusted_average_lqi(), GetParam().expected);
}

const boost::optional<std::uint32_t> none = boost::none;

INSTANTIATE_TEST_SUITE_P(
    histories, adjusted_average_test,
    ::testing::Values(average_case{{100u}, 100u}, average_case{{255u}, 254u}, average_case{{0u}, 0u},
                      average_case{{100u, none}, 50u}, average_case{{none, 100u}, 50u},
                      average_case{{100u, 100u, 100u, none}, 95u}, average_case{{100u, none, none}, 12u},
                      average_case{{100u, none, none, none, none, none, none, none, none, none}, 1u},
                      average_case{{80u, 112u}, 101u}, average_case{{50u, 60u, 70u}, 61u},
                      average_case{{none, none}, none}, average_case{{}, none}));

}  // namespace
}  // namespace kavo::svel
