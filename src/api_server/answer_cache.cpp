/*
 * Answers are kept in one map tied to a single data version; find and keep both call follow first,
 * so a version change empties the map before any lookup or insert.
 */
#include "api_server/answer_cache.h"

namespace kavo::svel {

const std::string* answer_cache::find(const std::string& _key, const internal_storage::data_version& _version) {
  follow(_version);
  const auto found = m_answers.find(_key);
  return found == m_answers.end() ? nullptr : &found->second;
}

void answer_cache::keep(const std::string& _key, const internal_storage::data_version& _version,
                        const std::string& _answer) {
  follow(_version);
  const std::size_t bytes = _key.size() + _answer.size();
  if (bytes > m_max_bytes) {
    return;
  }
  // No single entry is evicted: with a 10-byte limit and 8 bytes held, a 4-byte entry empties the
  // map and is then the only one kept.
  if (m_bytes + bytes > m_max_bytes) {
    m_answers.clear();
    m_bytes = 0;
  }
  if (m_answers.emplace(_key, _answer).second) {
    m_bytes += bytes;
  }
}

void answer_cache::follow(const internal_storage::data_version& _version) {
  if (_version != m_version) {
    m_answers.clear();
    m_bytes = 0;
    m_version = _version;
  }
}

}  // namespace kavo::svel
