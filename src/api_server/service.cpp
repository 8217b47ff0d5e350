/*
 * Handles each REST request in a fixed order: CPU throttling, the project header, then the token
 * and its role when authorization is on, then URL parsing and routing. Reading routes go through
 * kept_answers, so a repeated target may be answered from there. The deleting route runs directly
 * and is refused for roles outside the fixed list. The rest are static helpers that shape text or
 * JSON responses, escape brackets before parsing, and format the estimated time for the state
 * endpoint.
 */
#include "api_server/service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <boost/url/parse.hpp>

#include "core/base64.h"
#include "core/json.h"

namespace kavo::svel {

namespace {

namespace http = boost::beast::http;

// Roles that may clear measurements; compared exactly.
const std::array<const char*, 4> deleting_roles = {"company admin", "company_admin", "project system admin",
                                                   "project_system_admin"};

// A role differing only in case or spacing, such as "Company Admin", is refused.
bool may_delete(const std::string& _role) {
  return std::find(deleting_roles.begin(), deleting_roles.end(), _role) != deleting_roles.end();
}

}  // namespace

service::service(internal_storage& _internal_storage, const cpu_throttling& _cpu_throttling, api_server& _api_server,
                 kept_answers& _kept_answers, const libs::core::component_logger& _logger,
                 const settings& _global_settings, bool _authorization_enabled,
                 boost::optional<const token_verifier&> _token_verifier)
    : m_internal_storage(_internal_storage),
      m_cpu_throttling(_cpu_throttling),
      m_kept_answers(_kept_answers),
      m_logger(_logger),
      m_global_settings(_global_settings),
      m_authorization_enabled(_authorization_enabled),
      m_token_verifier(_token_verifier) {
  // From here on every request the server reads reaches handle_request through this lambda.
  _api_server.do_on_request([this](const http_request& _request) { return handle_request(_request); });
}

// Throttling comes first, so an overloaded server answers 429 before looking at any header. The
// project header is checked before the token, so a request missing both gets 400, not 401.
http_response service::handle_request(const http_request& _request) {
  if (!m_cpu_throttling.request_allowed()) {
    return text_response(_request, http::status::too_many_requests,
                         (boost::format("Too many requests. Current CPU utilization is %1%%2%") %
                          m_cpu_throttling.get_current_utilization() % "%")
                             .str());
  }
  // A missing header and an empty one both give an empty string here and are refused alike.
  const std::string project_uid(_request["X-User-Project"]);
  if (project_uid.empty()) {
    return text_response(_request, http::status::bad_request, "\"X-User-Project\" header is required");
  }
  std::string role;
  if (m_authorization_enabled) {
    const std::string token(_request["X-User-Token"]);
    if (token.empty()) {
      return text_response(_request, http::status::unauthorized, "\"X-User-Token\" header is required");
    }
    if (m_token_verifier) {
      if (auto refusal = m_token_verifier->refusal(token, std::chrono::system_clock::now())) {
        return text_response(_request, http::status::unauthorized, std::move(refusal->text));
      }
    }
    // Only reached with authorization on; otherwise role stays empty and the deleting-role check
    // below is skipped.
    auto [token_role, error] = get_role(token);
    if (!error.empty()) {
      return text_response(_request, http::status::unauthorized, std::move(error));
    }
    role = std::move(token_role);
  }

  // The escaped target is both what is parsed and the key for kept answers, e.g. "?anchor_uid[]=a"
  // becomes "?anchor_uid%5B%5D=a".
  const std::string target = finalize_url_encoding(std::string(_request.target()));
  const auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    return text_response(_request, http::status::bad_request, "URL string parsing error: " + parsed.error().message());
  }
  const auto& url = *parsed;
  const auto parameters = url.params();
  const std::vector<std::string> segments(url.segments().begin(), url.segments().end());
  const auto method = _request.method();
  const auto illegal = [&] { return text_response(_request, http::status::bad_request, "Illegal request-target"); };
  // A trailing "/" makes an empty last segment; what follows it is not looked at.
  const auto at_end = [&](std::size_t _index) { return segments.size() <= _index || segments[_index].empty(); };

