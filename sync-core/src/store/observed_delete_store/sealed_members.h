#pragma once

// The members of a sealed directory delete, as the reconciler reads them
// back: pages of their stored facts, and the checks of a seal and its
// members against what the platform and the local objects show now.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "store/observed_delete_store/delete_member_rows.h"
#include "store/observed_delete_store/directory_delete_seal.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/forms/proposal_reference.h"

namespace velmora::core {

inline constexpr std::size_t directory_delete_member_page = 256;

// Up to 256 members of the proposal's seal after `after_member_key` (from
// the first without one), in byte order of their keys; an empty page ends a
// walk. A failed read is {load, sqlite, code}.
std::expected<std::vector<DirectoryDeleteMemberRow>, StoreError> list_directory_delete_member_facts(
    StateStore& store, const RootKey& root_key, std::string_view proposal_id,
    const std::optional<std::string>& after_member_key);

// The same page, but only while the referenced proposal (id and rowid) has a
// seal in phase "accepted"; none otherwise, with nothing more read.
std::expected<std::optional<std::vector<DirectoryDeleteMemberRow>>, StoreError> read_sealed_member_facts(
    StateStore& store, const RootKey& root_key, const ProposalReference& proposal,
    const std::optional<std::string>& after_member_key);

// Whether the referenced proposal's seal still stands as the caller holds
// it. STAND-IN (fails closed): comparing the seal's parent and members with
// the platform's current facts is not built yet, so the answer is always
// "not proven" (false) and nothing is read or written.
std::expected<bool, StoreError> probe_directory_delete_seal(StateStore& store, const RootKey& root_key,
                                                            const ProposalReference& proposal,
                                                            const DirectoryDeleteSeal& seal);

// A sealed member matched to the local object that stands for it now.
struct ResolvedDirectoryDeleteMember {
  std::string member_key;
  std::optional<LocalObjectId> local_object_id;

  friend bool operator==(const ResolvedDirectoryDeleteMember&, const ResolvedDirectoryDeleteMember&) = default;
};

// Resolves the given members of the proposal's seal against the local
// objects. STAND-IN (fails closed): the resolution is not built yet; always
// the unavailable failure, reading and writing nothing.
std::expected<std::vector<ResolvedDirectoryDeleteMember>, StoreError> resolve_directory_delete_members(
    StateStore& store, const RootKey& root_key, const ProposalReference& proposal,
    std::span<const DirectoryDeleteMemberRow> members);

}  // namespace velmora::core
