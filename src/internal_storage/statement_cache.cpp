#include "internal_storage/statement_cache.h"

#include <string>
#include <utility>

namespace kavo::svel {

statement_cache::lease::lease(SQLite::Statement& _statement, bool* _in_use, std::unique_ptr<SQLite::Statement> _own)
    : m_statement(&_statement), m_in_use(_in_use), m_own(std::move(_own)) {
  if (m_in_use != nullptr) {
    *m_in_use = true;
  }
}

statement_cache::lease::lease(lease&& _other) noexcept
    : m_statement(_other.m_statement), m_in_use(_other.m_in_use), m_own(std::move(_other.m_own)) {
  _other.m_statement = nullptr;
  _other.m_in_use = nullptr;
}

statement_cache::lease::~lease() {
  if (m_statement == nullptr) {
    return;
  }
  m_statement->tryReset();
  if (m_in_use != nullptr) {
    *m_in_use = false;
  }
}

statement_cache::statement_cache(SQLite::Database& _database) : m_database(_database) {}

statement_cache::lease statement_cache::get(std::string_view _text) {
  auto found = m_entries.find(_text);
  if (found == m_entries.end()) {
    entry fresh;
    fresh.statement = std::make_unique<SQLite::Statement>(m_database, std::string(_text));
    found = m_entries.emplace(_text, std::move(fresh)).first;
  }
  return take(found);
}

statement_cache::lease statement_cache::get_assembled(std::string _text) {
  auto found = m_entries.find(_text);
  if (found == m_entries.end()) {
    if (m_assembled >= max_assembled) {
      evict_assembled();
    }
    entry fresh;
    fresh.owned_text = std::make_unique<const std::string>(std::move(_text));
    fresh.statement = std::make_unique<SQLite::Statement>(m_database, *fresh.owned_text);
    const std::string_view key = *fresh.owned_text;
    found = m_entries.emplace(key, std::move(fresh)).first;
    ++m_assembled;
  }
  return take(found);
}

statement_cache::lease statement_cache::take(entries::iterator _found) {
  entry& cached = _found->second;
  cached.last_use = ++m_uses;
  if (cached.in_use) {
    // Taken by a caller further up the stack: it keeps its rows.
    auto own = std::make_unique<SQLite::Statement>(m_database, std::string(_found->first));
    auto& statement = *own;
    return lease(statement, nullptr, std::move(own));
  }
  cached.statement->clearBindings();
  return lease(*cached.statement, &cached.in_use, nullptr);
}

void statement_cache::evict_assembled() {
  auto oldest = m_entries.end();
  for (auto candidate = m_entries.begin(); candidate != m_entries.end(); ++candidate) {
    const entry& cached = candidate->second;
    if (cached.owned_text && !cached.in_use &&
        (oldest == m_entries.end() || cached.last_use < oldest->second.last_use)) {
      oldest = candidate;
    }
  }
  if (oldest != m_entries.end()) {
    m_entries.erase(oldest);
    --m_assembled;
  }
}

}  // namespace kavo::svel
