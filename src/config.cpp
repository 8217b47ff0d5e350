/*
 * Builds the service configuration from a JSON stream. Every required key is read into one
 * combined result, and the strict optional keys (silent network timeout, REST address, token
 * verification) each get a result of their own. All of these are joined, and a failed join throws
 * one exception carrying the joined reason. Only then are values copied into the members. Looser
 * debug and metrics keys fall back to defaults, and the range checks that follow throw one at a
 * time. Global settings are built last from the collection values.
 */
#include "config.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config_parser/config.h"
#include "core/exception.h"
#include "start_up_report.h"

namespace kavo::svel {

namespace {

void check(bool _condition, const char* _message, const libs::core::source_location& _location) {
  // Throws with the message and the caller's location; a true condition does nothing.
  if (!_condition) {
    throw libs::core::exception(_message, _location);
  }
}

bool in_percent_range(int _value) {
  // 0 and 100 are both rejected.
  return _value >= 1 && _value <= 99;
}

constexpr int max_silent_network_timeout = 86400;

// Whether the last key of _path is there, of whatever kind.
bool has_key(const libs::config::config& _reader, const std::vector<std::string>& _path) {
  // Every path element but the last must be a nested dictionary. A missing or non-dictionary
  // section ends the walk with false: for {"a","b","c"}, a and b must be dictionaries, and c may
  // be any value.
  boost::optional<const libs::config::dictionary&> section = _reader.get_root();
  for (std::size_t i = 0; section && i + 1 < _path.size(); ++i) {
    section = section->get<const libs::config::dictionary&>(_path[i]);
  }
  return section && section->get_value(_path.back());
}

// Optional, but unlike the debug keys a value given must be right: a typo
// would quietly put off the warnings it times. Its problems join those of
// the required keys.
libs::config::result<int> silent_network_timeout_of(const libs::config::config& _reader, int _default) {
  // Absent gives the default. Present, it must be an int in [1,86400].
  if (!has_key(_reader, {"collection_settings", "silent_network_timeout"})) {
    return _default;
  }
  auto timeout = _reader.get_by_path<int>({"collection_settings", "silent_network_timeout"});
  // The range is checked only when the value parsed; otherwise the reader's own error passes
  // through.
  if (timeout.ok() && (timeout.value() < 1 || timeout.value() > max_silent_network_timeout)) {
    return libs::config::error_reason{"collection_settings.silent_network_timeout must be in range [1," +
                                      std::to_string(max_silent_network_timeout) + "]"};
  }
  return timeout;
}

// Optional; a value given must be an IP address. Whether this host has it is
// found out at start, where the system can say why not.
libs::config::result<std::string> rest_address_of(const libs::config::config& _reader, const std::string& _default) {
  if (!has_key(_reader, {"api_service", "address"})) {
    return _default;
  }
  auto address = _reader.get_by_path<std::string>({"api_service", "address"});
  if (address.ok()) {
    boost::system::error_code error;
    // The error_code overload does not throw; it sets error when the text is neither an IPv4 nor
    // an IPv6 address.
    boost::asio::ip::make_address(address.value(), error);
    if (error) {
      return libs::config::error_reason{"api_service.address must be an IPv4 or IPv6 address, not '" + address.value() +
                                        "'"};
    }
  }
  return address;
}

constexpr int max_token_leeway = 3600;
// More than any key file holds: a log named by mistake is not read whole.
constexpr std::streamsize max_key_file_size = 64 * 1024;

libs::config::result<std::string> key_file_contents(const std::string& _path) {
  const std::string setting = "api_service.token_verification.key_file '" + _path + "': ";
  // A problem found by the start-up report's file check comes back prefixed with the setting and
  // the path.
  if (const auto problem = start_up_report::file_problem(_path, start_up_report::file_use::read)) {
    return libs::config::error_reason{setting + *problem};
  }
  // A pipe or a device would hold the start, or never end.
  struct stat status {};
  // When stat itself fails this check is skipped, and the failed read below reports it as
  // unreadable.
  if (::stat(_path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return libs::config::error_reason{setting + "not a regular file"};
  }
  std::ifstream file(_path, std::ios::binary);
  // One byte more than the limit, so an oversized file shows: a 65537-byte file fills the buffer
  // and gcount becomes 65537, above 65536.
  std::string contents(static_cast<std::size_t>(max_key_file_size) + 1, '\0');
  file.read(contents.data(), max_key_file_size + 1);
  // A short file sets eof and fail together, and that is accepted. Only bad, or fail without eof,
  // is a read error.
  if (file.bad() || (!file && !file.eof())) {
    return libs::config::error_reason{setting + "cannot be read"};
  }
  if (file.gcount() > max_key_file_size) {
    return libs::config::error_reason{setting + "larger than " + std::to_string(max_key_file_size / 1024) +
                                      " KiB, no key is"};
  }
  // Shrunk to the bytes actually read, dropping the unused zero padding.
  contents.resize(static_cast<std::size_t>(file.gcount()));
  return contents;
}

// Present, the section turns verification on: a mistake in it stops the
// start rather than leave tokens unchecked, and so does verification that
// would never run because authorisation is off.
libs::config::result<boost::optional<config::token_verification_settings>> token_verification_of(
    const libs::config::config& _reader) {
  using settings_type = config::token_verification_settings;
  if (!has_key(_reader, {"api_service", "token_verification"})) {
    return boost::optional<settings_type>();
  }
  const std::string section = "api_service.token_verification";
  const auto name = _reader.get_by_path<std::string>({"api_service", "token_verification", "algorithm"});
  // Starts as the name's error, so a missing or mistyped algorithm key reports the reader's
  // reason.
  libs::config::result<token_algorithm> algorithm = libs::config::error_reason{name.reason()};
  if (name.ok()) {
    if (const auto known = token_algorithm_named(name.value())) {
      algorithm = *known;
    } else {
      algorithm =
          libs::config::error_reason{section + ".algorithm must be HS256, RS256 or ES256, not '" + name.value() + "'"};
    }
  }
  const auto key_file = _reader.get_by_path<std::string>({"api_service", "token_verification", "key_file"});
  // A bad key_file stands in as its own error, so the file is read only for a valid path, and
  // key_file.value() below is reached only then.
  const auto contents = key_file.ok() ? key_file_contents(key_file.value()) : key_file;
  // Default from the struct's initialiser, used when leeway is absent.
  libs::config::result<int> leeway = static_cast<int>(settings_type().leeway.count());
  if (has_key(_reader, {"api_service", "token_verification", "leeway"})) {
    leeway = _reader.get_by_path<int>({"api_service", "token_verification", "leeway"});
    if (leeway.ok() && (leeway.value() < 0 || leeway.value() > max_token_leeway)) {
      leeway =
          libs::config::error_reason{section + ".leeway must be in range [0," + std::to_string(max_token_leeway) + "]"};
    }
  }
  libs::config::result<bool> authorization = true;
  // When the key itself is missing or mistyped, its own line says so.
  const auto authorization_on = _reader.get_by_path<bool>({"api_service", "authorization"}).try_get();
  // Only an authorization key present and false fails here.
  if (authorization_on && !*authorization_on) {
    authorization = libs::config::error_reason{section + " needs api_service.authorization true"};
  }
  // All four must succeed. The binding below unpacks four values, and the authorization flag is
  // not used.
  const auto read = algorithm + contents + leeway + authorization;
  if (!read.ok()) {
    return libs::config::error_reason{read.reason()};
  }
  const auto [algorithm_value, contents_value, leeway_value, ignored] = read.value();
  return boost::optional<settings_type>(
      settings_type{algorithm_value, key_file.value(), contents_value, std::chrono::seconds(leeway_value)});
}

}  // namespace

config::config(std::istream& _stream) {
  using std::string;
  const auto reader = libs::config::config::create<libs::config::type::json>(_stream);
  const auto& r = *reader;

  // One result for every required key, in the order std::tie below unpacks; adding a key means
  // changing both lists.
  const auto required =
      r.get_by_path<string>({"system", "pidfile"}) + r.get_by_path<string>({"system", "debug_endpoint"}) +
      r.get_by_path<string>({"system", "system_notifications_endpoint"}) +
      r.get_by_path<string>({"system", "binary_output_endpoint"}) +
      r.get_by_path<string>({"system", "rest_api_server", "url"}) +
      r.get_by_path<int>({"system", "rest_api_server", "timeout"}) +
      r.get_by_path<string>({"system", "sqlite_db_file"}) + r.get_by_path<int>({"api_service", "port"}) +
      r.get_by_path<bool>({"api_service", "authorization"}) +
      r.get_by_path<bool>({"api_service", "cpu_throttling", "enabled"}) +
      r.get_by_path<int>({"api_service", "cpu_throttling", "upper_threshold"}) +
      r.get_by_path<int>({"api_service", "cpu_throttling", "lower_threshold"}) +
      r.get_by_path<int>({"collection_settings", "timeout_between_requests"}) +
      r.get_by_path<int>({"collection_settings", "timeout_between_parameter_requests"}) +
      r.get_by_path<int>({"collection_settings", "number_of_anchors_in_request"}) +
      r.get_by_path<int>({"collection_settings", "data_expiration_timeout"}) +
      r.get_by_path<int>({"collection_settings", "history_size"}) +
      r.get_by_path<int>({"collection_settings", "maximum_distance"});
  const auto network_timeout = silent_network_timeout_of(r, static_cast<int>(silent_network_timeout.count()));
  const auto rest_address = rest_address_of(r, api_service.address);
  const auto token_verification = token_verification_of(r);
  if (const auto read = required + network_timeout + rest_address + token_verification; !read.ok()) {
    throw libs::core::exception("Config file is invalid: " + read.reason(), CORE_LOCATION);
  }
  // Safe to unwrap: the join above succeeded.
  silent_network_timeout = std::chrono::seconds(network_timeout.value());
  api_service.address = rest_address.value();
  api_service.token_verification = token_verification.value();

  // A mistyped optional key counts as missing.
  debug.logger_debug = r.get_by_path<bool>({"debug", "logger_debug"}).try_get().value_or(debug.logger_debug);
  debug.modify_server_state =
      r.get_by_path<bool>({"debug", "modify_server_state"}).try_get().value_or(debug.modify_server_state);
  debug.proc_stat_file = r.get_by_path<string>({"debug", "proc_stat_file"}).try_get().value_or(debug.proc_stat_file);

  // Only a valid int port turns the listener on, and 0 passes the range. The address defaults to
  // loopback when absent or mistyped.
  if (const auto port = r.get_by_path<int>({"metrics", "port"}).try_get()) {
    check(*port >= 0 && *port <= 65535, "metrics.port must be in range [0,65535]", CORE_LOCATION);
    metrics = metrics_listener{*port, r.get_by_path<string>({"metrics", "address"}).try_get().value_or("127.0.0.1")};
  }

  int timeout_between_requests = 0;
  int timeout_between_parameter_requests = 0;
  int number_of_anchors_in_request = 0;
  int data_expiration_timeout = 0;
  int history_size = 0;
  int maximum_distance = 0;
  // Each target lines up by position with the reads at the top of the constructor; reordering
  // either breaks the assignment.
  std::tie(system.pidfile, system.debug_endpoint, system.system_notifications_endpoint, system.binary_output_endpoint,
           system.rest_api_server.url, system.rest_api_server.timeout, system.sqlite_db_file, api_service.port,
           api_service.authorization, api_service.cpu_throttling.enabled, api_service.cpu_throttling.upper_threshold,
           api_service.cpu_throttling.lower_threshold, timeout_between_requests, timeout_between_parameter_requests,
           number_of_anchors_in_request, data_expiration_timeout, history_size, maximum_distance) = required.value();

  const auto& throttling = api_service.cpu_throttling;
  // These checks run after the copy and throw one at a time, unlike the joined read above.
  check(in_percent_range(throttling.upper_threshold),
        "api_service.cpu_throttling.upper_threshold must be in range [1,99]", CORE_LOCATION);
  check(in_percent_range(throttling.lower_threshold),
        "api_service.cpu_throttling.lower_threshold must be in range [1,99]", CORE_LOCATION);
  check(throttling.lower_threshold < throttling.upper_threshold,
        "api_service.cpu_throttling.upper_threshold must be more than api_service.cpu_throttling.lower_threshold",
        CORE_LOCATION);
  // Zero passes, though the message says positive.
  check(maximum_distance >= 0, "collection_settings.maximum_distance must be a positive number", CORE_LOCATION);

  // Negative values wrap to huge unsigned ones and fail their range checks.
  global_settings = settings(1, 1, static_cast<unsigned int>(timeout_between_requests),
                             static_cast<unsigned int>(timeout_between_parameter_requests),
                             static_cast<unsigned int>(number_of_anchors_in_request),
                             static_cast<unsigned int>(data_expiration_timeout),
                             static_cast<unsigned int>(history_size), static_cast<unsigned int>(maximum_distance));
}

}  // namespace kavo::svel
