#pragma once

// Reads of a local object together with what ties it to the remote side: its
// pending metadata observation, its accepted rename or move proposal, the
// hand-off of its namespace echo, and the link, runtime state and tree row
// of its item. One fixed text and one reader each, run as a single-row read
// inside the caller's transaction. "No row" reaches the caller as the
// frame's no-rows failure: whether it is an answer is the caller's. Words
// stay text; the caller parses them. None writes. (A clean linked file's
// baseline and an object with its item at a revision are read by
// store/operation_tasks/local_object_rows.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"

namespace velmora::core {

namespace linked_object_fact_sql {

// ?1 root; ?2 platform key; ?3 creation evidence; ?4 journal id; ?5 USN;
// ?6 size; ?7 modified time (100 ns); ?8 identity generation, 0 for any;
// ?9 active authority generation; ?10 placement. The object whose only open
// entry is an unplanned scan of exactly this state changing its metadata.
extern const std::string_view find_pending_metadata_observation;
// ?1 root; ?2 local object id; ?3 sequence; ?4 platform key; ?5 placement;
// ?6 active authority generation or NULL (a rename only); ?7 identity
// generation.
extern const std::string_view find_accepted_move_proposal;
// ?1 root; ?2 local object id; ?3 platform key; ?4 namespace echo operation;
// ?5 identity generation; ?6 change sequence; ?7 creation evidence; ?8 size;
// ?9 USN or NULL; ?10 parent folder's platform key; ?11 authority
// generation; ?12 authoritative echo revision; ?13 mutation operation.
extern const std::string_view load_namespace_echo_placement;
// ?1 root; ?2 local object id; ?3 item.
extern const std::string_view load_linked_object_with_item_facts;

}  // namespace linked_object_fact_sql

struct PendingMetadataObservation {
  sql::Bytes local_object_id;
  std::string event_id;
  // The entry's before placement, else the placement of the object's latest
  // earlier entry.
  std::optional<std::string> prior_placement;
};
sql::Result<PendingMetadataObservation> read_pending_metadata_observation(const sql::Row& row);

struct AcceptedMoveProposal {
  std::string proposal_id;
  std::string destination_placement;
  std::string proposal_kind;
};
sql::Result<AcceptedMoveProposal> read_accepted_move_proposal(const sql::Row& row);

struct LinkedObjectWithItemFacts {
  std::string current_placement;
  std::int64_t creation_evidence = 0;
  std::int64_t current_modified_100ns = 0;
  std::int64_t current_size = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string kind;
  std::int64_t platform_identity_generation = 0;
  std::string lifecycle;
  std::string dirty_state;
  std::int64_t local_change_sequence = 0;
  sql::Bytes platform_key;
  std::int64_t tree_revision = 0;
  std::string scope_id;  // the tree row's
  std::string name;
  std::int64_t link_identity_generation = 0;
  std::string link_state;
  std::optional<std::int64_t> applied_revision;
  std::string placeholder_presence;
  std::string local_mutation_state;
  std::int64_t tree_modified_unix_ms = 0;
};
sql::Result<LinkedObjectWithItemFacts> read_linked_object_with_item_facts(const sql::Row& row);

}  // namespace velmora::core
