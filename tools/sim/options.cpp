/*
 * Turns command-line arguments into an options value and builds the help text. Options that take a
 * value are a table from name to a reader lambda, which checks the text and writes it into the
 * result; flags are a second table of pointers to booleans. The first problem stops parsing and
 * leaves a message in parsed.error with ok still false; otherwise ok is set at the end. The help
 * text takes its defaults from default-constructed options, radio_parameters and the site grid.
 */
#include "options.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include <boost/format.hpp>

#include "radio_model.h"
#include "site_plan.h"

namespace kavo::svel::sim {

namespace {

template <typename T>
bool read_integer(const std::string& _text, T _low, T _high, T& _out) {
  // Only plain decimal digits pass, so a sign, spaces or hex are refused before stoull, which
  // would accept a leading "-" or whitespace. The 12-digit cap keeps stoull far from overflow.
  if (_text.empty() || _text.find_first_not_of("0123456789") != std::string::npos || _text.size() > 12) {
    return false;
  }
  const auto value = std::stoull(_text);
  // The bounds are compared as unsigned long long, which holds only for non-negative limits; every
  // caller here passes 0 or 1 as the low bound.
  if (value < static_cast<unsigned long long>(_low) || value > static_cast<unsigned long long>(_high)) {
    return false;
  }
  _out = static_cast<T>(value);
  return true;
}

bool read_number(const std::string& _text, double _low, double _high, double& _out) {
  try {
    std::size_t used = 0;
    // Exponent forms such as "1e3" are accepted, "nan" and "inf" are rejected by isfinite, and
    // used must cover the whole text, so "0.5s" fails. Text with no number, or a number outside
    // the double range, throws, and that is returned as false.
    const double value = std::stod(_text, &used);
    if (used != _text.size() || !std::isfinite(value) || value < _low || value > _high) {
      return false;
    }
    _out = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

parsed_options parse_options(const std::vector<std::string>& _arguments, const std::string& _default_scenario) {
  parsed_options parsed;
  auto& value = parsed.value;
  // The default scenario is set first so that --scenario overrides it.
  value.scenario_file = _default_scenario;

  using reader = std::function<bool(const std::string&)>;
  const std::map<std::string, reader> with_value = {
      {"--scenario", [&](const std::string& _text) { return !(value.scenario_file = _text).empty(); }},
      {"--context-address", [&](const std::string& _text) { return !(value.context_address = _text).empty(); }},
      {"--context-port",
       [&](const std::string& _text) { return read_integer<unsigned short>(_text, 0, 65535, value.context_port); }},
      {"--publisher", [&](const std::string& _text) { return !(value.publisher_endpoint = _text).empty(); }},
      {"--gateway", [&](const std::string& _text) { return !(value.gateway_endpoint = _text).empty(); }},
      {"--anchors",
       [&](const std::string& _text) {
         std::size_t count = 0;
         // On a refused value count stays 0, and that 0 is what gets written before the false
         // return stops parsing.
         const bool ok = read_integer<std::size_t>(_text, 1, 65535, count);
         value.anchors = count;
         return ok;
       }},
      {"--seed",
       [&](const std::string& _text) {
         std::uint32_t seed = 0;
         const bool ok = read_integer<std::uint32_t>(_text, 0, std::numeric_limits<std::uint32_t>::max(), seed);
         value.seed = seed;
         return ok;
       }},
      {"--loss",
       [&](const std::string& _text) {
         double share = 0;
         const bool ok = read_number(_text, 0, 1, share);
         value.loss_share = share;
         return ok;
       }},
      {"--unavailable",
       [&](const std::string& _text) {
         double seconds = 0;
         const bool ok = read_number(_text, 0, 86400, seconds);
         value.unavailable_seconds = seconds;
         return ok;
       }},
      {"--duration",
       [&](const std::string& _text) { return read_number(_text, 0, 30 * 86400, value.duration_seconds); }},
  };
  const std::map<std::string, bool*> flags = {{"--verbose", &value.verbose}, {"--help", &value.help}};

  for (std::size_t i = 0; i < _arguments.size(); ++i) {
    std::string name = _arguments[i];
    boost::optional<std::string> text;
    const auto equals = name.find('=');
    // Only an argument starting with "--" is split at its first "=". For example, "--loss=0.2"
    // gives name "--loss" and text "0.2", and "--scenario=a=b" keeps the text "a=b". "-h=x" is not
    // split and is reported as unknown.
    if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      text = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "-h") {
      name = "--help";
    }
    // A flag given with "=value" falls through to the value table, is not found there and is
    // reported as unknown, so "--verbose=1" is refused.
    if (const auto flag = flags.find(name); flag != flags.end() && !text) {
      *flag->second = true;
      continue;
    }
    const auto option = with_value.find(name);
    if (option == with_value.end()) {
      parsed.error = "unknown option '" + _arguments[i] + "'";
      return parsed;
    }
    if (!text) {
      // Without "=", the next argument is taken as the value whatever it looks like, and skipped
      // as an option. For example, "--seed --verbose" fails on the value "--verbose".
      if (i + 1 >= _arguments.size()) {
        parsed.error = "option " + name + " needs a value";
        return parsed;
      }
      text = _arguments[++i];
    }
    if (!option->second(*text)) {
      parsed.error = "option " + name + ": bad value '" + *text + "'";
      return parsed;
    }
  }
  // ok is set only once every argument has been read, so an empty argument list succeeds with the
  // defaults.
  parsed.ok = true;
  return parsed;
}

std::string help_text(const std::string& _default_scenario) {
  const options defaults;
  const radio_parameters radio;
  // The placeholders are filled in the order of the % chain. %16% and %17% take the grid spacing
  // and jitter divided by 1000, so a spacing of 2500 is shown as 2.5 m.
  return (boost::format(
              R"(Usage: svel-sim [options]

Plays the other services of the location system for svel: the context API,
the system-notifications publisher, and the gateway with the anchors behind
it, all driven by a scenario file. Runs until SIGINT or SIGTERM (or
--duration), then prints a summary line and exits with 0.

Options:
  --scenario FILE         scenario file (JSON) (default: %1%)
  --context-address ADDR  address the context API listens on (default: %2%)
  --context-port N        port of the context API; 0 takes a free one and logs it (default: %3%)
  --publisher ENDPOINT    ZeroMQ endpoint the notifications are published on (PUB, bound);
                          svel's system.system_notifications_endpoint (default: %4%)
  --gateway ENDPOINT      ZeroMQ endpoint the "#zan " commands are taken from (PULL, bound);
                          svel's system.binary_output_endpoint (default: %5%)
  --anchors N             replace the scenario's anchors by N generated ones (1-65535), laid out
                          by the seeded site generator over the scenario's sublocations: a grid
                          of %16% m, each anchor up to %17% m off its point, each project out of
                          the others' hearing range
                          (default: the scenario's generated_anchors, else its own list)
  --seed N                seed of the radio noise, the losses and a generated site
                          (default: the scenario's seed)
  --loss SHARE            share of answers lost, 0-1 (default: the scenario's radio.loss_share)
  --unavailable SECONDS   the context API answers 503 to everything for this long after the
                          start (default: the scenario's context_unavailable_seconds)
  --duration SECONDS      stop by itself after this long; 0 runs until a signal (default: 0)
  --verbose               also log debug lines (every notification published)
  -h, --help              this text

Scenario (JSON): "seed", "company_uid", "context_unavailable_seconds",
"generated_anchors", "radio" {...}, "projects" [{"uid", "name", "sublocations"
[{"uid", "name", "floor_z"}]}], "anchors" [{"uid", "name", "mac" (12 hex digits),
"node_id" (1-65535), "sublocation", "position" {"x", "y", "z"} (millimetres),
"battery", "silent", "present"}], "events" [{"at" (seconds), "type", ...}] with
the types "move" {"anchor", "position"}, "add" {"anchor"} (an anchor listed with
"present": false), "remove" {"anchor"}, "battery" {"anchor", "battery"} and
"service_mode" {"project", "seconds"}: on now, off again after that time.

Radio model: the path loss between two anchors d metres apart is
  loss = reference_loss_db + 10 * path_loss_exponent * log10(max(d, 1)) + N(0, noise_sigma_db)
and the LQI is the received power tx_power_dbm - loss mapped linearly from
lqi_floor_dbm (LQI 0) to lqi_ceiling_dbm (LQI 255), clamped to 0-255.
Defaults: tx_power_dbm %6%, reference_loss_db %7%, path_loss_exponent %8%,
noise_sigma_db %9%, lqi_floor_dbm %10%, lqi_ceiling_dbm %11%, hearing_range_m %12%
(anchors farther apart never hear each other), loss_share %13%, table_age_max_s %14%
("e" of a neighbour table entry is drawn from 0 to this - 1), units_per_metre %15%.
Silent anchors never transmit or answer. Battery anchors, outside their
project's service mode, neither multicast nor answer multicasts; their
neighbour tables are answered and they appear in the tables of others.
)") % _default_scenario %
          defaults.context_address % defaults.context_port % defaults.publisher_endpoint % defaults.gateway_endpoint %
          radio.tx_power_dbm % radio.reference_loss_db % radio.path_loss_exponent % radio.noise_sigma_db %
          radio.lqi_floor_dbm % radio.lqi_ceiling_dbm % radio.hearing_range_m % radio.loss_share %
          radio.table_age_max_s % radio.units_per_metre % (static_cast<double>(site::building_grid.spacing) / 1000) %
          (static_cast<double>(site::building_grid.jitter) / 1000))
      .str();
}

}  // namespace kavo::svel::sim
