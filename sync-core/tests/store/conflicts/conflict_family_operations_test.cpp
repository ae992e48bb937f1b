#include "store/conflicts/conflict_family_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/digest.h"
#include "store/observations/kind_digest_id.h"
#include "model/operation/payload.h"
#include "store/operation_store/conflict_local_object_id.h"
#include "store/conflicts/conflict_operation_ids.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::ConflictPendingKind;
using core::OperationIntent;
using core::OperationLane;

// Known answers computed independently (SHA-256 over the documented framings).
TEST(ConflictFamilyIds, derived_ids_match_known_answers) {
  EXPECT_EQ(core::derive_kind_digest_id("reservation", {"root-c", "conflict-1"}),
            "reservation-17ebe24fa46e028fefc1d6cc7f6c367b78e4eabc22c23ff7ba01d522d36d072b");
  EXPECT_EQ(core::derive_conflict_operation_id("root-c", "conflict-1", 5, 9, core::conflict_role_apply, false),
            "conflict-op-217ef56e3f176d2f69daa693827b3c016695432deaa3b7825b63110a29a324a2");
  EXPECT_EQ(core::derive_conflict_operation_id("root-c", "conflict-1", 5, 9, core::conflict_role_upload, false),
            "conflict-op-c668e14e6bc76c64e85302d6b5ce4b462a7c40e8c9631488c7d8aecd68f8d370");
  // Local families use their own tags, the resolving role a third one.
  EXPECT_EQ(core::derive_conflict_operation_id("root-c", "conflict-1", 5, 9, core::conflict_role_apply, true),
            "conflict-op-5df450f565649d3f1cbf673cc493bc4828498dc076cf9afac0dc1c288dbc301b");
  EXPECT_EQ(core::derive_conflict_operation_id("root-c", "conflict-1", 5, 9, core::conflict_role_upload, true),
            "conflict-op-71bc29c55d1074860b7bb7811bad73fc2a967e107f8ab4c9dc09b6ddd48f1998");
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(ConflictFamilyIds, local_object_key_is_proven_by_the_stored_identity) {
  const std::string later_key =
      "local-object-generation-85c8b413f4ea99530a4172a679de94e96cdc39ebff752f24a666a4428e65bf3c";
  const auto later_identity =
      from_hex("564c4f44014ddbbcf3523101f2751a928d91784d927f8f6a4d6a0c901452a3a5bdcea769c7");
  EXPECT_EQ(core::derive_conflict_local_object_id("root-c", "item-1", "conflict-1", 2, 6, later_identity),
            std::optional<std::string>(later_key));
  // Same identity, other generation or sequence: the key differs, so the proof fails.
  EXPECT_FALSE(core::derive_conflict_local_object_id("root-c", "item-1", "conflict-1", 2, 7, later_identity));
  EXPECT_FALSE(core::derive_conflict_local_object_id("root-c", "item-1", "conflict-1", 1, 6, later_identity));
  std::vector<std::uint8_t> short_identity(later_identity.begin(), later_identity.end() - 1);
  EXPECT_FALSE(core::derive_conflict_local_object_id("root-c", "item-1", "conflict-1", 2, 6, short_identity));
}

core::RemoteConflictDraftParts parts() {
  core::RemoteConflictDraftParts p;
  p.root_key = "root-c";
  p.original_item_id = "item-1";
  p.conflict_id = "conflict-1";
  p.local_object_key = "local-object-1";
  p.base_revision = 7;
  p.base_content_version = 3;
  p.base_fingerprint = "fp-base";
  p.pending_revision = 9;
  p.remote_source_position = 42;
  p.pending_action = ConflictPendingKind::content;
  p.frozen_local_sequence = 5;
  p.lifecycle_generation = 1;
  p.reservation_token = "reservation-1";
  return p;
}

TEST(ConflictFamilyDraft, remote_draft_rules) {
  struct Case {
    const char* name;
    void (*change)(core::RemoteConflictDraftParts&);
    bool accepted;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"1024-byte conflict id", [](auto& p) { p.conflict_id = std::string(1024, 'c'); }, true},
      {"1025-byte conflict id", [](auto& p) { p.conflict_id = std::string(1025, 'c'); }, false},
      {"empty reservation token", [](auto& p) { p.reservation_token.clear(); }, false},
      {"empty base fingerprint", [](auto& p) { p.base_fingerprint.clear(); }, false},
      {"object key is the item", [](auto& p) { p.local_object_key = p.original_item_id; }, false},
      {"base revision equals pending", [](auto& p) { p.base_revision = p.pending_revision; }, false},
      {"no base content", [](auto& p) { p.base_content_version = 0; }, false},
      {"no source position", [](auto& p) { p.remote_source_position = 0; }, false},
      {"no frozen sequence", [](auto& p) { p.frozen_local_sequence = 0; }, false},
      {"generation 0", [](auto& p) { p.lifecycle_generation = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parts();
    c.change(p);
    EXPECT_EQ(core::new_remote_conflict_draft(p).has_value(), c.accepted);
  }
  auto draft = core::new_remote_conflict_draft(parts());
  ASSERT_TRUE(draft);
  EXPECT_FALSE(core::set_conflict_draft_preservation_id(*draft, ""));
  EXPECT_FALSE(core::set_conflict_draft_preservation_id(*draft, std::string(1025, 'p')));
}

TEST(ConflictFamilyDraft, family_is_preserve_then_apply_then_upload) {
  auto draft = core::new_remote_conflict_draft(parts());
  ASSERT_TRUE(draft);
  auto defs = core::build_conflict_family_operations(*draft, true);
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 3u);
  const auto& preserve = (*defs)[0];
  const auto& apply = (*defs)[1];
  const auto& upload = (*defs)[2];
  EXPECT_EQ(preserve.operation_id(),
            core::derive_conflict_operation_id("root-c", "conflict-1", 5, 9, core::conflict_role_preserve, false));
  EXPECT_EQ(preserve.intent(), OperationIntent::preserve_conflict);
  EXPECT_EQ(preserve.priority(), OperationLane::p2_safety);
  EXPECT_TRUE(preserve.dependencies().empty());
  EXPECT_EQ(preserve.affected_identities(), (std::vector<std::string>{"item-1", "local-object-1"}));
  EXPECT_EQ(apply.intent(), OperationIntent::apply_remote_placement);
  EXPECT_EQ(apply.affected_identities(), std::vector<std::string>{"item-1"});
  EXPECT_EQ(apply.dependencies(), std::vector<std::string>{preserve.operation_id()});
  EXPECT_EQ(upload.intent(), OperationIntent::upload_content);
  EXPECT_EQ(upload.priority(), OperationLane::p3_user_mutation);
  EXPECT_EQ(upload.dependencies(), std::vector<std::string>{apply.operation_id()});
  for (const auto& d : *defs) {
    EXPECT_EQ(d.idempotency_key(), d.operation_id());
    EXPECT_EQ(d.expected_revision(), std::optional<std::uint64_t>(9));
    EXPECT_EQ(d.generation(), 1u);
    EXPECT_EQ(d.source_event_ids(), std::vector<std::string>{"remote-change:42"});
    EXPECT_EQ(d.preconditions(), std::vector<std::string>{"conflict operation revision:1"});
    EXPECT_TRUE(d.guards().empty());
  }
}

TEST(ConflictFamilyDraft, reused_preserve_keeps_its_id_while_apply_and_upload_follow_the_revision) {
  auto at = [](std::uint64_t pending, ConflictPendingKind action) {
    auto p = parts();
    p.pending_revision = pending;
    p.pending_action = action;
    auto draft = core::new_remote_conflict_draft(p);
    EXPECT_TRUE(draft);
    draft = core::set_conflict_draft_preservation_id(std::move(*draft), "preserve-op");
    EXPECT_TRUE(draft);
    auto defs = core::build_conflict_family_operations(*draft, false);
    EXPECT_TRUE(defs);
    return *defs;
  };
  const auto nine = at(9, ConflictPendingKind::content);
  const auto ten = at(10, ConflictPendingKind::tombstone);
  ASSERT_EQ(nine.size(), 2u);
  ASSERT_EQ(ten.size(), 2u);
  EXPECT_EQ(nine[0].dependencies(), std::vector<std::string>{"preserve-op"});
  EXPECT_EQ(ten[0].dependencies(), std::vector<std::string>{"preserve-op"});
  EXPECT_NE(nine[0].operation_id(), ten[0].operation_id());
  EXPECT_NE(nine[1].operation_id(), ten[1].operation_id());
  EXPECT_EQ(ten[0].intent(), OperationIntent::apply_remote_tombstone);
  const auto& task = std::get<core::MetadataPayload>(ten[0].payload()).task;
  ASSERT_NE(task.remote_apply(), nullptr);
  EXPECT_EQ(task.remote_apply()->effect, core::RemoteApplyTaskEffect::remove_same_link);
  EXPECT_EQ(task.remote_apply()->depends_on_operation_id, std::optional<std::string>("preserve-op"));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
