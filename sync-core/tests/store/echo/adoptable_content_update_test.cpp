#include "store/echo/adoptable_content_update.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/local_objects/superseded_upload_scene.h"
#include "support/bind_obligation_rows.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The scene's item stands on the base the upload started from (revision 8,
// content version 1, "fp", 5 bytes) and its plan was made on that base.
const std::string item_on_base =
    "UPDATE item_runtime_states SET applied_revision=8,pending_remote_action='none',pending_revision=NULL,"
    "base_revision=8,base_content_version=1,base_content_fingerprint='FP';";

const std::string retry_waiting =
    "UPDATE operation_attempts SET state='waiting_retry',retry_count=1,not_before_unix_ms=500,"
    "failure_category='source_invalidated_before_storage',finished_unix_ms=NULL"
    " WHERE operation_id='up-1' AND attempt_number=1;";

class AdoptableContentUpdateTest : public LocalObjectStoreTest {
 protected:
  static SupersededUpload scene() {
    SupersededUpload s;
    s.source.plan.base = core::LocalMutationBaseV1{8, 1, "fp"};
    return s;
  }

  // The snapshot the scene holds for sequence 6, captured under generation 1.
  static core::StableSnapshotFacts captured() {
    return core::StableSnapshotFacts{filled<core::LocalObjectId>(0x0a), 6, key_of(core::PlatformKeyKind::file, 0x4b),
                                     2, 10, filled<16>(0x5c), 1};
  }

  std::expected<std::optional<std::string>, core::StoreError> find(const SupersededUpload& s,
                                                                   const std::string& change,
                                                                   const core::StableSnapshotFacts& snapshot) {
    run("SAVEPOINT scene");
    seed();
    run(s.sql() + item_on_base + change);
    const std::string before = this->snapshot();
    auto r = core::find_adoptable_content_update(store(), as_root("root-a"), snapshot);
    EXPECT_EQ(this->snapshot(), before);
    run("ROLLBACK TO scene; RELEASE scene");
    return r;
  }
};

