/*
 * Serves reading requests from bodies kept per key for the current data version. answer reads the
 * version and lets follow drop everything if it changed. It then returns a kept body, or builds a
 * new answer and keeps it when the status is 200. Hits and misses are counted for the metrics
 * page.
 */
#include "api_server/kept_answers_impl.h"

#include <exception>

#include <boost/optional.hpp>

namespace kavo::svel {

kept_answers_impl::kept_answers_impl(internal_storage& _internal_storage, const libs::core::component_logger& _logger,
                                     std::size_t _max_bytes)
    : m_internal_storage(_internal_storage), m_logger(_logger), m_max_bytes(_max_bytes) {}

http_response kept_answers_impl::answer(const http_request& _request, const std::string& _key, const builder& _build) {
  boost::optional<internal_storage::data_version> version;
  try {
    version = m_internal_storage.get_data_version();
  } catch (const std::exception&) {
    // A file that cannot be read now: the endpoint answers as it would
    // without kept answers (a refusal of its parameters still comes first).
    m_logger.log_exception(CORE_LOCATION);
    ++m_counts.misses;
    return _build();
  }
  follow(*version);
  if (const auto kept = m_bodies.find(_key); kept != m_bodies.end()) {
    ++m_counts.hits;
    // Only the body is kept; the status, content type and the rest of the response are made anew
    // for this request.
    return make_response(_request, boost::beast::http::status::ok, "application/json", kept->second);
  }
  ++m_counts.misses;
  auto built = _build();
  if (built.result() == boost::beast::http::status::ok) {
    keep(_key, built.body());
  }
  return built;
}

void kept_answers_impl::follow(const internal_storage::data_version& _version) {
  if (_version != m_version) {
    m_bodies.clear();
    m_bytes = 0;
    m_version = _version;
  }
}

void kept_answers_impl::keep(const std::string& _key, const std::string& _body) {
  const std::size_t bytes = _key.size() + _body.size();
  if (bytes > m_max_bytes) {
    return;
  }
  // Instead of evicting one entry, everything goes: with 30 MiB held of 32, a 3 MiB answer empties
  // the map and is then kept alone.
  if (m_bytes + bytes > m_max_bytes) {
    m_bodies.clear();
    m_bytes = 0;
  }
  // An existing key keeps its first body, and the byte count is not raised for it.
  if (m_bodies.emplace(_key, _body).second) {
    m_bytes += bytes;
  }
}

}  // namespace kavo::svel
