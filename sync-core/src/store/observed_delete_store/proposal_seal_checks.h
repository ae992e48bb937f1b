#pragma once

// The checks a new pre-operation proposal makes against directory delete
// seals: how an object relates to the seals that cover it, the seal a folder
// delete lays over its subtree, and whether a replayed, cancelled member is
// covered by the new seal.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// An earlier proposal of the root that a new directory delete must cover.
struct ReplayedMemberReference {
  std::string proposal_id;
  std::array<std::uint8_t, 32> callback_correlation_hash{};
  std::int64_t sequence = 0;
  std::int64_t identity_generation = 0;

  friend bool operator==(const ReplayedMemberReference&, const ReplayedMemberReference&) = default;
};

namespace proposal_seal_sql {
// ?1 root, ?2 the new proposal, ?3 the earlier proposal, ?4 its correlation
// hash, ?5 its sequence, ?6 its object's identity generation.
inline constexpr std::string_view replayed_cancelled_member =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals AS earlier"
    " JOIN local_objects AS object ON object.root_key=earlier.root_key"
    " AND object.local_object_id=earlier.local_object_id"
    " JOIN directory_delete_members AS member ON member.root_key=earlier.root_key"
    " AND member.local_object_id=earlier.local_object_id"
    " JOIN directory_delete_seals AS seal ON seal.root_key=member.root_key AND seal.proposal_id=member.proposal_id"
    " WHERE earlier.root_key=?1 AND earlier.proposal_id=?3 AND earlier.callback_correlation_hash=?4"
    " AND earlier.sequence=?5 AND earlier.completion_state='cancelled' AND earlier.operation_id IS NULL"
    " AND object.platform_identity_generation=?6 AND member.proposal_id=?2 AND seal.phase='accepted'"
    " AND json_extract(member.facts_json,'$.version')=2)";
}  // namespace proposal_seal_sql

// True when the referenced proposal was cancelled without an operation and
// its object is a member (facts of version 2) of the accepted seal owned by
// `new_proposal_id`. A failed read is {load, sqlite}.
std::expected<bool, StoreError> check_replayed_cancelled_member(StateStore& store, const RootKey& root_key,
                                                                std::string_view new_proposal_id,
                                                                const ReplayedMemberReference& reference);

struct SealRelation {
  std::string_view label;  // "self_parent", "sealed_member", "native_ancestor", "overlapping_relations", "unknown"
  std::uint8_t status = 2;  // 2: no classification was made
  std::array<std::uint8_t, 2> detail{};
};

// How the object relates to the accepted or absent seals covering it; never
// fails. STAND-IN: the classification is not built yet, so every answer is
// "unknown" with status 2; it only feeds a refusal's description.
SealRelation classify_seal_relation(StateStore& store, const RootKey& root_key, const LocalObjectId& local_object_id,
                                    std::string_view linked_item_id);

struct FolderDeleteSealRequest {
  std::int64_t authority_generation = 0;
  std::string_view proposal_id;
  LocalObjectId folder_object_id;
};

// Seals a folder delete over the folder's subtree, in the caller's
// transaction. STAND-IN (fails closed): the subtree sealing is not built
// yet, so every folder delete is refused as unavailable and the caller's
// transaction rolls back; nothing is written.
std::expected<void, StoreError> seal_directory_delete(StateStore& store, const RootKey& root_key,
                                                      const FolderDeleteSealRequest& request);

}  // namespace velmora::core
