#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/bind_obligation_rows.h"
#include "support/checked_keys.h"
#include "support/reconciler_test.h"
#include "support/schema_db.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_root;
using test::bind_obligation;
using test::blob;

std::array<std::uint8_t, 32> filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return a;
}

// item-1's link still shows the old file (key 0xa2, generation 1, USN 1);
// its pending obligation "op-4", prepared once, and another never-attempted
// obligation of item-2 both bind the same new file 0xb1.
class BindDeferralTest : public test::ReconcilerTest {
 protected:
  void SetUp() override {
    ReconcilerTest::SetUp();
    const test::Cols pending = {{"state", "'pending'"}, {"completed_usn", "NULL"}};
    seed_unchecked(
        std::string(test::root_a_at_authority_1) +
        "INSERT INTO platform_item_links(root_key, item_id, scope_id, link_token, identity_generation,"
        " platform_local_identity, last_validated_usn, link_state) VALUES ('root-a', 'item-1', 'scope-1', " +
        blob(32, 0x7e) + ", 1, " + blob(32, 0xa2) + ", 1, 'present');" +
        test::insert("local_replacement_bind_obligations", test::with(bind_obligation, pending),
                     {{"attempt_count", "1"}}) + ";" +
        test::insert("local_replacement_bind_obligations", test::with(bind_obligation, pending),
                     {{"item_id", "'item-2'"}, {"file_update_operation_id", "'op-5'"}}) + ";");
  }
  BindAttempt attempt() {
    return BindAttempt{"item-1", "op-4", 1, 1, LinkToken(filled(0x7e)), LocalObjectId(filled(0xb1))};
  }
  std::string obligations() {
    return text("SELECT group_concat(item_id || '=' || state || '/' || coalesce(failure_category, '-'), ' ') FROM"
                " (SELECT * FROM local_replacement_bind_obligations ORDER BY item_id)");
  }
};

TEST_F(BindDeferralTest, a_bind_in_use_is_kept_for_a_retry_and_the_other_binds_of_its_file_give_way) {
  auto deferred = rec().defer_bind_for_file_in_use(as_root("root-a"), attempt());
  ASSERT_TRUE(deferred) << deferred.error().describe();
  EXPECT_TRUE(*deferred);
  EXPECT_EQ(obligations(), "item-1=pending/file_in_use item-2=superseded/-");
}

TEST_F(BindDeferralTest, an_attempt_that_is_no_longer_current_changes_nothing) {
  BindAttempt other_count = attempt();
  other_count.attempt_count = 2;
  BindAttempt other_token = attempt();
  other_token.link_token = LinkToken(filled(0x7f));
  BindAttempt other_authority = attempt();
  other_authority.authority_generation = 2;
  BindAttempt out_of_range = attempt();
  out_of_range.attempt_count = ~std::uint64_t{0};
  const std::string before = test::image(conn());
  for (const BindAttempt& a : {other_count, other_token, other_authority, out_of_range}) {
    auto deferred = rec().defer_bind_for_file_in_use(as_root("root-a"), a);
    ASSERT_TRUE(deferred) << deferred.error().describe();
    EXPECT_FALSE(*deferred);
    EXPECT_EQ(test::image(conn()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
