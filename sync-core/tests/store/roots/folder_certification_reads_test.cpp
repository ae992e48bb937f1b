#include "store/roots/folder_certification_reads.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>

#include "store/local_objects/local_object_fixture.h"
#include "store/roots/checked_text_pair.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// Root "root-a" with scope-1 anchored at scope-root, and the settled linked
// folder "docs" (folder-1) whose present local object carries folder_key_hex.
class FolderCertificationReads : public FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(root_authority_rows() + scope_folder_rows() + linked_folder_rows() +
         "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');");
  }
};

TEST_F(FolderCertificationReads, present_folder_link_needs_the_object_and_link_to_agree) {
  const auto root = as_root("root-a");
  const auto key = key_of(PlatformKeyKind::folder, 0x50);
  struct Case {
    const char* name;
    std::string change;
    std::int64_t evidence;
    const char* scope;
    bool found;
  };
  const Case cases[] = {
      {"settled folder", "", 555, "scope-1", true},
      {"other creation evidence", "", 556, "scope-1", false},
      {"other scope", "", 555, "scope-2", false},
      {"link absent", "UPDATE platform_item_links SET link_state='absent';", 555, "scope-1", false},
      {"link at another generation", "UPDATE platform_item_links SET identity_generation=2;", 555, "scope-1", false},
      {"object missing", "UPDATE local_objects SET lifecycle='missing';", 555, "scope-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (!c.change.empty()) exec(loose(c.change));
    auto link = find_present_folder_link(conn(), root, key, c.evidence, c.scope);
    ASSERT_TRUE(link) << link.error().describe();
    ASSERT_EQ(link->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(hex_lower((*link)->link_token), folder_token_hex);
      EXPECT_EQ((*link)->identity_generation, 1);
    }
  }
}

TEST_F(FolderCertificationReads, generation_matches_scope_anchor_only_with_every_binding) {
  const auto root = as_root("root-a");
  const auto tag = filled<16>(0x77);
  const auto root_dir = key_of(PlatformKeyKind::folder, 0x5a).bytes();
  const auto other = filled<16>(0x78);
  auto check = [&](std::int64_t generation, std::span<const std::uint8_t> t, const char* scope,
                   std::span<const std::uint8_t> dir) {
    auto r = root_generation_matches_scope_anchor(conn(), root, generation, t, scope, dir);
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  };
  EXPECT_TRUE(check(1, tag, "scope-1", root_dir));
  EXPECT_FALSE(check(2, tag, "scope-1", root_dir));
  EXPECT_FALSE(check(1, other, "scope-1", root_dir));
  EXPECT_FALSE(check(1, tag, "scope-2", root_dir));
  EXPECT_FALSE(check(1, tag, "scope-1", tag));
}

TEST_F(FolderCertificationReads, unstarted_remote_apply_task_is_untouched_and_unconflicted) {
  const auto root = as_root("root-a");
  // The task is immutable once written, so a case may write it otherwise.
  auto task = [](const char* key, const char* items) {
    return std::string("INSERT INTO operation_tasks VALUES ('root-a','apply-1','p',1,'apply_remote_placement',"
                       "'platform','p4_background','[]','") +
           items + "',3,'[]','{}','" + key +
           "',1);"
           "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES "
           "('root-a','apply-1',0,'runnable');"
           "UPDATE item_runtime_states SET pending_revision=3,pending_remote_action='metadata'"
           " WHERE item_id='folder-1';";
  };
  const std::string plain = task("apply-1", "[\"folder-1\"]");
  struct Case {
    const char* name;
    std::string change;
    std::int64_t revision;
    bool found;
    std::string rows = "";
  };
  const Case cases[] = {
      {"runnable first attempt", "", 3, true},
      {"other revision", "", 4, false},
      {"a later attempt", "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES "
                          "('root-a','apply-1',1,'running');", 3, false},
      {"first attempt running", "UPDATE operation_attempts SET state='running';", 3, false},
      {"idempotency key of its own", "", 3, false, task("idem", "[\"folder-1\"]")},
      {"two items", "", 3, false, task("apply-1", "[\"folder-1\",\"x\"]")},
      {"content pending", "UPDATE item_runtime_states SET pending_remote_action='content';", 3, false},
      {"open conflict", "INSERT INTO conflict_records(root_key,conflict_id,item_id,scope_id,conflict_kind,conflict_state,"
                        "source_events_json) VALUES ('root-a','c-1','folder-1','scope-1','k',"
                        "'blocked_preserving_original','[]');", 3, false},
      {"resolved conflict", "INSERT INTO conflict_records(root_key,conflict_id,item_id,scope_id,conflict_kind,conflict_state,"
                            "source_events_json) VALUES ('root-a','c-1','folder-1','scope-1','k',"
                            "'resolved','[]');", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(loose((c.rows.empty() ? plain : c.rows) + c.change));
    auto found = find_unstarted_remote_apply_task(conn(), root, "folder-1", "scope-1", c.revision);
    ASSERT_TRUE(found) << found.error().describe();
    EXPECT_EQ(*found, c.found ? std::optional<std::string>("apply-1") : std::nullopt);
  }
}

TEST_F(FolderCertificationReads, local_conflict_source_row_reads_back_as_stored_or_absent) {
  const auto root = as_root("root-a");
  exec(loose("INSERT INTO local_conflict_sources(root_key,conflict_id,generation,authority_generation,"
             "local_object_id,platform_key,identity_generation,sequence,creation_evidence,modified_100ns,size,"
             "journal_id,usn,placement,canonical_snapshot,source_relationship,phase,frozen_base_revision,"
             "frozen_base_version,frozen_base_fingerprint) VALUES ('root-a','c-1',2,1," + x(object_id_hex) + "," +
             x(file_key_hex) + ",3,4,5,6,7,X'0102030405060708',9,'{}','{}','ordinary','awaiting_source',NULL,NULL,NULL);"));
  const LocalObjectId object(filled<32>(0x0a));
  auto row = read_local_conflict_source_row(conn(), root, "c-1", 2, object);
  ASSERT_TRUE(row) << row.error().describe();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(hex_lower((*row)->platform_key), file_key_hex);
  EXPECT_EQ((*row)->usn, 9);
  EXPECT_EQ((*row)->placement, "{}");
  EXPECT_FALSE((*row)->frozen_base_revision);

  auto other_generation = read_local_conflict_source_row(conn(), root, "c-1", 3, object);
  ASSERT_TRUE(other_generation);
  EXPECT_FALSE(other_generation->has_value());
}

TEST(CheckedTextPair, both_texts_bounded_and_non_blank_and_a_nonzero_value) {
  const std::string longest(1024, 'a');
  const CheckedTextPairValues one{1, {2, 3, 4}, 5, 6};
  CheckedTextPairValues zero = one;
  zero.value = 0;
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    CheckedTextPairValues values;
    std::optional<CheckedTextPairRefusal> refusal;
  };
  const Case cases[] = {
      {"recovery name", "preoperation-recovery-7", "recovery-state", one, std::nullopt},
      {"each 1024 bytes", longest, longest, one, std::nullopt},
      {"second three spaces", "a", "   ", one, CheckedTextPairRefusal::second_text},
      {"first empty", "", "b", one, CheckedTextPairRefusal::first_text},
      {"second 1025 bytes", "a", longest + "b", one, CheckedTextPairRefusal::second_text},
      {"value zero", "a", "b", zero, CheckedTextPairRefusal::zero_value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool owned : {false, true}) {
      auto pair = owned ? make_checked_text_pair_owned(c.first, c.second, c.values)
                        : make_checked_text_pair(c.first, c.second, c.values);
      if (c.refusal) {
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error(), *c.refusal);
        continue;
      }
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->first, c.first);
      EXPECT_EQ(pair->second, c.second);
      EXPECT_EQ(pair->carried, (std::array<std::uint64_t, 3>{2, 3, 4}));
      EXPECT_EQ(pair->flag, 6);
    }
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
