#pragma once

// Checks that statement texts compile on the store's schema to the number of
// parameters their callers bind and of columns their readers take, and hold
// one statement only (the runners compile the first and drop the rest).

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::test {

struct StatementShape {
  const char* name;
  std::string_view text;
  int parameters;
  int columns;
};

inline void expect_statement_shapes(core::sql::Connection& conn, std::span<const StatementShape> cases) {
  for (const StatementShape& c : cases) {
    SCOPED_TRACE(c.name);
    auto shape = conn.describe_statement(c.text);
    ASSERT_TRUE(shape) << shape.error().describe();
    EXPECT_EQ(shape->parameter_count, c.parameters);
    EXPECT_EQ(shape->column_count, c.columns);
    EXPECT_EQ(shape->trailing_text, "");
  }
}

}  // namespace velmora::test
