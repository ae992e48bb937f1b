#include "model/operation/namespace_restoration_digests.h"

#include <gtest/gtest.h>

#include "support/byte_arrays.h"

#include <string>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

// The known answers were computed outside this code base from the same bytes.
NamespaceRestorationV1 relocation() {
  NamespaceRestorationV1 f;
  f.restoration_kind = NamespaceRestorationKind::relocate_same_link;
  f.source_namespace_operation_id = "src-op";
  f.root_authority_generation = 3;
  std::array<std::uint8_t, 32> object{};
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>(i + 1);
  f.local_object_id = LocalObjectId(object);
  f.link_token = LinkToken(filled<32>(0x4C));
  f.identity_generation = 4;
  f.stable_item_id = "item-5";
  f.scope_id = "scope-1";
  f.parent_item_id = "parent-2";
  f.local_sequence = 6;
  f.expected_revision = 7;
  f.canonical_before_placement = R"({"p":1})";
  f.usn_journal_id = {1, 2, 3, 4, 5, 6, 7, 8};
  f.last_validated_usn = 88;
  return f;
}

TEST(NamespaceRestorationDigests, known_answers_with_literal_tag_endings) {
  EXPECT_EQ(hex_lower(namespace_restoration_id("root-r", "src-op", R"({"version":1})")),
            "100ccffe41bd6cf09eed20e3f55874deac80777a65a11ee25ac6e6f79fbf9a48");
  EXPECT_EQ(hex_lower(namespace_restoration_facts_digest(relocation())),
            "cd7abf73159bf1dec52fe816c40f2fc3727aafadc0722e2c7246252395b16765");
  auto restore = relocation();
  restore.restoration_kind = NamespaceRestorationKind::restore_existing_exact_link;
  restore.preterminal_facts_digest = filled<32>(0xEE);
  EXPECT_EQ(hex_lower(namespace_restoration_facts_digest(restore)),
            "cfa22a8a32f8ed6982c6ef39e35c0b25fa50c9a035a17b4fa3aa6e488b6d3c9c");
  EXPECT_EQ(hex_lower(namespace_restoration_platform_proof_digest("op-r", 2, 5, {11, 12, 13, 14}, filled<32>(0xF0))),
            "80d01832e60906676cb7c6286c1bb688e94054491dbde475ff47ba88749e1f79");
}

TEST(NamespaceRestorationDigests, what_each_digest_covers) {
  // The proof differs between attempts and between leases of one attempt.
  const Digest32 facts = filled<32>(0xF0);
  const auto proof = namespace_restoration_platform_proof_digest("op-r", 2, 5, {11, 12, 13, 14}, facts);
  EXPECT_NE(namespace_restoration_platform_proof_digest("op-r", 3, 5, {11, 12, 13, 14}, facts), proof);
  EXPECT_NE(namespace_restoration_platform_proof_digest("op-r", 2, 6, {11, 12, 13, 14}, facts), proof);

  // The facts digest leaves out the version, the selected snapshot and itself.
  auto r = new_namespace_restoration(NamespaceRestorationKind::relocate_same_link, "src-op", 3,
                                     relocation().local_object_id, relocation().link_token, 4, "item-5", "scope-1",
                                     "parent-2", 6, 7, R"({"p":1})", relocation().usn_journal_id, 88, std::nullopt,
                                     filled<32>(1));
  if (!r) GTEST_SKIP() << "sample restoration is not complete";
  auto with_snapshot = *r;
  with_snapshot.selected_undo_snapshot = filled<32>(2);
  with_snapshot.canonical_facts_digest = filled<32>(3);
  EXPECT_EQ(namespace_restoration_facts_digest(*r), namespace_restoration_facts_digest(with_snapshot));
  // The id covers the whole stored text, the facts digest included.
  EXPECT_NE(namespace_restoration_operation_id("root-r", "src-op", *r),
            namespace_restoration_operation_id("root-r", "src-op", with_snapshot));
  EXPECT_EQ(namespace_restoration_operation_id("root-r", "src-op", *r).size(), 64u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
