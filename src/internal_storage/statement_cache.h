#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace kavo::svel {

// Prepared statements kept for reuse on one connection, keyed by their text.
// Preparing costs more than running most of the storage's statements.
class statement_cache {
 public:
  // One use of a statement: unbound when taken, reset when given back (also
  // after an error), so no read stays open between two calls.
  class lease {
   public:
    lease(lease&& _other) noexcept;
    lease& operator=(lease&&) = delete;
    ~lease();

    SQLite::Statement& operator*() const { return *m_statement; }
    SQLite::Statement* operator->() const { return m_statement; }

   private:
    friend class statement_cache;
    lease(SQLite::Statement& _statement, bool* _in_use, std::unique_ptr<SQLite::Statement> _own);

    SQLite::Statement* m_statement;
    bool* m_in_use;                            // the cached entry's flag; null for a one-off statement
    std::unique_ptr<SQLite::Statement> m_own;  // a one-off statement while the cached one is taken
  };

  explicit statement_cache(SQLite::Database& _database);

  // _text must outlive the cache: it is kept as the key without a copy.
  lease get(std::string_view _text);
  // A text assembled for the call (lists of ids or uids): kept with its
  // statement while it is among the most recently used.
  lease get_assembled(std::string _text);

  static constexpr std::size_t max_assembled = 64;

 private:
  struct entry {
    std::unique_ptr<SQLite::Statement> statement;
    bool in_use = false;
    std::uint64_t last_use = 0;
    std::unique_ptr<const std::string> owned_text;  // the key's text, for assembled ones
  };
  using entries = std::unordered_map<std::string_view, entry>;

  lease take(entries::iterator _found);
  // Makes room for one more assembled statement.
  void evict_assembled();

  SQLite::Database& m_database;
  entries m_entries;
  std::size_t m_assembled = 0;
  std::uint64_t m_uses = 0;
};

}  // namespace kavo::svel
