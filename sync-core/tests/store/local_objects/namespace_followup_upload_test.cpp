#include "store/local_objects/upload_lineage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/payload.h"
#include "store/local_objects/namespace_followup_scene.h"
#include "store/observations/namespace_echo_chain.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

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
