#include "store/local_objects/upload_lineage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/payload.h"
#include "store/observations/namespace_echo_chain.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The fixture's settled rename "ns-plan-1" (a.txt to b.txt at sequence 2,
// planned on base revision 7, echoed at 9, handed off to "ns-mut-1"), and
// "fu-1", the upload of the save that followed it at sequence 3 (12 bytes,
// USN 490): its untouched echo, its stable snapshot and its journal entry.
struct FollowupScene {
  FollowupScene() {
    chain.echo_response = "'responded'";
    chain.echo_parent = "'scope-root'";
    chain.plan.base = core::LocalMutationBaseV1{7, 1, "fp-7"};
    chain.post = "UPDATE local_objects SET current_placement=" + quoted(after_placement) +
                 " WHERE local_object_id=" + x(object_id_hex) + ";";
    auto& p = upload.snapshot_provenance;
    p.local_object_id = filled<core::LocalObjectId>(0x0a);
    p.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    p.platform_identity_generation = 2;
    p.sequence = 3;
    upload.expected_item_id = "item-1";
    upload.expected_parent_item_id = "scope-root";
    upload.expected_revision = 9;
    upload.client_mutation_id.fill(0x33);
    upload.snapshot_size = 12;
    upload.snapshot_md5.fill(0x6d);
    upload.creation_evidence = 100;
    upload.modified_100ns = 3;
    upload.observed_usn = 490;
    upload.namespace_content_followup = core::NamespaceContentFollowupV1{"ns-plan-1", "ns-mut-1", 9, 7, 1, "fp-7", 5};
  }

  std::string sql() const {
    const std::string object = x(object_id_hex);
    return chain.sql() +
           "INSERT INTO operation_tasks VALUES ('root-a','fu-1','plan-fu',1,'upload_content','transfer',"
           "'p3_user_mutation','[\"ev-c\"]','[\"item-1\"]',9,'[]'," +
           payload_sql.value_or(Chain::document(core::OperationPayload(upload))) + ",'idem-fu-1',3);"
           "INSERT INTO operation_attempts VALUES ('root-a','fu-1',0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);"
           "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
           "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
           "observed_size,observed_modified_100ns,after_placement,suppression_key,planned_operation_id,status,"
           "observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-c'," + object +
           ",3,'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,X'0102030405060709',490,12,3," +
           quoted(after_placement) + "," + save_suppression_key + "," + save_planned_by + ",'pending',0,3,"
           "zeroblob(32));"
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + object + ",3," + x(file_key_hex) +
           ",2,12,'md5'," + x(hex(16, 0x6d)) + ",100,3,X'0102030405060709',490,'stable',NULL,NULL,0);"
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,"
           "expected_parent_item_id,expected_revision,expected_fingerprint,expected_size,expected_placement,"
           "response_state,scan_state,echo_state,created_unix_ms) VALUES ('root-a',1,'fu-1'," + x(hex(32, 0x33)) +
           "," + object + ",3,'file_update','file','item-1','scope-root',9,'" + hex(16, 0x6d) + "',12," +
           quoted(after_placement) + ",'pending','pending','pending',0);";
  }

  Chain chain{/*target_succeeded=*/true, /*pending=*/false};
  core::UploadContentPayloadV1 upload;
  std::optional<std::string> payload_sql;  // stored in place of the upload's document
  std::string save_suppression_key = "NULL";
  std::string save_planned_by = "NULL";
};

class NamespaceFollowupUploadTest : public NamespaceEchoChainTest {
 protected:
  std::expected<bool, core::StoreError> check(const FollowupScene& scene, const std::string& change = "") {
    std::expected<bool, core::StoreError> r = false;
    // with_chain writes the chain; the rest of the scene and the change follow.
    const std::string rest = scene.sql().substr(scene.chain.sql().size());
    with_chain(scene.chain, rest + change, [&] {
      const std::string before = snapshot();
      r = core::check_namespace_content_followup_upload(conn(), "root-a", "fu-1");
      EXPECT_EQ(snapshot(), before);
    });
    return r;
  }
};

TEST_F(NamespaceFollowupUploadTest, an_upload_that_follows_a_settled_rename_exactly_matches_it) {
  auto r = check(FollowupScene());
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_TRUE(*r);
}

