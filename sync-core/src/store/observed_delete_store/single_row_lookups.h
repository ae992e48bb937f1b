#pragma once

// One-statement, one-row lookups of the observed-delete store. Each answers
// the first row, none when there is none, or the library's failure as it
// came; callers turn both into their own results. Columns are read strictly:
// NULL or another storage class fails the read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"

namespace velmora::core {

// The root folder identity recorded for the authority generation, as stored
// (its length is not checked here).
sql::Result<std::optional<sql::Bytes>> load_generation_root_directory_identity(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               std::int64_t authority_generation);

// The file-update operation of the completed bind obligation between the two
// objects with the highest echo revision.
sql::Result<std::optional<std::string>> latest_completed_bind_obligation_operation_id(StateStore& store,
                                                                                       const RootKey& root_key,
                                                                                       const LocalObjectId& old_object,
                                                                                       const LocalObjectId& new_object);

// A local object with its linked item's platform link token and tree
// revision.
struct ObservedDeleteLinkRow {
  std::uint64_t local_change_sequence = 0;
  std::uint64_t platform_identity_generation = 0;
  std::string linked_item_id;
  std::string linked_scope_id;
  std::uint64_t revision = 0;  // of the tree item
  sql::Bytes link_token;

  friend bool operator==(const ObservedDeleteLinkRow&, const ObservedDeleteLinkRow&) = default;
};

// The object's row through its linked item's platform link and tree row. An
// object without either (or unlinked) is the no-row failure: the delete that
// asks has already proved the object linked.
sql::Result<ObservedDeleteLinkRow> load_observed_delete_link_row(StateStore& store, const RootKey& root_key,
                                                                 const LocalObjectId& object);

// What the object was last observed as, once it has a journal id and a USN.
struct LocalObjectObservationFacts {
  sql::Bytes platform_key;
  std::int64_t creation_evidence = 0;
  sql::Bytes journal_id;
  std::int64_t observed_usn = 0;
  std::string kind;
  std::int64_t current_size = 0;
  std::int64_t current_modified_100ns = 0;
  std::string current_placement;

  friend bool operator==(const LocalObjectObservationFacts&, const LocalObjectObservationFacts&) = default;
};
// The no-row failure for an object never observed with a USN.
sql::Result<LocalObjectObservationFacts> load_local_object_observation_facts(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             const LocalObjectId& object);

struct DirectoryDeleteSealSummaryRow {
  std::uint64_t authority_generation = 0;
  std::uint64_t member_count = 0;
  sql::Bytes members_digest;
  sql::Bytes root_platform_key;
  std::string parent_facts_json;
};

// The seal of an accepted or absent directory delete; none for any other
// phase or proposal.
sql::Result<std::optional<DirectoryDeleteSealSummaryRow>> load_directory_delete_seal_summary_row(
    StateStore& store, const RootKey& root_key, std::string_view proposal_id);

}  // namespace velmora::core
