#pragma once

// The proof that a file saved by replacement has had its content upload
// echoed and applied while the item's platform link still names an earlier
// file of the replacement lineage (at most 16 replacements back): the echo
// and receipt of the successor's upload, the snapshot it sent, the item as
// the remote tree and runtime state now hold it, and the successor carrying
// the echoed revision as its base. One statement; a row only when every
// fact holds. Reads only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

namespace echo_proof_sql {
// ?1 root, ?2 successor, ?3 the echo's operation, ?4 item, ?5 sequence, ?6
// the echoed revision. The two texts differ only in the snapshot states
// they accept.
extern const std::string_view replacement_successor_update_echo;
extern const std::string_view replacement_successor_update_echo_superseded;
}  // namespace echo_proof_sql

struct ReplacementSuccessorEcho {
  std::string successor_scope_id;
  sql::Bytes linked_predecessor_id;
  sql::Bytes linked_predecessor_platform_key;
  std::int64_t linked_predecessor_identity_generation = 0;
  std::int64_t link_validated_usn = 0;
  sql::Bytes successor_id;
  sql::Bytes successor_platform_key;
  std::int64_t successor_identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t local_change_sequence = 0;
  sql::Bytes journal_id;
  std::int64_t observed_usn = 0;
  std::int64_t current_size = 0;
  sql::Bytes snapshot_checksum;
};
sql::Result<ReplacementSuccessorEcho> read_replacement_successor_echo(const sql::Row& row);

struct SuccessorEchoKey {
  std::string_view operation_id;
  std::string_view item_id;
  std::int64_t sequence = 0;
  std::int64_t echo_revision = 0;
};

// The proven facts, none, or {load, sqlite}. `superseded_snapshot_counts`
// accepts a snapshot superseded since (a replay of a plan already stored).
std::expected<std::optional<ReplacementSuccessorEcho>, StoreError> find_replacement_successor_update_echo(
    StateStore& store, const RootKey& root_key, const LocalObjectId& successor, const SuccessorEchoKey& echo,
    bool superseded_snapshot_counts);

}  // namespace velmora::core
