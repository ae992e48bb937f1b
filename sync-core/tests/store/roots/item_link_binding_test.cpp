#include <gtest/gtest.h>

#include "store/roots/item_link_binding.h"
#include "support/fresh_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

using ItemLinkBinding = FreshStoreTest;

TEST_F(ItemLinkBinding, a_negative_revision_is_refused_before_any_read) {
  const RootKey root = RootKey::from("r").value();
  auto negative = item_link_binding_check(store(), root, "i", "s", -1, false);
  ASSERT_FALSE(negative);
  EXPECT_FALSE(negative.error().database);

  for (bool present : {false, true}) {
    auto none = item_link_binding_check(store(), root, "i", "s", 0, present);
    ASSERT_TRUE(none) << none.error().database->describe();
    EXPECT_FALSE(*none);
  }

  auto shape = conn().describe_statement(item_link_binding_sql);
  ASSERT_TRUE(shape) << shape.error().describe();
  EXPECT_EQ(shape->parameter_count, 5);
  EXPECT_EQ(shape->column_count, 1);
  EXPECT_EQ(shape->trailing_text, "");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
