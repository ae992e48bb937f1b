#include "store/echo/same_content_proof.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/operation/samples.h"
#include "store/echo/same_content_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const std::string object_row = " WHERE local_object_id=" + x(object_id_hex);

TEST_F(SameContentProofTest, load_same_content_proof_reads_the_facts_of_a_file_rewritten_with_its_base) {
  seed_same_content();
  const std::string before = snapshot();
  auto r = proof();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  ASSERT_TRUE(r->has_value());
  const core::SameContentProof& p = **r;
  EXPECT_EQ(p.local_object_id.hex(), object_id_hex);
  EXPECT_EQ(p.platform_key, key_of(core::PlatformKeyKind::file, 0x4b));
  EXPECT_EQ(p.platform_identity_generation, 2u);
  EXPECT_EQ(p.creation_evidence, 100u);
  EXPECT_EQ(p.current_size, 5u);
  // The journal id 01…08 kept as one number whose bytes come back unchanged.
  EXPECT_EQ(p.journal_id, 0x0102030405060708u);
  EXPECT_EQ(p.journal_id_bytes(), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(p.observed_usn, 600u);
  EXPECT_EQ(p.local_change_sequence, 2u);
  EXPECT_EQ(p.last_event_id, "ev-2");
  EXPECT_EQ(p.current_placement, same_placement);
  EXPECT_EQ(p.linked_item_id, "item-1");
  EXPECT_EQ(p.linked_scope_id, "scope-1");
  EXPECT_EQ(p.base_remote_revision, 8u);
  EXPECT_EQ(p.base_content_version, 3u);
  EXPECT_EQ(p.base_fingerprint, same_hash);
  EXPECT_EQ(p.component, "a.txt");
  EXPECT_EQ(p.stable_parent_kind, core::StableParentKind::root_anchor);
  EXPECT_EQ(p.stable_parent_platform_key, key_of(core::PlatformKeyKind::folder, 0x5a));
  EXPECT_EQ(p.last_validated_usn, 500u);
  EXPECT_EQ(p.link_token.hex(), token_hex);
  EXPECT_EQ(p.platform_local_identity, p.platform_key);
  EXPECT_EQ(p.identity_generation, 2u);
  EXPECT_FALSE(p.parent_link_token.has_value());
  EXPECT_FALSE(p.parent_link_identity_generation.has_value());
  EXPECT_EQ(p.active_authority_generation, 1u);
  EXPECT_EQ(core::hex_lower(p.registration_tag), tag_hex);
  EXPECT_FALSE(p.remote_content_pending);
  EXPECT_FALSE(p.writer_echo.has_value());
  EXPECT_FALSE(p.writer_echo_form);
  EXPECT_EQ(core::same_content_writer_proved(p), 600u);
  EXPECT_EQ(core::same_content_writer_authority(p), 1u);
  EXPECT_EQ(snapshot(), before);
  // Asking again gives an equal proof.
  auto again = proof();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, p);
}

std::string pending_entries(int from, int to) {
  std::string out = "UPDATE local_objects SET local_change_sequence=" + std::to_string(to) + ",last_event_id='ev-" +
                    std::to_string(to) + "'" + object_row + ";";
  for (int s = from; s <= to; ++s) out += same_content_entry(s, "content_modified", "pending");
  return out;
}

