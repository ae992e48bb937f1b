#include "store/echo/replacement_echo_lookups.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/observations/echo_bind_obligation.h"
#include "store/operation_tasks/replacement_bind_fixture.h"
#include "store/reservations/bind_classification.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class ReplacementBindStatesTest : public ReplacementBindStoreTest {
 protected:
  std::expected<bool, core::StoreError> old_object_accounted() {
    return core::replacement_bind_states_for_old_object(store(), as_root("root-a"),
                                                        core::LocalObjectId(filled<32>(0xa1)));
  }
  std::expected<bool, core::StoreError> bindable() {
    return core::load_bind_obligation_for_echo(store(), as_root("root-a"), as_operation("op-4"));
  }
};

// The fixture's upload was planned without a source plan, so its bind does
// not account for the replaced file.
TEST_F(ReplacementBindStatesTest, a_bind_whose_upload_has_no_plan_accounts_for_nothing) {
  const std::string before = tables();
  auto r = old_object_accounted();
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(*r);
  EXPECT_EQ(tables(), before);
  exec("PRAGMA foreign_keys=OFF; ALTER TABLE mutation_receipts RENAME TO gone;");
  auto failed = old_object_accounted();
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is_database()) << failed.error().describe();
  EXPECT_EQ(failed.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(failed.error().database.kind, core::StoreErrorKind::sqlite);
}

// Only an open obligation of the echo's item is looked at, and it is
// bindable exactly when its classification gives the link's token.
TEST_F(ReplacementBindStatesTest, an_echo_is_bindable_through_its_items_open_obligation) {
  auto completed = bindable();
  ASSERT_TRUE(completed) << completed.error().describe();
  EXPECT_FALSE(*completed);

  rewrite_obligation({{"state", "'pending'"}, {"completed_usn", "NULL"}});
  auto open = core::read_replacement_bind_obligation(store(), as_root("root-a"), std::nullopt, "item-1", 1);
  ASSERT_TRUE(open) << open.error().describe();
  ASSERT_EQ(open->size(), 1u);
  auto classified = core::classify_replacement_bind(store(), as_root("root-a"), open->front());
  ASSERT_TRUE(classified) << classified.error().describe();
  auto pending = bindable();
  ASSERT_TRUE(pending) << pending.error().describe();
  EXPECT_EQ(*pending, classified->has_value());

  auto unknown = core::load_bind_obligation_for_echo(store(), as_root("root-a"), as_operation("op-9"));
  ASSERT_TRUE(unknown) << unknown.error().describe();
  EXPECT_FALSE(*unknown);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
