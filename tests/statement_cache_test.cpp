#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "internal_storage/statement_cache.h"

namespace kavo::svel {
namespace {

std::string select_number(int _number) {
  return "SELECT " + std::to_string(_number) + ";";
}

int first_number(SQLite::Statement& _statement) {
  return _statement.executeStep() ? _statement.getColumn(0).getInt() : -1;
}

// Texts assembled per call come and go; one still in use when its room is
// needed must keep its rows.
TEST(statement_cache, assembled_statements_are_bounded_and_one_in_use_is_never_dropped) {
  SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
  statement_cache statements(database);
  auto held = statements.get_assembled("SELECT 1000 UNION ALL SELECT 1001;");
  ASSERT_EQ(first_number(*held), 1000);
  for (int round = 0; round < 3; ++round) {
    for (int number = 0; number < 3 * static_cast<int>(statement_cache::max_assembled); ++number) {
      auto lease = statements.get_assembled(select_number(number));
      ASSERT_EQ(first_number(*lease), number);
    }
  }
  ASSERT_TRUE(held->executeStep());
  EXPECT_EQ(held->getColumn(0).getInt(), 1001);

  // The same text taken twice at once: the second gets a statement of its own.
  auto outer = statements.get_assembled(select_number(7));
  auto inner = statements.get_assembled(select_number(7));
  EXPECT_EQ(first_number(*outer), 7);
  EXPECT_EQ(first_number(*inner), 7);
}

}  // namespace
}  // namespace kavo::svel
