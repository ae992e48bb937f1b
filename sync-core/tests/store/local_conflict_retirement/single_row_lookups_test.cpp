#include "store/local_conflict_retirement/single_row_lookups.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/db/sql.h"
#include "support/checked_keys.h"
#include "support/schema_db.h"
#include "support/store_file_test.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::as_operation;
using test::as_root;
using test::Cols;

class RetirementLookupTest : public test::StoreFileTest {
 protected:
  void seed(const std::string& sql) { seed_unchecked(sql); }
  bool mismatch() {
    auto r = retirement_phase_mismatch_exists(*store_);
    EXPECT_TRUE(r.has_value());
    return r && *r;
  }
};

const Cols child = {
    {"root_key", "'root-a'"},
    {"conflict_id", "'c1'"},
    {"generation", "1"},
    {"retirement_turn", "1"},
    {"business_operation_id", "'op-business'"},
    {"business_lease_generation", "1"},
    {"child_operation_id", "'op-child'"},
    {"child_definition", R"('{"child":1}')"},
    {"canonical_snapshot", "'{}'"},
    {"phase", "'completed'"},
    {"child_epoch", "1"},
    {"child_link_token", test::blob(32, 0x7e)},
    {"completion_certificate", R"('{"done":1}')"},
};

TEST_F(RetirementLookupTest, a_completed_child_is_found_by_its_definition_and_completion_but_not_as_open) {
  seed(test::insert("local_conflict_business_children", child) + ";");
  const RootKey root = as_root("root-a");
  auto open = load_open_business_child_definition(*store_, root, "c1", 1, as_operation("op-child"));
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(*open);
  auto any = load_business_child_definition(*store_, root, "c1", 1);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(*any, std::optional<std::string>(R"({"child":1})"));
  auto completion = load_business_child_completion(*store_, root, as_operation("op-child"));
  ASSERT_TRUE(completion.has_value());
  ASSERT_TRUE(*completion);
  EXPECT_EQ((*completion)->completion_certificate, R"({"done":1})");
}

TEST_F(RetirementLookupTest, a_planned_child_is_open_and_has_no_completion_to_read) {
  seed(test::insert("local_conflict_business_children", child,
                    {{"phase", "'planned'"},
                     {"child_epoch", "NULL"},
                     {"child_link_token", "NULL"},
                     {"completion_certificate", "NULL"}}) +
       ";");
  const RootKey root = as_root("root-a");
  auto open = load_open_business_child_definition(*store_, root, "c1", 1, as_operation("op-child"));
  ASSERT_TRUE(open.has_value());
  EXPECT_TRUE(*open);
  auto other_child = load_open_business_child_definition(*store_, root, "c1", 1, as_operation("op-other"));
  ASSERT_TRUE(other_child.has_value());
  EXPECT_FALSE(*other_child);
  // The certificate column is NULL until the child completes: a strict read fails.
  auto completion = load_business_child_completion(*store_, root, as_operation("op-child"));
  ASSERT_FALSE(completion.has_value());
  EXPECT_EQ(completion.error().kind, sql::DatabaseErrorKind::invalid_column_type);
}

TEST_F(RetirementLookupTest, the_phase_probe_wants_exactly_one_matching_turn) {
  EXPECT_FALSE(mismatch()) << "no sources";
  auto source = [](const char* conflict, const char* phase, int sequence) {
    return "INSERT INTO local_conflict_sources(root_key, conflict_id, generation, authority_generation,"
           " local_object_id, platform_key, identity_generation, sequence, creation_evidence, modified_100ns, size,"
           " journal_id, usn, placement, canonical_snapshot, source_relationship, phase, sha256, md5) VALUES"
           " ('root-a', '" + std::string(conflict) + "', 1, 1, " + test::blob(32, 0xa1) + ", " +
           test::blob(32, 0xa2) + ", 1, " + std::to_string(sequence) + ", 0, 0, 10, " + test::blob(8, 1) +
           ", 1, '{\"component\":\"a.txt\"}', '{}', 'ordinary', '" + phase + "', " + test::blob(32, 0x5a) + ", " +
           test::blob(16, 0x3d) + ");";
  };
  auto turn = [](const char* conflict, bool completed) {
    return "INSERT INTO local_conflict_original_retirements(root_key, conflict_id, generation, turn, facts, phase,"
           " native_uncertain, effect_authorized, guard_certificate, completion_kind) VALUES ('root-a', '" +
           std::string(conflict) + "', 1, 1, '{}', " +
           (completed ? "'completed', 0, 1, '{}', 'native_disposition_and_extinction'" : "'releasing', 1, 0, NULL, NULL") + ");";
  };
  seed(source("c1", "original_releasing", 1));
  EXPECT_TRUE(mismatch()) << "releasing without a turn";
  seed(turn("c1", false));
  EXPECT_FALSE(mismatch()) << "exactly one releasing turn";
  seed(source("c2", "original_completed", 2));
  EXPECT_TRUE(mismatch()) << "completed without a completed turn";
  seed(turn("c2", true));
  EXPECT_FALSE(mismatch()) << "exactly one completed turn";
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
