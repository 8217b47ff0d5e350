#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace kavo::svel {

// Prepared statements kept for reuse on one connection, keyed by copies of
// their text. Preparing costs more than running most of the storage's
// statements.
class statement_cache {
 public:
  // One use of a statement: unbound when taken, reset when given back (also
  // after an error), so no read stays open between two calls. One lease at a
  // time: every storage operation reads its rows out before it returns.
  class lease {
   public:
    lease(lease&& _other) noexcept;
    lease& operator=(lease&&) = delete;
    ~lease();

    SQLite::Statement& operator*() const { return *m_statement; }
    SQLite::Statement* operator->() const { return m_statement; }

   private:
    friend class statement_cache;
    lease(SQLite::Statement& _statement, bool& _leased);

    SQLite::Statement* m_statement;
    bool* m_leased;  // the cache's flag, null once moved from
  };

  explicit statement_cache(SQLite::Database& _database);

  // A statement of the storage's own fixed texts, kept for the connection's life.
  lease get(std::string_view _text);
  // A text assembled for the call (lists of ids or uids): kept while it is
  // among the most recently used.
  lease get_assembled(std::string_view _text);

  static constexpr std::size_t max_assembled = 64;

 private:
  struct entry {
    std::unique_ptr<SQLite::Statement> statement;
    bool assembled = false;
    std::uint64_t last_use = 0;
  };
  // Ordered by the text, so a lookup by a view copies nothing.
  using entries = std::map<std::string, entry, std::less<>>;

  lease take(std::string_view _text, bool _assembled);
  // Makes room for one more assembled statement.
  void evict_assembled();

  SQLite::Database& m_database;
  entries m_entries;
  std::size_t m_assembled = 0;
  std::uint64_t m_uses = 0;
  bool m_leased = false;
};

}  // namespace kavo::svel
