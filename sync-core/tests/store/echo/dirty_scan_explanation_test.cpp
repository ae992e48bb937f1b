#include "store/echo/dirty_scan_explanation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/echo/same_content_fixture.h"
#include "support/filled_identity.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

// The fixture's dirty file as the scan sees it: key 0x4b, created at 100,
// modified 0, journal 01…08 at USN 600, directly under the root anchor.
class DirtyScanExplanationTest : public SameContentProofTest {
 protected:
  core::ScannedFileFacts scanned() const {
    core::ScannedFileFacts f;
    f.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    f.creation_evidence = 100;
    f.modified_100ns = 0;
    f.size = static_cast<std::uint64_t>(size_);
    f.journal = core::UsnJournalPosition{{1, 2, 3, 4, 5, 6, 7, 8}, 600};
    f.stable_parent_platform_key = key_of(core::PlatformKeyKind::folder, 0x5a);
    f.stable_parent_creation_100ns = 0;
    f.stable_parent_kind = core::StableParentKind::root_anchor;
    return f;
  }

  // What the scan matched: its facts with the object's generation 2 at its
  // change sequence 2.
  core::UploadObservationFacts matched() const {
    const core::ScannedFileFacts s = scanned();
    core::UploadObservationFacts f;
    f.platform_key = s.platform_key;
    f.platform_identity_generation = 2;
    f.sequence = 2;
    f.creation_evidence = s.creation_evidence;
    f.modified_100ns = s.modified_100ns;
    f.size = s.size;
    f.usn_position = s.journal;
    f.stable_parent_platform_key = s.stable_parent_platform_key;
    f.stable_parent_creation_100ns = s.stable_parent_creation_100ns;
    f.stable_parent_kind = s.stable_parent_kind;
    return f;
  }

  std::expected<std::optional<core::DirtyScanExplanation>, core::StoreError> explain(
      const std::optional<core::ScannedFileFacts>& facts = std::nullopt) {
    const std::string before = snapshot();
    auto r = core::explain_dirty_scan_observation(store(), as_root("root-a"), facts ? *facts : scanned());
    EXPECT_EQ(snapshot(), before);
    return r;
  }

  // The object's own upload "up-2" of its current change (sequence 2) came
  // back as revision 9 with exactly its content; the scope's reader role
  // keeps the same-content proof away, so only the own echo can explain.
  void own_echo(const std::string& payload = "{\"payload\":{\"UploadContent\":{}}}") {
    run("UPDATE sync_scopes SET role='reader';"
        "UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';"
        "INSERT INTO operation_tasks VALUES ('root-a','up-2','plan',1,'upload_content','transfer',"
        "'p3_user_mutation','[\"ev-2\"]','[\"item-1\"]',8,'[]','" + payload + "','idem-up-2',1);"
        "INSERT INTO mutation_echo_expectations VALUES ('root-a',1,'up-2'," + x(hex(32, 0xc2)) + "," +
        x(object_id_hex) + ",2,'file_update','file','item-1','scope-root',8,'" + same_hash + "'," +
        std::to_string(size_) + ",'" + same_placement + "','responded','observed','echoed',9,3,0);");
  }
};

TEST_F(DirtyScanExplanationTest, a_same_content_proof_of_exactly_the_scanned_file_explains_it) {
  seed_same_content();
  auto proof = this->proof();
  ASSERT_TRUE(proof) << proof.error().describe();
  ASSERT_TRUE(*proof);
  auto r = explain();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->provenance.facts(), matched());
  EXPECT_EQ((*r)->provenance, core::upload_snapshot_provenance_digest(filled<core::LocalObjectId>(0x0a),
                                                                     matched()));
  EXPECT_FALSE((*r)->remote_settlement);

  // A scan that saw the file later (another USN) is not this proof's file.
  auto newer = scanned();
  newer.journal->usn = 601;
  auto later = explain(newer);
  ASSERT_TRUE(later) << later.error().describe();
  EXPECT_FALSE(*later);
}

