#include "store/attempts/single_statement_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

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

// The fixture's clean file (sequence 1) on base revision 8, whose next
// observation was a rename towards `component`, accepted and then cancelled
// by the platform, so the journal kept it suppressed and unplanned.
std::string cancelled_rename_to(const std::string& component, const std::string& folded,
                                const std::string& completion = "'cancelled'",
                                const std::string& status = "'suppressed'") {
  const std::string destination = placement_json(folded, component, "root_anchor", root_dir_hex);
  return "UPDATE platform_item_links SET identity_generation=2 WHERE item_id='item-1';"
         "UPDATE local_objects SET base_remote_revision=8,base_content_size=5,base_fingerprint='fp',"
         "base_content_version=1 WHERE local_object_id=" + x(object_id_hex) + ";"
         "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,status,observed_unix_ms,"
         "durable_order,replay_facts_digest) VALUES ('root-a','ev-r'," + x(object_id_hex) + ",2,'cfapi','renamed'," +
         x(file_key_hex) + ",2,100,X'0102030405060709',490,5,0,'" + object_placement(false) + "','" + destination +
         "'," + status + ",0,9,zeroblob(32));"
         "INSERT INTO preoperation_proposals VALUES ('root-a','prop-1',zeroblob(32),'ev-r'," + x(object_id_hex) +
         ",2,'rename','" + object_placement(false) + "','" + destination +
         "','accepted'," + completion + ",NULL,NULL,NULL,NULL,NULL,0,1000);";
}

TEST_F(SingleStatementChecksTest, a_cancelled_rename_is_told_apart_by_its_temporary_target_name) {
  const auto root = as_root("root-a");
  core::LocalObjectId::Bytes id{};
  id.fill(0x0a);
  const core::LocalObjectId object(id);
  struct Case {
    const char* name;
    std::string rows;
    std::int64_t sequence;
    std::string placement;
    bool temporary;
  };
  const std::string here = object_placement(false);
  const std::string rename = cancelled_rename_to("0a1b2c3d", "0a1b2c3d");
  const std::vector<Case> cases = {
      {"eight hexadecimal digits", rename, 1, here, true},
      {"eight upper-case hexadecimal digits", cancelled_rename_to("0A1B2C3D", "0a1b2c3d"), 1, here, true},
      {"an ordinary name", cancelled_rename_to("b.txt", "b.txt"), 1, here, false},
      {"asked at another sequence", rename, 2, here, false},
      {"asked at the largest sequence", rename, std::numeric_limits<std::int64_t>::max(), here, false},
      {"asked for another placement", rename, 1, object_placement(true), false},
      {"the rename was completed", cancelled_rename_to("0a1b2c3d", "0a1b2c3d", "'completed'"), 1, here, false},
      {"the object changed since",
       rename + "UPDATE local_objects SET dirty_state='dirty' WHERE local_object_id=" + x(object_id_hex) + ";", 1,
       here, false},
      {"the link validated elsewhere", rename + "UPDATE platform_item_links SET last_validated_usn=499;", 1, here,
       false},
      {"the journal entry not suppressed", cancelled_rename_to("0a1b2c3d", "0a1b2c3d", "'cancelled'", "'pending'"), 1,
       here, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT rename;" + c.rows);
    const std::string before = snapshot();
    auto r = core::cancelled_rename_targets_temporary_name(store(), root, object, c.sequence, c.placement);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(*r, c.temporary);
    EXPECT_EQ(snapshot(), before);
    run("ROLLBACK TO rename; RELEASE rename;");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