TEST_F(AdoptableContentUpdateTest, the_pending_upload_adopts_the_snapshot_it_was_stopped_for) {
  struct Case {
    const char* name;
    std::string change;
    std::string snapshot_state;
    std::optional<std::string> found;
  };
  const std::optional<std::string> up1 = "up-1";
  const std::vector<Case> cases = {
      {"superseded, first attempt cancelled by the save", "", "'superseded'", up1},
      // After a first attempt alone the upload must still be the file's
      // current upload as a superseded save, which a waiting retry is not.
      {"superseded, waiting for its first retry", retry_waiting, "'superseded'", std::nullopt},
      {"stable, waiting for its first retry", retry_waiting, "'stable'", up1},
      {"stable, first attempt cancelled", "", "'stable'", std::nullopt},
      {"released snapshot", retry_waiting, "'released'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupersededUpload s = scene();
    s.snapshot_state = c.snapshot_state;
    auto found = find(s, c.change, captured());
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(*found, c.found);
  }
}

TEST_F(AdoptableContentUpdateTest, an_upload_that_moved_on_or_whose_file_did_is_not_adopted) {
  const std::string attempt1 = " WHERE operation_id='up-1' AND attempt_number=1;";
  const std::string retry = [](int n, int retries) {
    return "INSERT INTO operation_attempts VALUES ('root-a','up-1'," + std::to_string(n) +
           ",'waiting_retry',3,500,100,NULL," + std::to_string(retries) + ",'preparation_transport_before_storage',0);";
  }(2, 1);
  struct Case {
    const char* name;
    std::string change;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"a retry after a transport failure", retry, true},
      {"a receipt", "INSERT INTO mutation_receipts VALUES ('root-a','up-1','c','r','acknowledged',NULL,NULL,1,NULL,"
                    "NULL);", false},
      {"a transfer checkpoint", "INSERT INTO transfer_checkpoints VALUES ('root-a','up-1','segment',0,0,10,10,NULL,"
                                "NULL,0);", false},
      {"a pending bind obligation on the item",
       "PRAGMA defer_foreign_keys=ON;" +
           insert("local_replacement_bind_obligations", bind_obligation,
                  {{"file_update_operation_id", "'up-1'"}, {"state", "'pending'"}, {"completed_usn", "NULL"}}) +
           ";",
       false},
      {"the attempt counted a checkpoint", "UPDATE operation_attempts SET checkpoint_revision=1" + attempt1, false},
      {"the cancelled attempt retried", "UPDATE operation_attempts SET retry_count=1" + attempt1, false},
      {"a fifth attempt",
       retry + "INSERT INTO operation_attempts VALUES ('root-a','up-1',3,'waiting_retry',3,500,100,NULL,2,"
               "'preparation_transport_before_storage',0),('root-a','up-1',4,'waiting_retry',3,500,100,NULL,3,"
               "'preparation_transport_before_storage',0),('root-a','up-1',5,'waiting_retry',3,500,100,NULL,3,"
               "'preparation_transport_before_storage',0);",
       false},
      {"the echo answered", "DROP TRIGGER mutation_echo_expectations_immutable;"
                            "UPDATE mutation_echo_expectations SET response_state='responded';", false},
      {"the file saved since", "UPDATE local_objects SET local_change_sequence=7;", false},
      {"the item's content moved on", "UPDATE item_runtime_states SET base_content_version=2;", false},
      {"remote work pending on the item",
       "UPDATE item_runtime_states SET pending_remote_action='content',pending_revision=9;", false},
      {"a viewer's scope", "UPDATE sync_scopes SET role='viewer';", false},
      {"another open echo of the item",
       "PRAGMA defer_foreign_keys=ON;INSERT INTO mutation_echo_expectations SELECT root_key,authority_generation,'up-0',zeroblob(32),"
       "local_object_id,5,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
       "expected_revision,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,"
       "echo_state,authoritative_echo_revision,request_content_version,created_unix_ms"
       " FROM mutation_echo_expectations WHERE operation_id='up-1';",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find(scene(), c.change, captured());
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(found->has_value(), c.adopted);
  }
}

TEST_F(AdoptableContentUpdateTest, the_snapshot_must_be_the_one_captured_under_the_active_authority) {
  struct Case {
    const char* name;
    core::StableSnapshotFacts snapshot;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    core::StableSnapshotFacts s = captured();
    change(s);
    cases.push_back({name, s});
  };
  with("no authority generation", [](auto& s) { s.authority_generation.reset(); });
  with("another authority generation", [](auto& s) { s.authority_generation = 2; });
  with("another size", [](auto& s) { s.size = 11; });
  with("another checksum", [](auto& s) { s.md5[0] = 0; });
  with("another identity generation", [](auto& s) { s.platform_identity_generation = 3; });
  with("another sequence", [](auto& s) { s.sequence = 7; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find(scene(), "", c.snapshot);
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_FALSE(found->has_value());
  }
}

TEST_F(AdoptableContentUpdateTest, numbers_no_stored_integer_holds_are_refused_before_any_read) {
  constexpr std::uint64_t too_big = std::uint64_t{1} << 63;
  for (int field = 0; field < 3; ++field) {
    SCOPED_TRACE(field);
    core::StableSnapshotFacts s = captured();
    (field == 0 ? s.sequence : field == 1 ? s.platform_identity_generation : s.size) = too_big;
    // No table is read: the refusal comes even from a store without them.
    run("SAVEPOINT bare; DROP TABLE stable_content_snapshots;");
    auto found = core::find_adoptable_content_update(store(), as_root("root-a"), s);
    run("ROLLBACK TO bare; RELEASE bare");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().category, core::StoreErrorCategory::invalid_input);
    EXPECT_NE(found.error().detail.find(std::to_string(too_big)), std::string::npos);
  }
}

TEST_F(AdoptableContentUpdateTest, a_failing_read_is_a_load_failure) {
  auto found = find(scene(), "DROP TABLE transfer_checkpoints;", captured());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(found.error().database.kind, core::StoreErrorKind::sqlite);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
