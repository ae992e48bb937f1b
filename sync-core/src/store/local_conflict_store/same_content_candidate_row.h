#pragma once

// The local file whose newest content the service already holds: its last
// upload echoed back exactly the tree's content, so a conflict on it can be
// settled as the same content instead of preserving a copy.

#include <cstdint>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

struct SameContentCandidateRow {
  std::uint64_t creation_evidence = 0;
  std::uint64_t current_modified_100ns = 0;
  sql::Bytes journal_id;
  std::uint64_t observed_usn = 0;
  std::string current_placement;
  std::string linked_item_id;
  std::string linked_scope_id;
  std::string tree_parent_item_id;
  std::uint64_t tree_revision = 0;
  std::uint64_t tree_size = 0;
  std::string tree_content_hash;
  std::uint64_t active_authority_generation = 0;
  std::string facts;  // JSON array of the 34 facts the decision was taken on
};

struct SameContentCandidateKey {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::int64_t identity_generation = 0;
  std::int64_t local_change_sequence = 0;
  std::int64_t current_size = 0;
};

// The present, dirty file with those facts, whose unsettled content change
// is its newest journal entry and matches it exactly, linked to a live file
// of an owner or collaborator scope whose newest echoed file update (at the
// tree's revision, from a plain upload of a stable snapshot of the tree's
// size and MD5) came from this object's placement. No row: no candidate.
sql::Result<SameContentCandidateRow> load_same_content_candidate_row(sql::Connection& conn, const RootKey& root_key,
                                                                     const SameContentCandidateKey& key);

}  // namespace velmora::core
