#include "store/db/item_kind_column.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmora::core::sql {
namespace {
namespace VELMORA_UNITY_ID {

class ItemKindColumnTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_.file("t.sqlite"), OpenMode::read_write_create);
    ASSERT_TRUE(c) << c.error().describe();
    conn_.emplace(std::move(*c));
  }
  Result<ItemKind> read(const std::string& value) {
    return conn_->query_single_row("SELECT " + value, {}, [](const Row& row) { return read_item_kind_column(row, 0); },
                                   Caching::uncached);
  }
  std::optional<Connection> conn_;
};

TEST_F(ItemKindColumnTest, only_the_two_exact_words_read) {
  EXPECT_EQ(read("'file'").value(), ItemKind::file);
  EXPECT_EQ(read("'folder'").value(), ItemKind::folder);
  struct Case {
    std::string value;
    DatabaseErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"'File'", DatabaseErrorKind::invalid_query},   {"''", DatabaseErrorKind::invalid_query},
      {"'files'", DatabaseErrorKind::invalid_query},  {"'symlink'", DatabaseErrorKind::invalid_query},
      {"NULL", DatabaseErrorKind::invalid_column_type}, {"1", DatabaseErrorKind::invalid_column_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = read(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.expected);
    EXPECT_EQ(r.error().column, 0);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core::sql
