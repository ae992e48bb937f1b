#include "store/attempts/single_statement_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

class SingleStatementChecksTest : public LocalObjectStoreTest {
 protected:
  void SetUp() override {
    LocalObjectStoreTest::SetUp();
    seed();
    // remove-op-1's attempt 1 finished under lease 4.
    run("UPDATE operation_attempts SET state='succeeded',finished_unix_ms=2000 WHERE operation_id='remove-op-1';");
  }
  bool yes(const std::expected<bool, core::StoreError>& r) {
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  }
};

TEST_F(SingleStatementChecksTest, attempt_and_object_questions) {
  const auto root = as_root("root-a");
  EXPECT_TRUE(yes(core::attempt_succeeded_with_lease(store(), root, "remove-op-1", 4)));
  EXPECT_FALSE(yes(core::attempt_succeeded_with_lease(store(), root, "remove-op-1", 3)));
  const auto key = key_of(core::PlatformKeyKind::file, 0x4b);
  EXPECT_TRUE(yes(core::local_file_object_exists(store(), root, key, 100, 2)));
  EXPECT_FALSE(yes(core::local_file_object_exists(store(), root, key, 100, 3)));
  EXPECT_FALSE(yes(core::local_file_object_exists(store(), root, key, 101, 2)));

  auto lease = core::load_latest_attempt_lease_generation(store(), root, "remove-op-1");
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(*lease, 4u);
  auto none = core::load_latest_attempt_lease_generation(store(), root, "unknown");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is_no_rows());
}

TEST_F(SingleStatementChecksTest, a_recovery_holds_its_exact_name_slot) {
  run("INSERT INTO namespace_reservations VALUES ('root-a','scope-1','scope-root','a (1).txt','recovery','rec-1',"
      "NULL,'a (1).txt');");
  const auto root = as_root("root-a");
  EXPECT_TRUE(yes(core::recovery_reservation_exists(store(), root, {"scope-1", "scope-root", "a (1).txt", "a (1).txt"},
                                                     "rec-1")));
  EXPECT_FALSE(yes(core::recovery_reservation_exists(store(), root, {"scope-1", "scope-root", "a (1).txt", "a.txt"},
                                                      "rec-1")));
  EXPECT_FALSE(yes(core::recovery_reservation_exists(store(), root, {"scope-1", "scope-root", "a (1).txt", "a (1).txt"},
                                                      "rec-2")));
}

TEST_F(SingleStatementChecksTest, a_completed_attempt_counts_only_outside_an_authorization) {
  const auto root = as_root("root-a");
  EXPECT_TRUE(yes(core::latest_attempt_completed_unauthorized(store(), root, "remove-op-1", std::nullopt)));
  EXPECT_FALSE(yes(core::latest_attempt_completed_unauthorized(store(), root, "remove-op-1", "missing")));
  run("INSERT INTO placeholder_effect_authorizations VALUES ('root-a'," + x(hex(32, 7)) +
      ",'[\"remove-op-1\"]',1,1,'authorized');");
  EXPECT_FALSE(yes(core::latest_attempt_completed_unauthorized(store(), root, "remove-op-1", std::nullopt)));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
