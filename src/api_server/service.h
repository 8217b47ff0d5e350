#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <json/value.h>
#include <boost/optional.hpp>
#include <boost/url/params_view.hpp>

#include "api_server/api_server.h"
#include "api_server/cpu_throttling.h"
#include "api_server/kept_answers.h"
#include "api_server/token_verifier.h"
#include "core/logger.h"
#include "internal_storage/internal_storage.h"
#include "settings.h"

namespace kavo::svel {

// The REST API's request handler: throttling, project header, token and
// role, routing, and the endpoints over the storage. Keeps nothing between
// requests: answers kept for reading requests are the kept_answers' own.
// Without a token verifier it trusts the token's payload as it stands: the
// part of the location system in front of it authenticates callers.
class service {
 public:
  using ptr = std::unique_ptr<service>;
  using query_parameters = boost::urls::params_view;

  // Registers itself as the server's handler; must outlive the server's use of it.
  service(internal_storage& _internal_storage, const cpu_throttling& _cpu_throttling, api_server& _api_server,
          kept_answers& _kept_answers, const libs::core::component_logger& _logger, const settings& _global_settings,
          bool _authorization_enabled, boost::optional<const token_verifier&> _token_verifier = boost::none);
  service(const service&) = delete;
  service& operator=(const service&) = delete;
  virtual ~service() = default;

  // Throws only what the storage or the JSON library throws.
  http_response handle_request(const http_request& _request);

  // (role, "") or ("", the reason the token gives no role).
  std::pair<std::string, std::string> get_role(const std::string& _token) const;

  static http_response response(const http_request& _request, boost::beast::http::status _status);
  static http_response text_response(const http_request& _request, boost::beast::http::status _status,
                                     std::string _text);
  static http_response json_response(const http_request& _request, boost::beast::http::status _status,
                                     const Json::Value& _value);
  // _json written before, e.g. by json_writer.
  static http_response json_response(const http_request& _request, boost::beast::http::status _status,
                                     std::string _json);

  // Literal brackets ("anchor_uid[]") are not allowed in a query by the parser.
  static std::string finalize_url_encoding(std::string _text);
  // "[-]hh:mm:ss", hours with two digits at least.
  static std::string duration_to_string(std::int64_t _seconds);
  std::string calculate_estimated_time_remaining(std::uint32_t _uncompleted) const;

  http_response get_neighbors(const http_request& _request, const std::string& _project_uid,
                              const query_parameters& _parameters);
  http_response delete_neighbors(const http_request& _request, const std::string& _project_uid,
                                 const query_parameters& _parameters);
  http_response get_history(const http_request& _request, const std::string& _project_uid,
                            const query_parameters& _parameters);
  http_response get_state(const http_request& _request, const std::string& _project_uid);

 private:
  // The anchors that the neighbour routes are asked about.
  struct anchor_selection {
    std::string area_uid;  // empty: no area filter
    std::set<std::string> anchor_uids;
    bool all_neighbors = false;
  };

  // The refusal text of the first offending parameter, if any.
  static boost::optional<std::string> read_selection(const query_parameters& _parameters, bool _all_neighbors_allowed,
                                                     anchor_selection& _selection);
  std::vector<internal_storage::saved_anchor> get_selected_anchors(const std::string& _project_uid,
                                                                   const anchor_selection& _selection);
  // The answer of a reading request that passed every check.
  http_response kept_or_built(const http_request& _request, const std::string& _project_uid, const std::string& _target,
                              const kept_answers::builder& _build);

  internal_storage& m_internal_storage;
  const cpu_throttling& m_cpu_throttling;
  kept_answers& m_kept_answers;
  const libs::core::component_logger& m_logger;
  const settings& m_global_settings;
  const bool m_authorization_enabled;
  // Checks the token's signature and times before its role is read.
  const boost::optional<const token_verifier&> m_token_verifier;
};

}  // namespace kavo::svel
