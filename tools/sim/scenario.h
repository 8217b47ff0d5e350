#pragma once

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavo::svel::sim {

// Coordinates are integers in the context's units (millimetres: the service
// compares them with its maximum distance times 1000).
struct position {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
};

struct project {
  std::string uid;
  std::string name;
};

// A floor or room of a project; a generated site stands its anchors at the
// floor's height.
struct sublocation {
  std::string uid;
  std::string name;
  std::string project_uid;
  std::int64_t floor_z = 0;
};

struct anchor {
  std::string uid;
  std::string name;
  std::string mac;  // as the context gives it; commands address it by its EUI-64 form
  std::uint16_t node_id = 0;
  std::string sublocation_uid;
  std::string project_uid;  // the sublocation's
  position where;
  bool battery = false;
  bool silent = false;  // never answers and is never heard: a dead radio
  bool present = true;  // in the context from the start; false until an "add" event
};

// See radio_model.h for how these are used.
struct radio_parameters {
  double tx_power_dbm = 0;
  double reference_loss_db = 40;  // path loss at one metre
  double path_loss_exponent = 2.5;
  double noise_sigma_db = 2;
  double hearing_range_m = 25;
  double lqi_floor_dbm = -100;   // received power mapped to LQI 0
  double lqi_ceiling_dbm = -20;  // received power mapped to LQI 255
  double loss_share = 0;         // share of answers lost on the way back
  int table_age_max_s = 5;       // "e" of a neighbour table entry: 0 .. this - 1
  double units_per_metre = 1000;
};

struct event {
  enum class kind { move, add, remove, battery, service_mode };

  double at = 0;  // seconds after the start
  kind what = kind::move;
  std::string target;  // an anchor uid; a project uid for service_mode
  position where;      // move
  bool battery = false;
  double seconds = 0;  // service_mode: how long it stays on
};

struct scenario {
  std::uint32_t seed = 1;
  std::string company_uid = "company";
  double context_unavailable_seconds = 0;  // the context API answers 503 meanwhile
  radio_parameters radio;
  std::vector<project> projects;
  std::vector<sublocation> sublocations;
  std::vector<anchor> anchors;
  std::vector<event> events;
  std::size_t generated_anchors = 0;  // 0: the anchors as listed
};

class scenario_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks a scenario document; errors name the field ("anchors[3].mac: ...").
scenario read_scenario(std::istream& _input);
scenario read_scenario_file(const std::string& _path);

// Replaces the listed anchors by _count generated ones, spread evenly over
// the sublocations, laid out by the seeded site generator with the
// scenario's seed. Events that name an anchor the site no longer has are
// dropped; their descriptions are returned.
std::vector<std::string> generate_anchors(scenario& _scenario, std::size_t _count);

const char* to_string(event::kind _kind);

}  // namespace kavo::svel::sim
