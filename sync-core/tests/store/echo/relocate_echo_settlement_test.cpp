#include "store/echo/relocate_echo_settlement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/db/state_store.h"
#include "support/checked_keys.h"
#include "support/temp_dir.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyEffect;
using core::StoreErrorCategory;

constexpr std::uint64_t beyond_i64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;

class RelocateEchoSettlementTest : public TempDirTest {
 protected:
  void SetUp() override {
    auto s = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  // A relocation lease with a source file and an expected USN.
  static core::RemoteApplyLeaseFacts relocation() {
    core::RemoteApplyLeaseFacts f;
    f.checkpoint.operation_id = "op-relocate";
    f.checkpoint.item_id = "item-1";
    f.checkpoint.effect = RemoteApplyEffect::relocate_same_link;
    f.source_local_identity = std::vector<std::uint8_t>(32, 0x12);
    f.expected_usn = 7;
    f.prior_identity_generation = 2;
    f.target_identity_generation = 3;
    return f;
  }

  std::optional<core::StateStore> store_;
};

TEST_F(RelocateEchoSettlementTest, only_a_relocation_with_a_source_and_a_usn_is_asked_about) {
  struct Case {
    const char* name;
    core::RemoteApplyLeaseFacts facts;
  };
  std::vector<Case> cases;
  cases.push_back({"a relocation", relocation()});
  auto other = relocation();
  other.checkpoint.effect = RemoteApplyEffect::remove_same_link;
  other.expected_usn = beyond_i64;  // not looked at
  cases.push_back({"another effect", other});
  auto no_source = relocation();
  no_source.source_local_identity.reset();
  no_source.prior_identity_generation = beyond_i64;
  cases.push_back({"no source file", no_source});
  auto no_usn = relocation();
  no_usn.expected_usn.reset();
  no_usn.target_identity_generation = beyond_i64;
  cases.push_back({"no expected USN", no_usn});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::check_relocate_echo_settled(*store_, as_root("root-a"), c.facts);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_FALSE(*r);
  }
}

TEST_F(RelocateEchoSettlementTest, facts_beyond_the_stores_integers_are_a_precondition_failure) {
  auto usn = relocation();
  usn.expected_usn = beyond_i64;
  auto prior = relocation();
  prior.prior_identity_generation = beyond_i64;
  auto target = relocation();
  target.target_identity_generation = beyond_i64;
  for (const auto& facts : {usn, prior, target}) {
    auto r = core::check_relocate_echo_settled(*store_, as_root("root-a"), facts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, StoreErrorCategory::invalid_stored_data);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
