/*
 * Maps anchor positions to hearing decisions and link-quality values, and draws noise, lost
 * answers and table ages from the one generator seeded at construction. The const methods give
 * noise-free values. Only the draw methods advance the generator, so the results depend on the
 * order of the draws.
 */
#include "radio_model.h"

#include <algorithm>
#include <cmath>

namespace kavo::svel::sim {

radio_model::radio_model(const radio_parameters& _parameters, std::uint32_t _seed)
    : m_parameters(_parameters), m_random(_seed) {}

double radio_model::distance_m(const position& _a, const position& _b) const {
  const auto dx = static_cast<long double>(_a.x - _b.x);
  const auto dy = static_cast<long double>(_a.y - _b.y);
  const auto dz = static_cast<long double>(_a.z - _b.z);
  return static_cast<double>(std::sqrt(dx * dx + dy * dy + dz * dz)) / m_parameters.units_per_metre;
}

bool radio_model::hears(const position& _a, const position& _b) const {
  return distance_m(_a, _b) <= m_parameters.hearing_range_m;
}

// Distances below one metre count as one, so the log term never goes negative. With the defaults,
// 10 m gives 40 + 25 = 65 dB.
double radio_model::mean_loss_db(double _distance_m) const {
  return m_parameters.reference_loss_db + 10 * m_parameters.path_loss_exponent * std::log10(std::max(_distance_m, 1.0));
}

// With the defaults, a 65 dB loss leaves -65 dBm, a share of 35/80 and an LQI of round(111.6) =
// 112. The clamp keeps the later cast to one byte in range.
double radio_model::lqi_of_loss(double _loss_db) const {
  const double power = m_parameters.tx_power_dbm - _loss_db;
  const double share =
      (power - m_parameters.lqi_floor_dbm) / (m_parameters.lqi_ceiling_dbm - m_parameters.lqi_floor_dbm);
  return std::clamp(std::round(255 * share), 0.0, 255.0);
}

double radio_model::expected_lqi(double _distance_m) const {
  return lqi_of_loss(mean_loss_db(_distance_m));
}

// A sigma of 0 takes no draw from the generator.
std::uint8_t radio_model::draw_lqi(double _distance_m) {
  double noise = 0;
  if (m_parameters.noise_sigma_db > 0) {
    noise = std::normal_distribution<double>(0, m_parameters.noise_sigma_db)(m_random);
  }
  return static_cast<std::uint8_t>(lqi_of_loss(mean_loss_db(_distance_m) + noise));
}

bool radio_model::draw_lost() {
  // Drawn also at share 0, so that the loss setting does not change the other draws.
  return std::uniform_real_distribution<double>(0, 1)(m_random) < m_parameters.loss_share;
}

int radio_model::draw_table_age() {
  return std::uniform_int_distribution<int>(0, m_parameters.table_age_max_s - 1)(m_random);
}

}  // namespace kavo::svel::sim
