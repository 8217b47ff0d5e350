/*
 * Tests how a config is built from a JSON stream and how a settings object checks its ranges. Each
 * test starts from one complete valid document and changes it with dotted-path edits applied to
 * the parsed JSON. The changed document is written back to text and passed to the config
 * constructor. The helper error_of turns whatever the constructor throws into plain text, so most
 * tests compare exact error messages, and an empty string means the document loaded. Two
 * parameterized suites list, case by case, the messages expected for bad documents and for bad
 * settings values.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <boost/optional.hpp>

#include "config.h"
#include "core/exception.h"
#include "temp_directory.h"

namespace kavo::svel {
namespace {

// Holds every key the config requires, and none of the optional ones, such as metrics,
// silent_network_timeout, api_service.address and token_verification, so their defaults apply
// unless an edit adds them. The leading comment line parses because a default JsonCpp
// CharReaderBuilder allows comments.
const char* const valid_document = R"({
  // comments are fine in the service's file
  "system": {
    "pidfile": "/run/svel.pid",
    "debug_endpoint": "tcp://127.0.0.1:5555",
    "system_notifications_endpoint": "tcp://127.0.0.1:5556",
    "binary_output_endpoint": "tcp://127.0.0.1:5557",
    "rest_api_server": {"url": "http://127.0.0.1:8080", "timeout": 30},
    "sqlite_db_file": "/var/lib/svel/svel.db"
  },
  "api_service": {
    "port": 8090,
    "authorization": true,
    "cpu_throttling": {"enabled": true, "upper_threshold": 80, "lower_threshold": 60}
  },
  "collection_settings": {
    "timeout_between_requests": 5,
    "timeout_between_parameter_requests": 120,
    "number_of_anchors_in_request": 40,
    "data_expiration_timeout": 7200,
    "history_size": 50,
    "maximum_distance": 30
  },
  "debug": {"logger_debug": true, "modify_server_state": false, "proc_stat_file": "/tmp/stat"}
})";

// Parses with default reader settings. EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's
// fatal assertions can only appear in functions returning void. On a parse failure the test is
// marked failed and whatever document was read is still returned.
Json::Value parse(const std::string& _text) {
  Json::Value document;
  std::istringstream stream(_text);
  Json::CharReaderBuilder builder;
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &document, &errors)) << errors;
  return document;
}

// A change to the valid document: set the dotted path to a JSON value, or
// remove it when the value is the text "<remove>".
struct edit {
  // Dotted member path from the document root, for example "api_service.cpu_throttling.enabled"; a
  // path with no dot names a top-level key.
  std::string path;
  // JSON text parsed as the new value, or the literal "<remove>".
  std::string json;
};

// Re-parses the valid document on every call, so edits never leak between cases, then applies the
// edits in order; a later edit to the same path overrides an earlier one. The result is serialized
// again so it can feed a config through a stream.
std::string apply(const std::vector<edit>& _edits) {
  auto document = parse(valid_document);
  for (const auto& change : _edits) {
    Json::Value* node = &document;
    std::istringstream keys(change.path);
    std::vector<std::string> path;
    // Splits on '.', so "collection_settings.history_size" gives {"collection_settings",
    // "history_size"}.
    for (std::string key; std::getline(keys, key, '.');) {
      path.push_back(key);
    }
    // Walks every key but the last. JsonCpp's non-const operator[] adds missing members, so an
    // edit can create a section the document lacks, for example "metrics".
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      node = &(*node)[path[i]];
    }
    // The silent_network_timeout case below removes a key the document never had and still expects
    // the default of 300, so removing an absent member must leave the document unchanged.
    if (change.json == "<remove>") {
      node->removeMember(path.back());
    } else {
      (*node)[path.back()] = parse(change.json);
    }
  }
  return Json::writeString(Json::StreamWriterBuilder(), document);
}

// Builds a config from the text and discards it; only the exception matters. For the library's own
// exception it returns get_string_error(), the bare message. what() adds a "file:line " prefix
// (see errors_carry_the_location_that_raised_them), which would make expected strings depend on
// line numbers. Any other std::exception gives its what(); no exception gives "".
std::string error_of(const std::string& _document) {
  std::istringstream stream(_document);
  try {
    config loaded(stream);
  } catch (const std::exception& error) {
    if (const auto* ours = dynamic_cast<const libs::core::exception*>(&error)) {
      return ours->get_string_error();
    }
    return error.what();
  }
  return "";
}

// Checks that every value in the valid document reaches the matching field of the loaded config.
TEST(config, reads_every_key_of_a_valid_document) {
  std::istringstream stream(valid_document);
  const config loaded(stream);
  EXPECT_EQ(loaded.system.pidfile, "/run/svel.pid");
  EXPECT_EQ(loaded.system.debug_endpoint, "tcp://127.0.0.1:5555");
  EXPECT_EQ(loaded.system.system_notifications_endpoint, "tcp://127.0.0.1:5556");
  EXPECT_EQ(loaded.system.binary_output_endpoint, "tcp://127.0.0.1:5557");
  EXPECT_EQ(loaded.system.rest_api_server.url, "http://127.0.0.1:8080");
  EXPECT_EQ(loaded.system.rest_api_server.timeout, 30);
  EXPECT_EQ(loaded.system.sqlite_db_file, "/var/lib/svel/svel.db");
  EXPECT_EQ(loaded.api_service.port, 8090);
  EXPECT_TRUE(loaded.api_service.authorization);
  EXPECT_TRUE(loaded.api_service.cpu_throttling.enabled);
  EXPECT_EQ(loaded.api_service.cpu_throttling.upper_threshold, 80);
  EXPECT_EQ(loaded.api_service.cpu_throttling.lower_threshold, 60);
  EXPECT_TRUE(loaded.debug.logger_debug);
  EXPECT_FALSE(loaded.debug.modify_server_state);
  EXPECT_EQ(loaded.debug.proc_stat_file, "/tmp/stat");

  // The document has no number_of_requests or timeout_waiting_for_response, yet both must read 1.
  // The loader therefore supplies 1 for them, not the settings default constructor's 3.
  const auto& s = loaded.global_settings;
  EXPECT_EQ(s.get_number_of_requests(), 1u);
  EXPECT_EQ(s.get_timeout_waiting_for_response(), 1u);
  EXPECT_EQ(s.get_timeout_between_requests(), 5u);
  EXPECT_EQ(s.get_timeout_between_parameter_requests(), 120u);
  EXPECT_EQ(s.get_number_of_anchors_in_request(), 40u);
  EXPECT_EQ(s.get_data_expiration_timeout(), 7200u);
  EXPECT_EQ(s.get_history_size(), 50u);
  EXPECT_EQ(s.get_maximum_distance(), 30u);
}

// Three forms of a bad debug section: removed entirely, present with every member of the wrong
// type, and given as an array instead of an object. Each must load without error and give the same
// defaults: logger_debug false, modify_server_state true and proc_stat_file "/proc/stat". Wrong
// types are ignored here, while the same mistake in a required field is an error.
TEST(config, optional_keys_default_when_missing_or_mistyped) {
  for (const auto& edits : std::vector<std::vector<edit>>{
           {{"debug", "<remove>"}},
           {{"debug", R"({"logger_debug": 1, "modify_server_state": "false", "proc_stat_file": 7})"}},
           {{"debug", "[]"}}}) {
    std::istringstream stream(apply(edits));
    const config loaded(stream);
    EXPECT_FALSE(loaded.debug.logger_debug);
    EXPECT_TRUE(loaded.debug.modify_server_state);
    EXPECT_EQ(loaded.debug.proc_stat_file, "/proc/stat");
  }
}

// 5.0 counts as an integer because it has no fraction; 5.5 is rejected in the failure suite below.
TEST(config, a_whole_number_written_as_real_is_accepted) {
  std::istringstream stream(apply({{"collection_settings.history_size", "5.0"}}));
  EXPECT_EQ(config(stream).global_settings.get_history_size(), 5u);
}

// Zero is allowed for maximum_distance, though most settings values must be at least 1.
TEST(config, distance_zero_is_accepted) {
  std::istringstream stream(apply({{"collection_settings.maximum_distance", "0"}}));
  EXPECT_EQ(config(stream).global_settings.get_maximum_distance(), 0u);
}

// Removing the key gives the default of 300 s. "5.0" reads as 5, and 1 and 86400 show that both
// ends of the range [1,86400] are allowed. Zero, negative, fractional, string, null and
// out-of-range values appear in the failure suite.
TEST(config, the_silent_network_timeout_is_300_s_unless_given) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"<remove>", 300}, {"5", 5}, {"5.0", 5}, {"1", 1}, {"86400", 86400}};
  // Each case's JSON text is streamed into the failure output so a failing case can be identified.
  for (const auto& [json, seconds] : cases) {
    std::istringstream stream(apply({{"collection_settings.silent_network_timeout", json}}));
    EXPECT_EQ(config(stream).silent_network_timeout, std::chrono::seconds(seconds)) << json;
  }
}

TEST(config, a_metrics_listener_exists_with_a_port_in_range_and_listens_on_loopback_unless_told) {
  // One metrics section and what loading it must give.
  struct case_t {
    std::string metrics;  // the section as JSON, or "<remove>"
    // Port and address of the expected listener, or none when no listener should exist.
    boost::optional<std::pair<int, std::string>> listener;
    // Exact error from error_of, or empty when the document must load.
    std::string error;
  };
  const std::vector<case_t> cases = {
      {"<remove>", boost::none, ""},
      {R"({"port": 9464})", std::make_pair(9464, std::string("127.0.0.1")), ""},
      {R"({"port": 9464, "address": "0.0.0.0"})", std::make_pair(9464, std::string("0.0.0.0")), ""},
      {R"({"port": 0, "address": "::1"})", std::make_pair(0, std::string("::1")), ""},
      {R"({"port": 65535, "address": 5})", std::make_pair(65535, std::string("127.0.0.1")), ""},
      // Without a port, or with a mistyped one, there is no listener.
      {R"({"address": "0.0.0.0"})", boost::none, ""},
      {R"({"port": "9464"})", boost::none, ""},
      {"{}", boost::none, ""},
      {"9464", boost::none, ""},
      {R"({"port": 65536})", boost::none, "metrics.port must be in range [0,65535]"},
      {R"({"port": -1})", boost::none, "metrics.port must be in range [0,65535]"},
  };
  // error_of parses the document once. A second config is built only when no error is expected,
  // because building one would throw.
  for (const auto& c : cases) {
    const auto document = apply({{"metrics", c.metrics}});
    EXPECT_EQ(error_of(document), c.error) << c.metrics;
    if (!c.error.empty()) {
      continue;
    }
    std::istringstream stream(document);
    const config loaded(stream);
    // ASSERT stops the case here, so metrics is never dereferenced when it is absent.
    ASSERT_EQ(loaded.metrics.has_value(), c.listener.has_value()) << c.metrics;
    if (c.listener) {
      EXPECT_EQ(loaded.metrics->port, c.listener->first) << c.metrics;
      EXPECT_EQ(loaded.metrics->address, c.listener->second) << c.metrics;
    }
  }
}

TEST(config, the_rest_address_and_token_verification_are_optional) {
  libs::core::testing::temp_directory directory;
  const std::string key_file = directory.file("token.pem");
  libs::core::testing::write_file(key_file, "-----BEGIN PUBLIC KEY-----\nkey\n-----END PUBLIC KEY-----\n");
  struct case_t {
    std::vector<edit> edits;
    std::string address;
    // Expected algorithm and leeway in seconds, or none when no token verification should be set
    // up.
    boost::optional<std::pair<token_algorithm, int>> verification;  // and the leeway
  };
  // Deliberately left without its closing brace, so each case can append "}" or extra members such
  // as ", \"leeway\": 0}".
  const std::string section = R"({"algorithm": "ES256", "key_file": ")" + key_file + "\"";
  const std::vector<case_t> cases = {
      {{}, "0.0.0.0", boost::none},
      {{{"api_service.address", R"("127.0.0.1")"}}, "127.0.0.1", boost::none},
      {{{"api_service.address", R"("::1")"}}, "::1", boost::none},
      {{{"api_service.token_verification", section + "}"}}, "0.0.0.0", std::make_pair(token_algorithm::es256, 60)},
      {{{"api_service.token_verification", section + R"(, "leeway": 0})"}, {"api_service.address", R"("::")"}},
       "::",
       std::make_pair(token_algorithm::es256, 0)},
      {{{"api_service.token_verification", section + R"(, "leeway": 3600.0})"}},
       "0.0.0.0",
       std::make_pair(token_algorithm::es256, 3600)},
      {{{"api_service.token_verification", R"({"algorithm": "RS256", "key_file": ")" + key_file + "\"}"}},
       "0.0.0.0",
       std::make_pair(token_algorithm::rs256, 60)},
      {{{"api_service.token_verification", R"({"algorithm": "HS256", "key_file": ")" + key_file + "\"}"}},
       "0.0.0.0",
       std::make_pair(token_algorithm::hs256, 60)},
  };
  for (const auto& c : cases) {
    std::istringstream stream(apply(c.edits));
    const config loaded(stream);
    const std::string name = c.edits.empty() ? "<none>" : c.edits.front().json;
    EXPECT_EQ(loaded.api_service.address, c.address) << name;
    const auto& verification = loaded.api_service.token_verification;
    ASSERT_EQ(verification.has_value(), c.verification.has_value()) << name;
    if (c.verification) {
      EXPECT_EQ(verification->algorithm, c.verification->first) << name;
      EXPECT_EQ(verification->leeway, std::chrono::seconds(c.verification->second)) << name;
      EXPECT_EQ(verification->key_file, key_file) << name;
      EXPECT_EQ(verification->key, libs::core::testing::read_file(key_file)) << name;
    }
  }
}

// Prefix of messages from the main validation pass. The suite below shows that these messages pile
// up across sections, each one on its own line. Threshold, distance and "Settings error" messages
// carry no prefix, and when one of them fails, only that one is reported.
const std::string invalid = "Config file is invalid: ";

// One set of edits and the full text error_of must return.
struct failure_case {
  std::vector<edit> edits;
  std::string expected;
};

class config_failure_test : public ::testing::TestWithParam<failure_case> {};

TEST_P(config_failure_test, reports_the_exact_message) {
  // Compares the exact text, so the message wording, the order of failures and the "\n" separators
  // between them all count.
  EXPECT_EQ(error_of(apply(GetParam().edits)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    documents, config_failure_test,
    ::testing::Values(
        failure_case{{{"collection_settings", "<remove>"}},
                     invalid +
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.timeout_between_requests\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.timeout_between_parameter_requests\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.number_of_anchors_in_request\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.data_expiration_timeout\n"
                         "Can not find object <object>: collection_settings, path: collection_settings.history_size\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.maximum_distance"},
        failure_case{{{"system.pidfile", "<remove>"}, {"collection_settings", "<remove>"}},
                     invalid +
                         "Can not find field <string>: system.pidfile\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.timeout_between_requests\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.timeout_between_parameter_requests\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.number_of_anchors_in_request\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.data_expiration_timeout\n"
                         "Can not find object <object>: collection_settings, path: collection_settings.history_size\n"
                         "Can not find object <object>: collection_settings, path: "
                         "collection_settings.maximum_distance"},
        failure_case{{{"api_service.port", R"("8090")"}}, invalid + "Can not find field <int>: api_service.port"},
        failure_case{{{"system.rest_api_server", "<remove>"}, {"api_service.authorization", "1"}},
                     invalid +
                         "Can not find object <object>: system.rest_api_server, path: system.rest_api_server.url\n"
                         "Can not find object <object>: system.rest_api_server, path: "
                         "system.rest_api_server.timeout\n"
                         "Can not find field <bool>: api_service.authorization"},
        failure_case{{{"system.sqlite_db_file", "null"}, {"api_service.cpu_throttling.enabled", R"("yes")"}},
                     invalid + "Can not find field <string>: system.sqlite_db_file\n"
                               "Can not find field <bool>: api_service.cpu_throttling.enabled"},
        failure_case{{{"collection_settings.history_size", "5.5"}},
                     invalid + "Can not find field <int>: collection_settings.history_size"},
        // Optional, yet a value given must be a whole number of seconds in range.
        failure_case{{{"collection_settings.silent_network_timeout", R"("300")"}},
                     invalid + "Can not find field <int>: collection_settings.silent_network_timeout"},
        failure_case{{{"collection_settings.silent_network_timeout", "2.5"}},
                     invalid + "Can not find field <int>: collection_settings.silent_network_timeout"},
        failure_case{{{"collection_settings.silent_network_timeout", "null"}},
                     invalid + "Can not find field <int>: collection_settings.silent_network_timeout"},
        failure_case{{{"collection_settings.silent_network_timeout", "0"}},
                     invalid + "collection_settings.silent_network_timeout must be in range [1,86400]"},
        failure_case{{{"collection_settings.silent_network_timeout", "-300"}},
                     invalid + "collection_settings.silent_network_timeout must be in range [1,86400]"},
        failure_case{{{"collection_settings.silent_network_timeout", "86401"}},
                     invalid + "collection_settings.silent_network_timeout must be in range [1,86400]"},
        failure_case{{{"system.pidfile", "<remove>"}, {"collection_settings.silent_network_timeout", "0"}},
                     invalid + "Can not find field <string>: system.pidfile\n"
                               "collection_settings.silent_network_timeout must be in range [1,86400]"},
        // Optional too; given, the address must be an IP address, and the token
        // verification complete, with a key file svel can read.
        failure_case{{{"api_service.address", R"("localhost")"}},
                     invalid + "api_service.address must be an IPv4 or IPv6 address, not 'localhost'"},
        failure_case{{{"api_service.address", R"("10.0.0.1:8080")"}},
                     invalid + "api_service.address must be an IPv4 or IPv6 address, not '10.0.0.1:8080'"},
        failure_case{{{"api_service.address", "8080"}}, invalid + "Can not find field <string>: api_service.address"},
        failure_case{{{"api_service.token_verification", R"({"algorithm": "none", "key_file": "/nonexistent/k.pem"})"}},
                     invalid + "api_service.token_verification.algorithm must be HS256, RS256 or ES256, not 'none'\n"
                               "api_service.token_verification.key_file '/nonexistent/k.pem': "
                               "No such file or directory"},
        failure_case{{{"api_service.token_verification", R"({"algorithm": "hs256", "key_file": "/etc/passwd"})"}},
                     invalid + "api_service.token_verification.algorithm must be HS256, RS256 or ES256, not 'hs256'"},
        failure_case{{{"api_service.token_verification", "true"}},
                     invalid + "Can not find object <object>: api_service.token_verification, path: "
                               "api_service.token_verification.algorithm\n"
                               "Can not find object <object>: api_service.token_verification, path: "
                               "api_service.token_verification.key_file"},
        failure_case{{{"api_service.token_verification", R"({"algorithm": "RS256"})"}},
                     invalid + "Can not find field <string>: api_service.token_verification.key_file"},
        failure_case{{{"api_service.token_verification", R"({"algorithm": "RS256", "key_file": "/tmp"})"}},
                     invalid + "api_service.token_verification.key_file '/tmp': Is a directory"},
        failure_case{{{"api_service.token_verification", R"({"algorithm": "RS256", "key_file": "/dev/zero"})"}},
                     invalid + "api_service.token_verification.key_file '/dev/zero': not a regular file"},
        failure_case{
            {{"api_service.token_verification", R"({"algorithm": "RS256", "key_file": "/proc/self/exe"})"}},
            invalid + "api_service.token_verification.key_file '/proc/self/exe': larger than 64 KiB, no key is"},
        failure_case{
            {{"api_service.token_verification", R"({"algorithm": "HS256", "key_file": "/etc/passwd", "leeway": -1})"}},
            invalid + "api_service.token_verification.leeway must be in range [0,3600]"},
        failure_case{{{"api_service.token_verification",
                       R"({"algorithm": "HS256", "key_file": "/etc/passwd", "leeway": 3601})"}},
                     invalid + "api_service.token_verification.leeway must be in range [0,3600]"},
        failure_case{{{"api_service.token_verification",
                       R"({"algorithm": "HS256", "key_file": "/etc/passwd", "leeway": "60"})"}},
                     invalid + "Can not find field <int>: api_service.token_verification.leeway"},
        failure_case{{{"api_service.token_verification", R"({"algorithm": "HS256", "key_file": "/etc/passwd"})"},
                      {"api_service.authorization", "false"}},
                     invalid + "api_service.token_verification needs api_service.authorization true"},
        failure_case{{{"system.pidfile", "<remove>"},
                      {"api_service.address", R"("")"},
                      {"api_service.token_verification", R"({"algorithm": "ES512", "key_file": "/etc/passwd"})"}},
                     invalid + "Can not find field <string>: system.pidfile\n"
                               "api_service.address must be an IPv4 or IPv6 address, not ''\n"
                               "api_service.token_verification.algorithm must be HS256, RS256 or ES256, not 'ES512'"},
        failure_case{{{"api_service.cpu_throttling.upper_threshold", "80"},
                      {"api_service.cpu_throttling.lower_threshold", "80"}},
                     "api_service.cpu_throttling.upper_threshold must be more than "
                     "api_service.cpu_throttling.lower_threshold"},
        failure_case{{{"api_service.cpu_throttling.upper_threshold", "50"},
                      {"api_service.cpu_throttling.lower_threshold", "70"}},
                     "api_service.cpu_throttling.upper_threshold must be more than "
                     "api_service.cpu_throttling.lower_threshold"},
        failure_case{
            {{"api_service.cpu_throttling.upper_threshold", "0"}, {"api_service.cpu_throttling.lower_threshold", "0"}},
            "api_service.cpu_throttling.upper_threshold must be in range [1,99]"},
        failure_case{{{"api_service.cpu_throttling.upper_threshold", "100"}},
                     "api_service.cpu_throttling.upper_threshold must be in range [1,99]"},
        failure_case{{{"api_service.cpu_throttling.lower_threshold", "0"}},
                     "api_service.cpu_throttling.lower_threshold must be in range [1,99]"},
        // Range checks apply with throttling off too.
        failure_case{{{"api_service.cpu_throttling.enabled", "false"},
                      {"api_service.cpu_throttling.lower_threshold", "99"},
                      {"api_service.cpu_throttling.upper_threshold", "99"}},
                     "api_service.cpu_throttling.upper_threshold must be more than "
                     "api_service.cpu_throttling.lower_threshold"},
        failure_case{{{"collection_settings.maximum_distance", "-1"}},
                     "collection_settings.maximum_distance must be a positive number"},
        // The threshold checks come before the distance check.
        failure_case{
            {{"collection_settings.maximum_distance", "-1"}, {"api_service.cpu_throttling.lower_threshold", "100"}},
            "api_service.cpu_throttling.lower_threshold must be in range [1,99]"},
        failure_case{
            {{"collection_settings.timeout_between_requests", "0"}, {"collection_settings.history_size", "2000"}},
            "Settings error: timeout_between_requests must be in range [1,3600], "
            "history_size must be in range [1,1000]"},
        failure_case{{{"collection_settings.number_of_anchors_in_request", "256"}},
                     "Settings error: number_of_anchors_in_request must be in range [1,255]"},
        failure_case{{{"collection_settings.data_expiration_timeout", "-1"}},
                     "Settings error: data_expiration_timeout must be in range [1,2592000(30 days)]"},
        failure_case{{{"collection_settings.timeout_between_parameter_requests", "3601"},
                      {"collection_settings.data_expiration_timeout", "2592001"}},
                     "Settings error: timeout_between_parameter_requests must be in range [1,3600], "
                     "data_expiration_timeout must be in range [1,2592000(30 days)]"}));

// rfind(prefix, 0) == 0 checks that the message starts with the prefix. Truncated JSON and a
// stream that failed to open both must fail with the same "Cannot parse json: " prefix. If nothing
// is thrown, message stays empty and the check fails.
TEST(config, unparsable_and_unreadable_input_fail_in_the_reader) {
  EXPECT_EQ(error_of("{\"system\": ").rfind("Cannot parse json: ", 0), 0u);
  // Opening a path that does not exist leaves the stream in a failed state rather than throwing,
  // so the error surfaces in the config reader.
  std::ifstream missing("/nonexistent/svel.json");
  std::string message;
  try {
    config loaded(missing);
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  EXPECT_EQ(message.rfind("Cannot parse json: ", 0), 0u) << message;
}

// A bool where an int is required makes the constructor throw; FAIL() catches the case where it
// does not. what() must be the short source file, a colon, the recorded line and a space, followed
// by the same text get_string_error would give.
TEST(config, errors_carry_the_location_that_raised_them) {
  std::istringstream stream(apply({{"api_service.port", "true"}}));
  try {
    config loaded(stream);
    FAIL();
  } catch (const libs::core::exception& error) {
    EXPECT_EQ(error.get_source_location().short_file(), "/src/config.cpp");
    EXPECT_EQ(std::string(error.what()), "/src/config.cpp:" + std::to_string(error.get_source_location().line()) + " " +
                                             invalid + "Can not find field <int>: api_service.port");
  }
}

// Values in constructor argument order: number_of_requests, timeout_waiting_for_response,
// timeout_between_requests, timeout_between_parameter_requests, number_of_anchors_in_request,
// data_expiration_timeout, history_size, maximum_distance. An empty expected string means
// construction must succeed.
struct settings_case {
  unsigned int values[8];
  std::string expected;
};

class settings_test : public ::testing::TestWithParam<settings_case> {};

// A successful construction must return every argument unchanged from its getter. A throw must
// carry the expected message. If the constructor succeeds where a message was expected, message
// stays empty and the final comparison fails.
TEST_P(settings_test, validates_all_fields_and_joins_the_failures) {
  const auto& v = GetParam().values;
  std::string message;
  try {
    const settings checked(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    EXPECT_EQ(checked.get_number_of_requests(), v[0]);
    EXPECT_EQ(checked.get_timeout_waiting_for_response(), v[1]);
    EXPECT_EQ(checked.get_timeout_between_requests(), v[2]);
    EXPECT_EQ(checked.get_timeout_between_parameter_requests(), v[3]);
    EXPECT_EQ(checked.get_number_of_anchors_in_request(), v[4]);
    EXPECT_EQ(checked.get_data_expiration_timeout(), v[5]);
    EXPECT_EQ(checked.get_history_size(), v[6]);
    EXPECT_EQ(checked.get_maximum_distance(), v[7]);
  } catch (const libs::core::exception& error) {
    message = error.get_string_error();
  }
  EXPECT_EQ(message, GetParam().expected);
}

// Cases in order: every minimum, with distance 0; every maximum, with distance at the unsigned
// 32-bit limit; all zeros; each bound plus one; the unsigned limit as number_of_requests; and one
// bad value alone. All zeros and all-over-by-one give seven messages, because maximum_distance has
// no limit here. A single bad field gives only its own message.
INSTANTIATE_TEST_SUITE_P(
    values, settings_test,
    ::testing::Values(
        settings_case{{1, 1, 1, 1, 1, 1, 1, 0}, ""},
        settings_case{{20, 60, 3600, 3600, 255, 2592000, 1000, 4294967295u}, ""},
        settings_case{{0, 0, 0, 0, 0, 0, 0, 0},
                      "Settings error: number_of_requests must be in range [1,20], "
                      "timeout_waiting_for_response must be in range [1,60], "
                      "timeout_between_requests must be in range [1,3600], "
                      "timeout_between_parameter_requests must be in range [1,3600], "
                      "number_of_anchors_in_request must be in range [1,255], "
                      "data_expiration_timeout must be in range [1,2592000(30 days)], "
                      "history_size must be in range [1,1000]"},
        settings_case{{21, 61, 3601, 3601, 256, 2592001, 1001, 7},
                      "Settings error: number_of_requests must be in range [1,20], "
                      "timeout_waiting_for_response must be in range [1,60], "
                      "timeout_between_requests must be in range [1,3600], "
                      "timeout_between_parameter_requests must be in range [1,3600], "
                      "number_of_anchors_in_request must be in range [1,255], "
                      "data_expiration_timeout must be in range [1,2592000(30 days)], "
                      "history_size must be in range [1,1000]"},
        settings_case{{4294967295u, 1, 1, 1, 1, 1, 1, 1}, "Settings error: number_of_requests must be in range [1,20]"},
        settings_case{{1, 1, 1, 1, 1, 1, 0, 1}, "Settings error: history_size must be in range [1,1000]"}));

// The default constructor's values; number_of_requests here is 3, while the loader uses 1 when the
// document omits it.
TEST(settings, defaults_are_unchecked_values) {
  const settings defaults;
  EXPECT_EQ(defaults.get_number_of_requests(), 3u);
  EXPECT_EQ(defaults.get_timeout_waiting_for_response(), 1u);
  EXPECT_EQ(defaults.get_timeout_between_requests(), 10u);
  EXPECT_EQ(defaults.get_timeout_between_parameter_requests(), 60u);
  EXPECT_EQ(defaults.get_number_of_anchors_in_request(), 30u);
  EXPECT_EQ(defaults.get_data_expiration_timeout(), 3600u);
  EXPECT_EQ(defaults.get_history_size(), 200u);
  EXPECT_EQ(defaults.get_maximum_distance(), 100u);
}

// The static checks return true with an empty string, or false with the same text a "Settings
// error" message lists. The limit constant max_number_of_anchors_in_request passes, so that bound
// is inclusive.
TEST(settings, check_functions_answer_true_and_empty_or_false_and_message) {
  EXPECT_EQ(settings::check_range_history_size(1000), std::make_pair(true, std::string()));
  EXPECT_EQ(settings::check_range_history_size(1001),
            std::make_pair(false, std::string("history_size must be in range [1,1000]")));
  EXPECT_EQ(settings::check_range_maximum_distance(0), std::make_pair(true, std::string()));
  EXPECT_EQ(settings::check_range_number_of_anchors_in_request(max_number_of_anchors_in_request).first, true);
}

}  // namespace
}  // namespace kavo::svel