// Each case moves one fact of the base scenario.
TEST_F(SameContentProofTest, load_same_content_proof_needs_every_fact_of_the_candidate) {
  struct Case {
    const char* name;
    std::string setup;
    bool proven;
  };
  const std::vector<Case> cases = {
      {"as seeded", "", true},
      {"applied revision below the base without a writer echo",
       "UPDATE item_runtime_states SET applied_revision=7 WHERE item_id='item-1'", false},
      {"object clean", "UPDATE local_objects SET dirty_state='clean'" + object_row, false},
      {"scope of a reader", "UPDATE sync_scopes SET role='reader'", false},
      {"tree size differs from the base", "UPDATE sync_tree_items SET size=6 WHERE item_id='item-1'", false},
      {"hash differs only in case",
       "UPDATE sync_tree_items SET content_hash=upper(content_hash) WHERE item_id='item-1'", true},
      {"conflict on the item",
       "UPDATE item_runtime_states SET conflict_state='detected',pending_remote_action='content',"
       "pending_revision=9 WHERE item_id='item-1'",
       false},
      {"link validated above the object's USN",
       "UPDATE platform_item_links SET last_validated_usn=601 WHERE item_id='item-1'", false},
      {"link names another generation", "UPDATE item_runtime_states SET platform_identity_generation=3", false},
      {"16 pending scans", pending_entries(3, 17), true},
      {"17 pending scans", pending_entries(3, 18), false},
      {"an older scan of the same content", pending_entries(3, 3), true},
      {"an older scan at a later USN",
       same_content_entry(3, "content_modified", "pending", same_placement, 700) + pending_entries(4, 4), false},
      {"a later snapshot without a writer echo",
       "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",2," + x(file_key_hex) +
           ",2,5,'md5'," + same_hash_blob + ",100,0," + same_journal_id + ",600,'stable',NULL,NULL,0)",
       false},
      {"a remote apply still open on the item",
       "INSERT INTO operation_tasks VALUES ('root-a','apply-op-1','plan',1,'apply_remote_file','remote_apply',"
       "'p2_safety','[]','[\"item-1\"]',8,'[]','{}','idem-apply-op-1',2);"
       "INSERT INTO operation_attempts VALUES ('root-a','apply-op-1',1,'running',4,NULL,1000,NULL,0,NULL,0);"
       "INSERT INTO remote_apply_checkpoints VALUES ('root-a','apply-op-1','idem-apply-op-1',1,'item-1',8," +
           x(token_hex) + ",2,'update_online_only','online_only','effect_started',NULL,NULL)",
       false},
      {"a remote apply committed", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed_same_content();
    if (std::string(c.name) == "a remote apply committed") {
      run(cases[cases.size() - 2].setup +
          ";UPDATE remote_apply_checkpoints SET phase='writer_committed' WHERE operation_id='apply-op-1'");
    } else if (!c.setup.empty()) {
      run(c.setup);
    }
    auto r = proof();
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(r->has_value(), c.proven);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(SameContentProofTest, load_same_content_proof_reports_a_newer_remote_revision_waiting) {
  seed_same_content();
  run("UPDATE sync_tree_items SET revision=10,content_hash='ffffffffffffffffffffffffffffffff' WHERE "
      "item_id='item-1';"
      "UPDATE item_runtime_states SET pending_remote_action='content',pending_revision=10,"
      "pending_content_fingerprint='ffffffffffffffffffffffffffffffff' WHERE item_id='item-1'");
  auto r = proof();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->remote_content_pending);
  EXPECT_FALSE((*r)->writer_echo.has_value());
}

TEST_F(SameContentProofTest, load_same_content_proof_takes_the_system_s_own_upload_as_the_writer) {
  struct Case {
    const char* name;
    std::string ack;  // the native acknowledgement row of up-1, if any
    bool proven;
    bool ack_pending;
  };
  const std::string ack = "INSERT INTO native_echo_acknowledgements VALUES ('root-a','up-1',";
  const std::vector<Case> cases = {
      {"no acknowledgement row", "", true, false},
      {"acknowledged", ack + "'acknowledged',550,1,0)", true, false},
      {"pending, never attempted", ack + "'pending',NULL,0,0)", true, true},
      {"pending after an attempt", ack + "'pending',NULL,1,0)", false, false},
      {"blocked", ack + "'blocked',NULL,1,0)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed_same_content();
    writer_echo();
    if (!c.ack.empty()) run(c.ack);
    auto r = proof();
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    ASSERT_EQ(r->has_value(), c.proven);
    if (c.proven) {
      const auto& p = **r;
      ASSERT_TRUE(p.writer_echo.has_value());
      EXPECT_TRUE(p.writer_echo_form);
      EXPECT_EQ(p.writer_echo->operation_id, "up-1");
      EXPECT_EQ(p.writer_echo->sequence, 1u);
      EXPECT_EQ(p.writer_echo->checkpoint_revision, 7u);
      EXPECT_EQ(p.writer_echo->native_ack_pending, c.ack_pending);
      EXPECT_FALSE(p.writer_echo->followup_proof.has_value());
      EXPECT_EQ(p.base_remote_revision, 9u);
    }
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(SameContentProofTest, load_same_content_proof_bounds_the_writer_upload_by_its_mode_policy) {
  struct Case {
    const char* name;
    std::string policy;  // member text added to the UploadContent payload
    std::int64_t size;
    bool proven;
  };
  const std::string above = ",\"upload_mode_policy\":\"above_500_mib\"";
  const std::vector<Case> cases = {
      {"no policy, one byte under 32 MiB", "", 33554431, true},
      {"no policy, 32 MiB", "", 33554432, false},
      {"above 500 MiB policy, 500 MiB", above, 524288000, true},
      {"above 500 MiB policy, one byte more", above, 524288001, false},
      {"another policy", ",\"upload_mode_policy\":\"other\"", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    size_ = c.size;
    seed_same_content();
    writer_echo("{\"payload\":{\"UploadContent\":{\"unlinked_file_create\":false" + c.policy + "}}}");
    auto r = proof();
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(r->has_value() && (*r)->writer_echo.has_value(), c.proven);
    EXPECT_EQ(r->has_value(), c.proven);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(SameContentProofTest, load_same_content_proof_takes_the_smallest_writer_operation) {
  seed_same_content();
  writer_echo();
  run("INSERT INTO operation_tasks VALUES ('root-a','up-0','plan',1,'upload_content','transfer',"
      "'p3_user_mutation','[\"ev-2\"]','[\"item-1\"]',8,'[]','{\"payload\":{\"UploadContent\":{}}}','idem-up-0',3);"
      "INSERT INTO mutation_echo_expectations SELECT root_key,authority_generation,'up-0'," + x(hex(32, 0xc0)) +
      ",local_object_id,2,expected_mutation_kind,expected_item_kind,expected_item_id,expected_parent_item_id,"
      "expected_revision,expected_fingerprint,expected_size,expected_placement,response_state,scan_state,echo_state,"
      "authoritative_echo_revision,request_content_version,created_unix_ms FROM mutation_echo_expectations;"
      "INSERT INTO stable_content_snapshots SELECT root_key,local_object_id,2,platform_key,"
      "platform_identity_generation,size,checksum_algorithm,checksum,creation_evidence,modified_100ns,journal_id,"
      "observed_usn,snapshot_state,multipart_part_size,multipart_part_count,captured_unix_ms "
      "FROM stable_content_snapshots;"
      "UPDATE local_observation_journal SET status='planned',planned_operation_id='up-0' WHERE event_id='ev-2'");
  auto r = proof();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  ASSERT_TRUE(r->has_value());
  ASSERT_TRUE((*r)->writer_echo.has_value());
  EXPECT_EQ((*r)->writer_echo->operation_id, "up-0");
  EXPECT_EQ((*r)->writer_echo->sequence, 2u);
}

TEST_F(SameContentProofTest, load_same_content_proof_gives_nothing_for_a_follow_up_writer_without_its_proof) {
  seed_same_content();
  std::string upload = op::plain_upload_json();
  upload.insert(upload.size() - 1, ",\"namespace_content_followup\":" + op::followup_json());
  writer_echo("{\"payload\":{\"UploadContent\":" + upload + "},\"guards\":[]}");
  auto r = proof();
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  EXPECT_FALSE(r->has_value());
}

// Object 0x0b is the replaced predecessor of 0x0a (same item, place and
// journal); the link still names it.
std::string predecessor_rows() {
  return "INSERT INTO local_objects VALUES ('root-a'," + x(hex(32, 0x0b)) + "," +
         x(key_hex(core::PlatformKeyKind::file, 0x4c)) + ",1,90," + same_journal_id +
         ",500,'file','replaced','clean','item-1','scope-1','" + same_placement + "',5,0,1,8,5,'" + same_hash +
         "',3,'ev-b1',0,3);"
         "INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(hex(32, 0x0b)) + "," + x(object_id_hex) +
         ",NULL);"
         "UPDATE platform_item_links SET platform_local_identity=" + x(key_hex(core::PlatformKeyKind::file, 0x4c)) +
         ",identity_generation=1 WHERE item_id='item-1';"
         "UPDATE item_runtime_states SET platform_identity_generation=1 WHERE item_id='item-1';";
}

TEST_F(SameContentProofTest, load_same_content_proof_accepts_a_link_still_naming_a_replaced_predecessor) {
  struct Case {
    const char* name;
    std::string setup;
    bool proven;
  };
  const std::vector<Case> cases = {
      {"link on the predecessor", predecessor_rows(), true},
      {"predecessor changed after its successor",
       predecessor_rows() + "UPDATE local_objects SET local_change_sequence=5 WHERE local_object_id=" +
           x(hex(32, 0x0b)),
       false},
      {"predecessor at another place",
       predecessor_rows() + "UPDATE local_objects SET current_placement='" +
           placement_json("b.txt", "b.txt", "root_anchor", root_dir_hex) + "' WHERE local_object_id=" +
           x(hex(32, 0x0b)),
       false},
      {"lanes in a cycle",
       predecessor_rows() + "INSERT INTO local_replacement_lanes VALUES ('root-a'," + x(object_id_hex) + "," +
           x(hex(32, 0x0b)) + ",NULL)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed_same_content();
    run(loose(c.setup + ";"));
    auto r = proof();
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    ASSERT_EQ(r->has_value(), c.proven);
    if (c.proven) EXPECT_EQ((*r)->platform_local_identity, key_of(core::PlatformKeyKind::file, 0x4c));
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

TEST_F(SameContentProofTest, load_same_content_proof_passes_store_failures_on) {
  struct Case {
    const char* name;
    std::string placement;  // stored for the object and its journal entries
    std::string payload;    // of the writer's upload, when there is one
    core::StoreErrorKind kind;
    bool with_code;
  };
  const std::vector<Case> cases = {
      {"writer upload payload not JSON", same_placement, "{", core::StoreErrorKind::sqlite, true},
      {"placement parent created at a negative time",
       placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex, -1), "", core::StoreErrorKind::invalid_stored_data,
       false},
      {"placement parent key not a platform key",
       placement_json("a.txt", "a.txt", "root_anchor", hex(32, 0x5a)), "", core::StoreErrorKind::invalid_stored_data,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT fresh");
    seed_same_content(c.placement);
    if (!c.payload.empty()) writer_echo(c.payload);
    if (c.placement != same_placement) {
      // The root anchor names the parent key the placement holds.
      run(loose("UPDATE root_authority_generations SET root_directory_identity=X'" +
                c.placement.substr(c.placement.find("platform_key\":\"") + 15, 64) + "';"));
    }
    auto r = proof();
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is_database()) << r.error().describe();
    EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    EXPECT_EQ(r.error().database.kind, c.kind);
    EXPECT_EQ(r.error().database.sqlite_code.has_value(), c.with_code);
    run("ROLLBACK TO fresh; RELEASE fresh");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
