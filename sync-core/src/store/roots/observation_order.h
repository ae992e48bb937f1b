#pragma once

// The root's journal order counter and the journal's pruning. Every journal
// entry takes its `durable_order` from `sync_roots.next_local_observation_order`
// inside its writer's transaction and advances the counter in the same
// transaction, so no two entries of a root share one and the counter never
// goes back; pruning removes old entries without touching it. (The counter is
// read with `next_local_observation_order`.)

#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/replacement_bind_obligation_read.h"

namespace velmora::core {

// Rows changed: 1, or 0 for a root without a `sync_roots` row.
sql::Result<std::int64_t> advance_next_local_observation_order(sql::Connection& conn, const RootKey& root_key);

sql::Result<bool> journal_event_exists(sql::Connection& conn, const RootKey& root_key, std::string_view event_id);

// The statements the metadata-observation commit runs; the caller picks one
// of these, never passes text of its own.
enum class MetadataCommitStatement : std::uint8_t {
  suppress_pending_metadata_entries,
  settle_object_metadata,
  revalidate_link_usn,
  insert_metadata_entry,
  mark_object_dirty,
};
// The text `statement` runs.
std::string_view metadata_commit_sql(MetadataCommitStatement statement);
// Rows changed by `statement` run with `params` (numbered as in its text).
sql::Result<std::int64_t> execute_statement_with_parameters(sql::Connection& conn, MetadataCommitStatement statement,
                                                            sql::Params params);

inline constexpr std::int64_t kept_prunable_journal_entries = 4096;
inline constexpr std::int64_t journal_prune_batch = 256;

// In a transaction of its own: deletes at most 256 of the root's oldest
// prunable entries (settled, neither planned nor suppressed, not named by a
// proposal, a stable snapshot or an echo expectation), always keeping the
// newest 4096 prunable ones. Answers the number deleted; a failure leaves the
// journal unchanged.
std::expected<std::int64_t, StoreError> prune_settled_observation_journal(StateStore& store,
                                                                          const RootKey& root_key);

// The operation runtime's page of open ("pending" or "blocked") replacement
// bind obligations of every item, after `after_item_id` when given, at most
// `page_size` (1 to 64).
std::expected<std::vector<ReplacementBindObligation>, StoreError> list_open_replacement_bind_obligations(
    StateStore& store, const RootKey& root_key, const std::optional<std::string>& after_item_id,
    std::size_t page_size);

}  // namespace velmora::core