TEST_F(NamespaceFollowupUploadTest, anything_out_of_step_with_the_rename_answers_no) {
  struct Case {
    const char* name;
    std::function<void(FollowupScene&)> tweak;
    std::string change;
  };
  const std::vector<Case> cases = {
      // Refused before the rename is looked at.
      {"no observed USN", [](FollowupScene& s) { s.upload.observed_usn.reset(); }, ""},
      {"an unlinked creation", [](FollowupScene& s) { s.upload.unlinked_file_create = true; }, ""},
      {"32 MiB in one request", [](FollowupScene& s) { s.upload.snapshot_size = 33554432; }, ""},
      {"a byte over 500 MiB in the large mode",
       [](FollowupScene& s) {
         s.upload.snapshot_size = 524288001;
         s.upload.upload_mode_policy = core::UploadModePolicy::above_500_mib;
       },
       ""},
      // The rename itself.
      {"the rename not acknowledged", [](FollowupScene& s) { s.chain.acknowledged = false; }, ""},
      {"the rename's mutation still running",
       [](FollowupScene& s) {
         s.chain.target_state = "'running'";
         s.chain.target_finished = "NULL";
       },
       ""},
      // What the follow-up claims of it.
      {"another echoed revision",
       [](FollowupScene& s) { s.upload.namespace_content_followup->echoed_revision = 8; }, ""},
      {"another hand-off target",
       [](FollowupScene& s) { s.upload.namespace_content_followup->namespace_target_operation_id = "ns-mut-2"; },
       ""},
      {"another base fingerprint",
       [](FollowupScene& s) { s.upload.namespace_content_followup->base_fingerprint = "fp-8"; }, ""},
      {"another base size", [](FollowupScene& s) { s.upload.namespace_content_followup->base_size = 6; }, ""},
      // The upload's own rows.
      {"a receipt", {},
       "INSERT INTO mutation_receipts VALUES ('root-a','fu-1','cm','fp','acknowledged',NULL,NULL,NULL,NULL,NULL);"},
      {"a dependency", {}, plain_task("dep-x", 50) + "INSERT INTO operation_dependencies VALUES ('root-a','fu-1','dep-x');"},
      {"its save planned by a task",
       [](FollowupScene& s) {
         s.chain.pre = plain_task("plan-x2", 51);
         s.save_planned_by = "'plan-x2'";
       },
       ""},
      {"its save suppressed", [](FollowupScene& s) { s.save_suppression_key = "zeroblob(32)"; }, ""},
      {"its snapshot released", {}, "UPDATE stable_content_snapshots SET snapshot_state='released' WHERE sequence=3;"},
      {"its echo answered", {}, "UPDATE mutation_echo_expectations SET response_state='responded' "
                                "WHERE operation_id='fu-1';"},
      {"another MD5", [](FollowupScene& s) { s.upload.snapshot_md5.fill(0x6e); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FollowupScene scene;
    if (c.tweak) c.tweak(scene);
    auto r = check(scene, c.change);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(*r);
  }
  // A superseded snapshot of the same observation still matches.
  auto superseded = check(FollowupScene(), "UPDATE stable_content_snapshots SET snapshot_state='superseded' "
                                           "WHERE sequence=3;");
  ASSERT_TRUE(superseded.has_value()) << superseded.error().describe();
  EXPECT_TRUE(*superseded);
}

TEST_F(NamespaceFollowupUploadTest, an_unusable_stored_upload_is_a_failure) {
  FollowupScene huge;
  huge.upload.expected_revision = std::uint64_t{1} << 63;
  auto out_of_range = check(huge);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().category, core::StoreErrorCategory::invalid_stored_data);

  FollowupScene sizeless;
  sizeless.payload_sql = "json_remove(" + Chain::document(core::OperationPayload(sizeless.upload)) +
                         ",'$.payload.UploadContent.snapshot_size')";
  auto unreadable = check(sizeless);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().category, core::StoreErrorCategory::invalid_stored_data);

  // Not a follow-up upload at all: a plain no, its document unread.
  FollowupScene plain_upload;
  plain_upload.payload_sql = "'{}'";
  auto plain = check(plain_upload);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(*plain);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
