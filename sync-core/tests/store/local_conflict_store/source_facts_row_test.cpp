#include "store/local_conflict_store/source_facts_row.h"

#include <gtest/gtest.h>

#include "store/operation_store/activity_store/activity_work_counts.h"
#include "store/conflicts/preservation_work_order.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

class SavedCopyReads : public test::FreshStoreTest {};

// The saved-copy upload is not recognised yet, so no source reads back and
// no local-only work is admitted for a root; both statements run with all
// their parameters bound.
TEST_F(SavedCopyReads, sources_and_local_only_work_are_not_proven_yet) {
  const std::array<std::uint8_t, 16> md5{};
  const LocalConflictSourceKey key{test::filled<LocalObjectId>(0x0a), test::filled<PlatformKey>(0x0b), 1, 2, 1, 10,
                                   md5};
  auto facts = load_local_conflict_source_facts_row(conn(), test::as_root("root-a"), key);
  ASSERT_TRUE(facts) << facts.error().describe();
  EXPECT_FALSE(facts->has_value());

  const std::array<std::uint8_t, 32> family{};
  const std::array<std::uint8_t, 1> sort_key{1};
  const PreservationWorkPosition position{0, "root-a", 1, family, 0, sort_key, 0, 1};
  const LocalOnlyWorkScope scope{"root-a", 1, family};
  for (const auto& s : {std::optional<LocalOnlyWorkScope>(), std::optional<LocalOnlyWorkScope>(scope)}) {
    auto before = eligible_preservation_work_at_or_before(store(), position, s);
    ASSERT_TRUE(before) << before.error().describe();
    EXPECT_FALSE(*before);
    auto eligible = preservation_work_eligible(store(), Digest32{}, 1, s);
    ASSERT_TRUE(eligible) << eligible.error().describe();
    EXPECT_FALSE(*eligible);
  }
}

// Without the activity classification the counts are refused, never zero.
TEST_F(SavedCopyReads, activity_counts_are_refused_without_the_classification) {
  auto counts = load_activity_work_counts(store(), test::as_root("root-a"), "[]");
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().database.operation, StoreOperation::load);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
