#include "store/operation_store/namespace_restoration_proof.h"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

Digest32 facts() {
  Digest32 d{};
  d.fill(0xF0);
  return d;
}

PreparedNamespaceRestoration prepared(bool final_effect_behind) {
  return namespace_restoration_platform_proof("op-r", 2, 5, {11, 12, 13, 14}, facts(), {}, {}, final_effect_behind);
}

TEST(NamespaceRestorationProof, native_step_is_accepted_only_for_its_prepared_restoration) {
  // The proof is the known-answer digest of the same parts.
  EXPECT_EQ(hex_lower(prepared(true).platform_proof),
            "80d01832e60906676cb7c6286c1bb688e94054491dbde475ff47ba88749e1f79");
  const Digest32 proof = prepared(true).platform_proof;
  auto accepted = accept_native_restoration(prepared(true), proof, 77);
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(*accepted, (NativeRestorationRequest{"op-r", 2, 5, {11, 12, 13, 14}, 77}));

  auto early = accept_native_restoration(prepared(false), proof, 77);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().journal_category, "invalid_operation");
  Digest32 other = proof;
  other[31] ^= 1;
  auto foreign = accept_native_restoration(prepared(true), other, 77);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().journal_category, "invalid_operation");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
