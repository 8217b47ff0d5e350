#pragma once

#include <chrono>
#include <istream>
#include <string>

#include <boost/optional.hpp>

#include "api_server/token_verifier.h"
#include "settings.h"

namespace kavo::svel {

// The service configuration, read once at start-up from one JSON document.
struct config {
  // Reads and checks the whole document; throws on the first problem found.
  explicit config(std::istream& _stream);

  struct {
    std::string pidfile;
    std::string debug_endpoint;
    std::string system_notifications_endpoint;
    std::string binary_output_endpoint;
    struct {
      std::string url;
      int timeout = 0;
    } rest_api_server;
    std::string sqlite_db_file;
  } system;

  // api_service.token_verification: every token must be a JWS signed with this key.
  struct token_verification_settings {
    token_algorithm algorithm = token_algorithm::hs256;
    std::string key_file;
    std::string key;  // the file's bytes, read with the configuration
    std::chrono::seconds leeway{60};
  };

  struct {
    int port = 0;
    std::string address = "0.0.0.0";
    bool authorization = false;
    // Absent, the token's payload is trusted as it stands.
    boost::optional<token_verification_settings> token_verification;
    struct {
      bool enabled = false;
      int upper_threshold = 0;
      int lower_threshold = 0;
    } cpu_throttling;
  } api_service;

  // The Prometheus metrics listener; absent, there is none.
  struct metrics_listener {
    int port = 0;
    std::string address = "127.0.0.1";
  };
  boost::optional<metrics_listener> metrics;

  struct {
    bool logger_debug = false;
    bool modify_server_state = true;
    std::string proc_stat_file = "/proc/stat";
  } debug;

  settings global_settings;

  // collection_settings.silent_network_timeout: how long commands may go out
  // with no report coming back, or be refused by the output queue, before a
  // warning names the endpoints to check.
  std::chrono::seconds silent_network_timeout{300};
};

}  // namespace kavo::svel