TEST_F(DirtyScanExplanationTest, newer_remote_content_marks_the_settlement_as_remote) {
  seed_same_content();
  run("UPDATE sync_tree_items SET revision=10,content_hash='ffffffffffffffffffffffffffffffff' WHERE "
      "item_id='item-1';"
      "UPDATE item_runtime_states SET pending_remote_action='content',pending_revision=10,"
      "pending_content_fingerprint='ffffffffffffffffffffffffffffffff' WHERE item_id='item-1'");
  auto proof = this->proof();
  ASSERT_TRUE(proof) << proof.error().describe();
  ASSERT_TRUE(*proof);
  ASSERT_TRUE((*proof)->remote_content_pending);
  auto r = explain();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->remote_settlement);
}

TEST_F(DirtyScanExplanationTest, the_scan_must_match_the_dirty_file_and_its_latest_entry_exactly) {
  struct Case {
    const char* name;
    std::string change;
    std::function<void(core::ScannedFileFacts&)> scan;
  };
  const std::vector<Case> cases = {
      {"another size", "", [](core::ScannedFileFacts& f) { f.size = 6; }},
      {"another modification time", "", [](core::ScannedFileFacts& f) { f.modified_100ns = 1; }},
      {"no journal", "", [](core::ScannedFileFacts& f) { f.journal.reset(); }},
      {"another journal", "", [](core::ScannedFileFacts& f) { f.journal->journal_id[7] = 9; }},
      {"under a platform directory", "",
       [](core::ScannedFileFacts& f) { f.stable_parent_kind = core::StableParentKind::platform_directory; }},
      {"the file is clean", "UPDATE local_objects SET dirty_state='clean'", nullptr},
      {"a newer entry follows", same_content_entry(3, "content_modified", "pending"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT scene");
    seed_same_content();
    if (!c.change.empty()) run(c.change);
    auto facts = scanned();
    if (c.scan) c.scan(facts);
    auto match = core::match_dirty_file_observation(store(), as_root("root-a"), facts);
    ASSERT_TRUE(match) << match.error().describe();
    EXPECT_FALSE(*match);
    auto r = explain(facts);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    run("ROLLBACK TO scene; RELEASE scene");
  }
}

TEST_F(DirtyScanExplanationTest, numbers_the_store_cannot_hold_are_refused_before_reading) {
  auto facts = scanned();
  facts.size = std::uint64_t{1} << 63;
  auto r = core::match_dirty_file_observation(store(), as_root("root-a"), facts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, core::StoreErrorCategory::invalid_input);
}

TEST_F(DirtyScanExplanationTest, the_files_own_echoed_upload_of_its_current_change_explains_it) {
  seed_same_content();
  own_echo();
  auto proof = this->proof();
  ASSERT_TRUE(proof) << proof.error().describe();
  ASSERT_FALSE(*proof);
  auto r = explain();
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->provenance, core::upload_snapshot_provenance_digest(filled<core::LocalObjectId>(0x0a),
                                                                     matched()));
  EXPECT_FALSE((*r)->remote_settlement);
}

TEST_F(DirtyScanExplanationTest, the_own_echo_must_be_of_the_current_change_with_exactly_its_content) {
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"the tree moved on", "UPDATE sync_tree_items SET revision=10 WHERE item_id='item-1'"},
      {"other content", "UPDATE sync_tree_items SET content_hash='ffffffffffffffffffffffffffffffff'"},
      {"a newer change", same_content_entry(3, "content_modified", "pending") +
                             "UPDATE local_objects SET local_change_sequence=3,last_event_id='ev-3'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("SAVEPOINT scene");
    seed_same_content();
    own_echo();
    run(c.change);
    auto r = explain();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
    run("ROLLBACK TO scene; RELEASE scene");
  }
}

// An upload above 32 MiB sends in parts only under the large-upload policy,
// which reaches up to 500 MiB.
TEST_F(DirtyScanExplanationTest, the_own_upload_explains_only_within_its_size_policy) {
  const std::string policy = "{\"payload\":{\"UploadContent\":{\"upload_mode_policy\":\"above_500_mib\"}}}";
  struct Case {
    std::int64_t size;
    bool with_policy;
    bool explained;
  };
  const Case cases[] = {
      {33554431, false, true}, {33554432, false, false}, {33554432, true, true},
      {524288000, true, true}, {524288001, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.with_policy ? " with the policy" : ""));
    run("SAVEPOINT scene");
    size_ = c.size;
    seed_same_content();
    own_echo(c.with_policy ? policy : "{\"payload\":{\"UploadContent\":{}}}");
    auto r = explain();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->has_value(), c.explained);
    run("ROLLBACK TO scene; RELEASE scene");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