  // "/api/svel" has three segments counting none empty only after "api", so it is two segments
  // short and refused, e.g. segments are "api","svel" here.
  if (segments.size() < 3 || segments[0] != "api") {
    return illegal();
  }
  if (segments[1] == "anchors") {
    if (segments[2] != "neighbors") {
      return illegal();
    }
    // Exactly three segments: "/api/anchors/neighbors/" has an empty fourth segment and falls
    // through to the history check, which refuses it.
    if (segments.size() == 3) {
      if (method == http::verb::get) {
        return kept_or_built(_request, project_uid, target,
                             [&] { return get_neighbors(_request, project_uid, parameters); });
      }
      if (method == http::verb::delete_) {
        if (m_authorization_enabled && !may_delete(role)) {
          return text_response(_request, http::status::unauthorized,
                               "You are not authorized to perform this operation");
        }
        return delete_neighbors(_request, project_uid, parameters);
      }
      return illegal();
    }
    if (segments[3] != "history" || !at_end(4) || method != http::verb::get) {
      return illegal();
    }
    return kept_or_built(_request, project_uid, target, [&] { return get_history(_request, project_uid, parameters); });
  }
  if (segments[1] != "svel" || segments[2] != "state" || method != http::verb::get) {
    return illegal();
  }
  // The state route takes no parameters; the refusal echoes the raw, still-encoded query.
  if (!parameters.empty()) {
    return text_response(_request, http::status::bad_request, "Unknown parameters:" + std::string(url.encoded_query()));
  }
  if (!at_end(3)) {
    return illegal();
  }
  return kept_or_built(_request, project_uid, target, [&] { return get_state(_request, project_uid); });
}

http_response service::kept_or_built(const http_request& _request, const std::string& _project_uid,
                                     const std::string& _target, const kept_answers::builder& _build) {
  // A header value holds no line break, so the key is unambiguous.
  return m_kept_answers.answer(_request, _project_uid + '\n' + _target, _build);
}

// Splits the token on ".", base64-decodes the second part and reads "user" then "role" from it as
// JSON. "abc" has one part and gives a format error. Any failure returns the validator's collected
// problem text as the error, with an empty role.
std::pair<std::string, std::string> service::get_role(const std::string& _token) const {
  std::vector<std::string> parts;
  boost::split(parts, _token, boost::is_any_of("."));
  if (parts.size() < 2) {
    return {std::string(), "\"X-User-Token\" format error"};
  }
  std::string payload;
  try {
    payload = libs::core::base64_decode(parts[1]);
  } catch (const std::exception& error) {
    return {std::string(), std::string("\"X-User-Token\" decoding error: ") + error.what()};
  }
  std::ostringstream problems;
  libs::core::json::validator validator("X-User-Token", m_logger, problems, CORE_LOCATION);
  const auto parsed = libs::core::json::try_parse(payload);
  // A payload that is not JSON is recorded by the validator and caught by the ok() check below.
  const auto& document = validator.ensure_ok(parsed, "<payload>");
  if (!validator.ok()) {
    return {std::string(), problems.str()};
  }
  const auto user = validator.get_object(document, "user", "<payload>");
  if (!user) {
    return {std::string(), problems.str()};
  }
  const auto role = validator.get_string_view(*user, "role", "<payload>.user");
  if (!role) {
    return {std::string(), problems.str()};
  }
  return {std::string(*role), std::string()};
}

http_response service::response(const http_request& _request, http::status _status) {
  return text_response(_request, _status, std::string());
}

// Refusal texts and empty answers alike go out as "text/html".
http_response service::text_response(const http_request& _request, http::status _status, std::string _text) {
  return make_response(_request, _status, "text/html", std::move(_text));
}

http_response service::json_response(const http_request& _request, http::status _status, const Json::Value& _value) {
  return json_response(_request, _status, libs::core::json::to_string(_value));
}

http_response service::json_response(const http_request& _request, http::status _status, std::string _json) {
  return make_response(_request, _status, "application/json", std::move(_json));
}

// Only square brackets are escaped; every other character is left for the parser to judge.
std::string service::finalize_url_encoding(std::string _text) {
  boost::replace_all(_text, "[", "%5B");
  boost::replace_all(_text, "]", "%5D");
  return _text;
}

// Example: -3725 gives magnitude 3725, so 1 hour, 2 minutes, 5 seconds: "-01:02:05". Hours grow
// past two digits, e.g. 360000 gives "100:00:00".
std::string service::duration_to_string(std::int64_t _seconds) {
  // The magnitude of the most negative value still fits the unsigned type.
  const std::uint64_t magnitude =
      _seconds < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(_seconds) : static_cast<std::uint64_t>(_seconds);
  return (boost::format("%1%%2$02d:%3$02d:%4$02d") % (_seconds < 0 ? "-" : "") % (magnitude / 3600) %
          (magnitude % 3600 / 60) % (magnitude % 60))
      .str();
}

std::string service::calculate_estimated_time_remaining(std::uint32_t _uncompleted) const {
  const std::uint32_t anchors_in_request = m_global_settings.get_number_of_anchors_in_request();
  const std::uint32_t requests = m_global_settings.get_number_of_requests();
  const std::uint32_t timeout = m_global_settings.get_timeout_between_requests();
  // Integer division counts request batches: with 10 anchors per request, 3 requests and a
  // 5-second timeout, 25 uncompleted gives 25/10+1 = 3 batches, (4*3)/2 = 6, and 6*5 = 30 seconds,
  // "00:00:30".
  const std::uint32_t seconds = timeout * (((requests + 1) * (_uncompleted / anchors_in_request + 1)) / 2);
  return duration_to_string(seconds);
}

}  // namespace kavo::svel
