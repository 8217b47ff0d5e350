/*
 * Checks radio_model, built from radio_parameters and a seed. expected_lqi is the plain formula of
 * distance, and the draw functions use the seeded generator. Positions are in millimetres, while
 * distances come back in metres.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "radio_model.h"

namespace kavo::svel::sim {
namespace {

TEST(radio_model, lqi_follows_the_log_distance_formula_and_is_clamped) {
  const radio_model radio(radio_parameters{}, 1);
  // 10 m: loss 40 + 25 * 1 = 65 dB, power -65 dBm, (−65 + 100) / 80 * 255 = 111.6.
  EXPECT_EQ(radio.expected_lqi(10), 112);
  // Closer than a metre counts as a metre: -40 dBm.
  EXPECT_EQ(radio.expected_lqi(0.2), radio.expected_lqi(1));
  // At 1 m, -40 dBm gives (-40 + 100) / 80 * 255 = 191.25, rounded to 191.
  EXPECT_EQ(radio.expected_lqi(1), 191);
  EXPECT_EQ(radio.expected_lqi(1e6), 0) << "clamped at 0";
  radio_parameters loud;
  loud.tx_power_dbm = 60;
  EXPECT_EQ(radio_model(loud, 1).expected_lqi(1), 255) << "clamped at 255";
  // 256 is above any clamped value, so the first comparison holds. The rest check that the LQI
  // never rises with distance.
  double previous = 256;
  for (double metres = 1; metres <= 25; metres += 1) {
    EXPECT_LE(radio.expected_lqi(metres), previous) << metres;
    previous = radio.expected_lqi(metres);
  }
}

TEST(radio_model, distances_are_in_metres_and_the_hearing_range_is_inclusive) {
  const radio_model radio(radio_parameters{}, 1);
  // 3000 and 4000 mm form a 3-4-5 triangle, so the distance is 5 m.
  EXPECT_DOUBLE_EQ(radio.distance_m({0, 0, 0}, {3000, 4000, 0}), 5);
  // 25000 mm is exactly the 25 m range and is heard; one millimetre more is not.
  EXPECT_TRUE(radio.hears({0, 0, 0}, {25000, 0, 0}));
  EXPECT_FALSE(radio.hears({0, 0, 0}, {25001, 0, 0}));
}

TEST(radio_model, noise_is_seeded_and_centred_on_the_formula) {
  radio_model first(radio_parameters{}, 42);
  radio_model second(radio_parameters{}, 42);
  radio_model other(radio_parameters{}, 43);
  double sum = 0;
  bool differs = false;
  constexpr int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    const auto lqi = first.draw_lqi(10);
    // Same seed, same sequence. The other seed must differ at least once in 4000 draws.
    ASSERT_EQ(lqi, second.draw_lqi(10)) << "draw " << i;
    differs = differs || lqi != other.draw_lqi(10);
    sum += lqi;
  }
  EXPECT_TRUE(differs);
  EXPECT_NEAR(sum / draws, first.expected_lqi(10), 1.0);

  radio_parameters quiet;
  quiet.noise_sigma_db = 0;
  radio_model exact(quiet, 1);
  // Without noise, a draw equals the rounded formula value.
  EXPECT_EQ(exact.draw_lqi(10), 112);
}

TEST(radio_model, the_loss_share_is_kept) {
  for (const double share : {0.0, 0.25, 1.0}) {
    radio_parameters parameters;
    parameters.loss_share = share;
    radio_model radio(parameters, 5);
    constexpr int answers = 10000;
    int lost = 0;
    for (int i = 0; i < answers; ++i) {
      lost += radio.draw_lost() ? 1 : 0;
    }
    // A tolerance of 300 in 10000 draws covers the 0.25 share; 0 and 1 must be exact.
    EXPECT_NEAR(lost, share * answers, 300) << share;
    if (share == 0 || share == 1) {
      EXPECT_EQ(lost, share * answers) << share;
    }
  }
}

TEST(radio_model, table_ages_stay_below_the_maximum) {
  radio_parameters parameters;
  parameters.table_age_max_s = 3;
  radio_model radio(parameters, 9);
  std::set<int> seen;
  for (int i = 0; i < 300; ++i) {
    seen.insert(radio.draw_table_age());
  }
  // Ages lie in [0, max): with a maximum of 3, 300 draws see 0, 1 and 2 and nothing else.
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2}));
}

}  // namespace
}  // namespace kavo::svel::sim
