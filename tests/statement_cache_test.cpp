#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/exception.h"
#include "internal_storage/statement_cache.h"

namespace kavo::svel {
namespace {

std::string select_number(int _number) {
  return "SELECT " + std::to_string(_number) + " UNION ALL SELECT " + std::to_string(_number + 1) + ";";
}

int first_number(SQLite::Statement& _statement) {
  return _statement.executeStep() ? _statement.getColumn(0).getInt() : -1;
}

// Statements the connection holds prepared now.
int prepared_statements(SQLite::Database& _database) {
  int count = 0;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(_database.getHandle(), nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(_database.getHandle(), statement)) {
    ++count;
  }
  return count;
}

// Texts assembled per call come and go within a bound; the storage's fixed
// texts stay however many assembled ones pass by.
TEST(statement_cache, assembled_statements_are_bounded_and_fixed_ones_stay) {
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
  statement_cache statements(database);
  {
    auto fixed = statements.get("SELECT 1000;");
    ASSERT_EQ(first_number(*fixed), 1000);
  }
  for (int round = 0; round < 3; ++round) {
    for (int number = 0; number < 3 * static_cast<int>(statement_cache::max_assembled); ++number) {
      auto lease = statements.get_assembled(select_number(number));
      ASSERT_EQ(first_number(*lease), number) << "round " << round;
    }
  }
  EXPECT_EQ(prepared_statements(database), static_cast<int>(statement_cache::max_assembled) + 1);
  auto fixed = statements.get("SELECT 1000;");
  EXPECT_EQ(first_number(*fixed), 1000);
  EXPECT_EQ(prepared_statements(database), static_cast<int>(statement_cache::max_assembled) + 1);
}

// A lease given back half read starts over, unbound, the next time; a second
// lease while one is out is refused rather than resetting the first one's rows.
TEST(statement_cache, a_lease_is_reset_when_given_back_and_only_one_is_out_at_a_time) {
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
  statement_cache statements(database);
  const std::string text = "SELECT :value UNION ALL SELECT 2;";
  {
    auto first = statements.get(text);
    first->bind(":value", 1);
    ASSERT_EQ(first_number(*first), 1);
    EXPECT_THROW(statements.get(text), libs::core::check_failed_exception);
    EXPECT_THROW(statements.get_assembled("SELECT 3;"), libs::core::check_failed_exception);
    ASSERT_TRUE(first->executeStep());
    EXPECT_EQ(first->getColumn(0).getInt(), 2);
  }
  auto again = statements.get(text);
  ASSERT_TRUE(again->executeStep());
  EXPECT_TRUE(again->getColumn(0).isNull());
  statement_cache::lease moved(std::move(again));
  ASSERT_TRUE(moved->executeStep());
  EXPECT_EQ(moved->getColumn(0).getInt(), 2);
}

}  // namespace
}  // namespace kavo::svel
