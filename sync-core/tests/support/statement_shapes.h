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

// A single-row statement either found the row the case expects or found
// none; any other failure fails the case.
template <typename T, typename U>
void expect_row_or_none(const core::sql::Result<T>& r, bool found, const U& expected) {
  if (found) {
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, expected);
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_no_rows()) << r.error().describe();
  }
}

}  // namespace velmora::test
