#pragma once

#include <cstdint>
#include <random>

#include "scenario.h"

namespace kavo::svel::sim {

// Link quality between two anchors, a log-distance path-loss model:
//
//   loss(d)  = reference_loss_db + 10 * path_loss_exponent * log10(max(d, 1 m) / 1 m) + N(0, noise_sigma_db)
//   power    = tx_power_dbm - loss(d)
//   LQI      = clamp(round(255 * (power - lqi_floor_dbm) / (lqi_ceiling_dbm - lqi_floor_dbm)), 0, 255)
//
// Anchors farther apart than hearing_range_m never hear each other. Every
// draw (noise, loss, table age) comes from one generator seeded by the
// scenario, so a run is repeated exactly by the same commands in the same order.
class radio_model {
 public:
  radio_model(const radio_parameters& _parameters, std::uint32_t _seed);

  double distance_m(const position& _a, const position& _b) const;
  bool hears(const position& _a, const position& _b) const;
  // Without noise: the middle of the LQIs the pair reports.
  double expected_lqi(double _distance_m) const;
  std::uint8_t draw_lqi(double _distance_m);
  // True for the configured share of answers.
  bool draw_lost();
  // Seconds since a neighbour table entry was last heard.
  int draw_table_age();

  const radio_parameters& parameters() const { return m_parameters; }

 private:
  double lqi_of_loss(double _loss_db) const;
  double mean_loss_db(double _distance_m) const;

  radio_parameters m_parameters;
  std::mt19937 m_random;
};

}  // namespace kavo::svel::sim
