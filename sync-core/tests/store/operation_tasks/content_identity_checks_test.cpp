#include "store/operation_tasks/content_identity_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/online_only_placeholder_fixture.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/schema_db.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::BaseFingerprintAlgorithm;
using core::RawBaseFingerprintBinding;
using core::TypedBaseFingerprintBinding;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

TEST(ContentIdentityChecks, a_base_fingerprint_binding_is_checked_in_either_stored_form) {
  struct Case {
    const char* name;
    std::optional<core::BaseFingerprintBinding> binding;
    bool expected_base;
    std::int64_t revision;
    std::optional<std::vector<std::uint8_t>> observed;
    std::optional<BaseFingerprintAlgorithm> answer;  // none: no base
    bool valid;
  };
  const auto fp = bytes_of(32, 0x11);
  const RawBaseFingerprintBinding raw{4, 2, fp};
  const TypedBaseFingerprintBinding sha{"canonical_fingerprint_v1", 4, 2, "sha256", bytes_of(32, 0x22)};
  const TypedBaseFingerprintBinding md5{"canonical_fingerprint_v1", 4, 2, "md5", bytes_of(16, 0x33)};
  TypedBaseFingerprintBinding short_sha = sha;
  short_sha.digest = bytes_of(16, 0x22);
  TypedBaseFingerprintBinding other_kind = sha;
  other_kind.kind = "canonical_fingerprint_v2";
  RawBaseFingerprintBinding other_version = raw;
  other_version.base_content_version = 3;
  const Case cases[] = {
      {"no base, nothing stored or seen", std::nullopt, false, 0, std::nullopt, std::nullopt, true},
      {"no base but a binding", raw, false, 4, std::nullopt, std::nullopt, false},
      {"no base but a fingerprint seen", std::nullopt, false, 0, fp, std::nullopt, false},
      {"raw, the same fingerprint", raw, true, 4, fp, BaseFingerprintAlgorithm::raw_canonical, true},
      {"raw, another fingerprint", raw, true, 4, bytes_of(32, 0x12), std::nullopt, false},
      {"raw, another content version", other_version, true, 4, fp, std::nullopt, false},
      {"raw, revision 0", RawBaseFingerprintBinding{0, 2, fp}, true, 0, fp, std::nullopt, false},
      {"typed sha256, any fingerprint seen", sha, true, 4, bytes_of(32, 0x44), BaseFingerprintAlgorithm::sha256, true},
      {"typed md5", md5, true, 4, fp, BaseFingerprintAlgorithm::md5, true},
      {"typed sha256 with a 16-byte digest", short_sha, true, 4, fp, std::nullopt, false},
      {"typed, another kind", other_kind, true, 4, fp, std::nullopt, false},
      {"typed, another revision", sha, true, 5, fp, std::nullopt, false},
      {"expected but nothing seen", sha, true, 4, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::check_canonical_base_fingerprint(c.binding, c.expected_base, c.revision, c.observed, 2);
    ASSERT_EQ(r.has_value(), c.valid);
    if (!r) continue;
    ASSERT_EQ(r->has_value(), c.answer.has_value());
    if (!c.answer) continue;
    EXPECT_EQ((*r)->algorithm, *c.answer);
    EXPECT_EQ((*r)->revision, 4);
    EXPECT_EQ((*r)->content_version, 2);
  }
}

TEST(ContentIdentityChecks, a_temporary_file_rename_stays_in_its_folder_and_renames_a_file) {
  const std::string source = object_placement(true);
  const std::string temp = placement_json("docs/~$a.docx", "~$a.docx", "platform_directory", folder_key_hex, 555);
  const std::string elsewhere = placement_json("~$a.docx", "~$a.docx", "root_anchor", root_dir_hex);
  const std::string plain = placement_json("docs/b.txt", "b.txt", "platform_directory", folder_key_hex, 555);
  EXPECT_TRUE(core::is_temporary_file_rename("rename", "file", source, temp));
  EXPECT_FALSE(core::is_temporary_file_rename("move", "file", source, temp));
  EXPECT_FALSE(core::is_temporary_file_rename("rename", "folder", source, temp));
  EXPECT_FALSE(core::is_temporary_file_rename("rename", "file", source, std::nullopt));
  EXPECT_FALSE(core::is_temporary_file_rename("rename", "file", source, elsewhere));
  EXPECT_FALSE(core::is_temporary_file_rename("rename", "file", source, plain));
}

class IdentityCurrentTest : public OnlineOnlyPlaceholderTest {
 protected:
  static core::ObservedIdentityFacts facts() {
    core::ObservedIdentityFacts f;
    f.complete = true;
    f.kind = core::ObservedObjectKind::file;
    f.platform_key = online_only_object_key();
    f.identity_generation = 1;
    f.creation_evidence = 11;
    f.journal_id = {1, 2, 3, 4, 5, 6, 7, 8};
    f.observed_usn = 40;
    f.size = 10;
    f.authority_generation = 1;
    f.placement = stored_placement("a.txt", "a.txt");
    return f;
  }
  std::expected<bool, core::StoreError> current(const core::ObservedIdentityFacts& f) {
    return core::local_object_identity_is_current(store(), as_root("root-a"), filled<core::LocalObjectId>(0), f);
  }
};

TEST_F(IdentityCurrentTest, the_validated_object_is_current_for_its_own_facts_only) {
  struct Case {
    const char* name;
    void (*change)(core::ObservedIdentityFacts&);
    bool answer;
  };
  const Case cases[] = {
      {"its own facts", [](core::ObservedIdentityFacts&) {}, true},
      {"a later USN", [](core::ObservedIdentityFacts& f) { f.observed_usn = 90; }, true},
      {"an earlier USN", [](core::ObservedIdentityFacts& f) { f.observed_usn = 39; }, false},
      {"incomplete facts", [](core::ObservedIdentityFacts& f) { f.complete = false; }, false},
      {"a folder", [](core::ObservedIdentityFacts& f) { f.kind = core::ObservedObjectKind::folder; }, false},
      {"another placement", [](core::ObservedIdentityFacts& f) { f.placement = stored_placement("b.txt", "b.txt"); },
       false},
      {"another journal", [](core::ObservedIdentityFacts& f) { f.journal_id[0] = 9; }, false},
      {"another authority", [](core::ObservedIdentityFacts& f) { f.authority_generation = 2; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = facts();
    c.change(f);
    auto r = current(f);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.answer);
  }
  exec("UPDATE platform_item_links SET last_validated_usn=41 WHERE item_id='item-1'");
  auto unvalidated = current(facts());
  ASSERT_TRUE(unvalidated);
  EXPECT_FALSE(*unvalidated);

  auto negative = facts();
  negative.creation_evidence = -1;
  auto refused = current(negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().database.kind, core::StoreErrorKind::invalid_stored_data);
}

TEST_F(IdentityCurrentTest, the_data_version_moves_when_another_connection_commits) {
  auto first = core::read_data_version(store());
  ASSERT_TRUE(first) << first.error().describe();
  auto again = core::read_data_version(store());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto other = core::sql::Connection::open(dir_.file("sync-state.sqlite"), core::sql::OpenMode::read_write);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch("UPDATE local_objects SET last_order=2"));
  auto moved = core::read_data_version(store());
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *first);
}

