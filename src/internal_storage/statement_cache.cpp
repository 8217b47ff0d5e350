/*
 * Prepared statements are handed out one lease at a time over a single connection. take finds or
 * prepares the statement for a text, stamps it with a rising use count and clears its bindings.
 * The returned lease raises the cache's m_leased flag, and its destructor resets the statement and
 * lowers the flag again. Fixed texts stay cached for good; assembled texts are capped at
 * max_assembled, and the least recently used one is evicted to make room.
 */
#include "internal_storage/statement_cache.h"

#include <string>
#include <utility>

#include "core/exception.h"

namespace kavo::svel {

statement_cache::lease::lease(SQLite::Statement& _statement, bool& _leased)
    : m_statement(&_statement), m_leased(&_leased) {
  *m_leased = true;
}

// The source is nulled so that only the new lease resets the statement and clears the flag; the
// moved-from destructor returns early.
statement_cache::lease::lease(lease&& _other) noexcept : m_statement(_other.m_statement), m_leased(_other.m_leased) {
  _other.m_statement = nullptr;
  _other.m_leased = nullptr;
}

statement_cache::lease::~lease() {
  if (m_leased == nullptr) {
    return;
  }
  // tryReset reports failure by its return value rather than throwing, which a destructor needs.
  m_statement->tryReset();
  *m_leased = false;
}

statement_cache::statement_cache(SQLite::Database& _database) : m_database(_database) {}

statement_cache::lease statement_cache::get(std::string_view _text) {
  return take(_text, false);
}

statement_cache::lease statement_cache::get_assembled(std::string_view _text) {
  return take(_text, true);
}

statement_cache::lease statement_cache::take(std::string_view _text, bool _assembled) {
  // A second lease would reset the rows the first one is reading.
  CORE_CHECK(!m_leased);
  auto found = m_entries.find(_text);
  if (found == m_entries.end()) {
    // Eviction runs only on a miss and before inserting, so the count never exceeds max_assembled:
    // with 64 assembled entries held, the 65th new text first drops the oldest.
    if (_assembled && m_assembled >= max_assembled) {
      evict_assembled();
    }
    entry fresh;
    // The entry is inserted only after preparing succeeds, so a text that fails to prepare leaves
    // no entry behind.
    fresh.statement = std::make_unique<SQLite::Statement>(m_database, std::string(_text));
    fresh.assembled = _assembled;
    found = m_entries.emplace(std::string(_text), std::move(fresh)).first;
    m_assembled += _assembled ? 1 : 0;
  }
  entry& cached = found->second;
  cached.last_use = ++m_uses;
  // Values bound under an earlier lease must not carry over into this use.
  cached.statement->clearBindings();
  return lease(*cached.statement, m_leased);
}

void statement_cache::evict_assembled() {
  auto oldest = m_entries.end();
  // A linear scan over all entries that skips fixed ones; the smallest last_use is the least
  // recently taken.
  for (auto candidate = m_entries.begin(); candidate != m_entries.end(); ++candidate) {
    if (candidate->second.assembled &&
        (oldest == m_entries.end() || candidate->second.last_use < oldest->second.last_use)) {
      oldest = candidate;
    }
  }
  if (oldest != m_entries.end()) {
    m_entries.erase(oldest);
    --m_assembled;
  }
}

}  // namespace kavo::svel