// The settled a.txt holds its item's reservation under Docs; the scan sees
// it under another collision key (a case-only rename).
class CollisionKeyChangeTest : public IdentityCurrentTest {
 protected:
  void SetUp() override {
    IdentityCurrentTest::SetUp();
    exec("DELETE FROM namespace_reservations WHERE reservation_owner_id='item-1';"
         "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
         "reservation_owner_id,selected_name) VALUES ('root-a','scope-1','folder-1','a.txt','item','item-1','a.txt');"
         "UPDATE item_runtime_states SET applied_revision=5,pending_revision=NULL WHERE item_id='item-1'");
  }
  static core::ObservedIdentityFacts renamed() {
    auto f = facts();
    f.placement = stored_placement("a.txt", "A.TXT");
    return f;
  }
  std::expected<bool, core::StoreError> key_only(const core::ObservedIdentityFacts& f) {
    return core::placement_change_is_collision_key_only(store(), as_root("root-a"), f);
  }
};

TEST_F(CollisionKeyChangeTest, only_a_settled_object_whose_collision_key_alone_moved_answers_yes) {
  struct Case {
    const char* name;
    std::string rows;
    void (*change)(core::ObservedIdentityFacts&);
    bool answer;
  };
  auto same = [](core::ObservedIdentityFacts&) {};
  const Case cases[] = {
      {"a case-only rename", "", same, true},
      {"any identity generation", "", [](core::ObservedIdentityFacts& f) { f.identity_generation = 0; }, true},
      {"the stored placement itself", "",
       [](core::ObservedIdentityFacts& f) { f.placement = stored_placement("a.txt", "a.txt"); }, false},
      {"another component", "",
       [](core::ObservedIdentityFacts& f) { f.placement = stored_placement("b.txt", "b.txt"); }, false},
      {"a USN of 0", "", [](core::ObservedIdentityFacts& f) { f.observed_usn = 0; }, false},
      {"a later USN", "", [](core::ObservedIdentityFacts& f) { f.observed_usn = 41; }, false},
      {"incomplete facts", "", [](core::ObservedIdentityFacts& f) { f.complete = false; }, false},
      {"an unreadable placement", "", [](core::ObservedIdentityFacts& f) { f.placement = "{}"; }, false},
      {"another authority", "", [](core::ObservedIdentityFacts& f) { f.authority_generation = 2; }, false},
      {"a dirty object", "UPDATE local_objects SET dirty_state='dirty'", same, false},
      {"a pending remote revision", "UPDATE item_runtime_states SET pending_revision=6", same, false},
      {"the new key taken by another item",
       "INSERT INTO namespace_reservations(root_key,scope_id,parent_identity,collision_key,reservation_owner_kind,"
       "reservation_owner_id,selected_name) VALUES ('root-a','scope-1','folder-1','A.TXT','item','item-9','A.TXT')",
       same, false},
      {"no reservation of the item", "DELETE FROM namespace_reservations", same, false},
      // An upload may still read the file through its snapshot; nothing
      // binds that snapshot to an echo yet.
      {"a stable snapshot of the file",
       "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
       "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
       "status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-snap',zeroblob(32),1,"
       "'watcher_scan','content_modified',x'" + online_only_object_key().hex() + "',1,11,10,0,'settled',0,900,"
       "zeroblob(32));"
       "INSERT INTO stable_content_snapshots VALUES ('root-a',zeroblob(32),1,x'" + online_only_object_key().hex() +
       "',1,10,'md5',zeroblob(16),11,0,x'0102030405060708',40,'stable',NULL,NULL,0)",
       same, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(std::string("SAVEPOINT scene;") + c.rows);
    auto f = renamed();
    c.change(f);
    auto r = key_only(f);
    exec("ROLLBACK TO scene; RELEASE scene;");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.answer);
  }

  auto negative = renamed();
  negative.size = -1;
  auto refused = key_only(negative);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().database.kind, core::StoreErrorKind::invalid_stored_data);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
