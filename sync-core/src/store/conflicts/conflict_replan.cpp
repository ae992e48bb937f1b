#include "store/conflicts/conflict_replan.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/conflicts/conflict_family_operations.h"
#include "store/local_conflict_store/local_conflict_family.h"
#include "store/observations/kind_digest_id.h"
#include "model/operation/identifier.h"
#include "store/operation_store/conflict_local_object_id.h"
#include "store/operation_store/journal_insert.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// One row or none: the family must still wait with its copy durable, the
// pending revision must be newer than the one the current apply expected, the
// item must not have changed locally since the freeze, and the tree must hold
// the item at the pending revision.
constexpr std::string_view replan_facts_sql =
    "SELECT r.item_id,r.local_identity,r.base_revision,r.base_content_version,r.base_fingerprint,"
    "r.pending_revision,r.remote_source_position,r.frozen_local_sequence,g.preservation_operation_id,"
    "g.apply_operation_id,g.upload_operation_id,g.generation,g.active_operation_revision,i.content_hash,i.tombstone "
    "FROM conflict_records r "
    "JOIN conflict_generations g ON g.root_key=r.root_key AND g.conflict_id=r.conflict_id AND "
    "g.generation=r.active_tail_generation "
    "JOIN operation_tasks t ON t.root_key=r.root_key AND t.operation_id=g.apply_operation_id "
    "JOIN item_runtime_states s ON s.root_key=r.root_key AND s.item_id=r.item_id "
    "JOIN sync_tree_items i ON i.root_key=r.root_key AND i.item_id=r.item_id AND i.revision=r.pending_revision "
    "WHERE r.root_key=?1 AND r.conflict_id=?2 AND r.conflict_state='local_copy_durable' AND "
    "r.pending_revision>t.expected_revision AND s.local_change_sequence=r.frozen_local_sequence";

constexpr std::string_view repoint_generation_sql =
    "UPDATE conflict_generations SET active_operation_revision=?4,apply_operation_id=?5,upload_operation_id=?6 "
    "WHERE root_key=?1 AND conflict_id=?2 AND generation=?3 AND active_operation_revision=?7 AND "
    "preservation_operation_id=?8";

constexpr std::string_view repoint_record_sql =
    "UPDATE conflict_records SET apply_operation_id=?3,upload_operation_id=?4 "
    "WHERE root_key=?1 AND conflict_id=?2 AND apply_operation_id=?5 AND upload_operation_id=?6";

// The highest stored revision that can still be raised by one.
constexpr std::int64_t max_raisable_operation_revision = std::numeric_limits<std::int64_t>::max() - 2;

struct ReplanFacts {
  std::string item_id;
  std::optional<sql::Bytes> local_identity;
  std::optional<std::int64_t> base_revision;
  std::optional<std::int64_t> base_content_version;
  std::optional<std::string> base_fingerprint;
  std::int64_t pending_revision = 0;
  std::optional<std::int64_t> remote_source_position;
  std::int64_t frozen_local_sequence = 0;
  std::string preservation_operation_id;
  std::string apply_operation_id;
  std::string upload_operation_id;
  std::int64_t generation = 0;
  std::int64_t active_operation_revision = 0;
  std::optional<std::string> content_hash;
  bool tombstone = false;
};

// What the newer revision asks of the item: its removal, a metadata change
// that keeps the base content, or new content.
ConflictPendingKind pending_kind(const ReplanFacts& f) {
  if (f.tombstone) return ConflictPendingKind::tombstone;
  if (f.content_hash && f.base_fingerprint && *f.content_hash == *f.base_fingerprint)
    return ConflictPendingKind::metadata;
  return ConflictPendingKind::content;
}

sql::Result<ReplanFacts> read_facts(const sql::Row& row) {
  ReplanFacts f;
  sql::RowColumns columns(row);
  columns(f.item_id)(f.local_identity)(f.base_revision)(f.base_content_version)(f.base_fingerprint);
  columns(f.pending_revision)(f.remote_source_position)(f.frozen_local_sequence)(f.preservation_operation_id);
  columns(f.apply_operation_id)(f.upload_operation_id)(f.generation)(f.active_operation_revision)(f.content_hash);
  columns(f.tombstone);
  return columns.finish(std::move(f));
}

// The conflict's draft for the newer revision, one operation revision up.
std::expected<ConflictDraft, StoreError> replan_draft(const RootKey& root_key, std::string_view conflict_id,
                                                      const ReplanFacts& f) {
  if (f.generation < 0 || f.frozen_local_sequence < 0) return broken_stored_data("negative generation");
  const auto generation = static_cast<std::uint64_t>(f.generation);
  const auto frozen = static_cast<std::uint64_t>(f.frozen_local_sequence);
  if (!f.local_identity) return broken_stored_data("conflict without a local identity");
  auto local_object_key =
      derive_conflict_local_object_id(root_key.view(), f.item_id, conflict_id, generation, frozen, *f.local_identity);
  if (!local_object_key) return broken_stored_data("conflict local identity does not match its key");
  if (f.active_operation_revision < 1 || f.active_operation_revision > max_raisable_operation_revision)
    return broken_stored_data("operation revision out of range");
  if (!f.base_revision || !f.base_content_version || !f.base_fingerprint || !f.remote_source_position ||
      *f.base_revision < 0 || *f.base_content_version < 0 || f.pending_revision < 0 || *f.remote_source_position < 0)
    return broken_stored_data("conflict base or position missing or negative");

  RemoteConflictDraftParts parts;
  parts.root_key = std::string(root_key.view());
  parts.original_item_id = f.item_id;
  parts.conflict_id = std::string(conflict_id);
  parts.local_object_key = std::move(*local_object_key);
  parts.base_revision = static_cast<std::uint64_t>(*f.base_revision);
  parts.base_content_version = static_cast<std::uint64_t>(*f.base_content_version);
  parts.base_fingerprint = *f.base_fingerprint;
  parts.pending_revision = static_cast<std::uint64_t>(f.pending_revision);
  parts.remote_source_position = static_cast<std::uint64_t>(*f.remote_source_position);
  parts.pending_action = pending_kind(f);
  parts.frozen_local_sequence = frozen;
  parts.lifecycle_generation = generation;
  parts.reservation_token = derive_kind_digest_id("reservation", {root_key.view(), conflict_id});
  auto draft = new_remote_conflict_draft(std::move(parts));
  if (!draft) return broken_stored_data("conflict facts refused by the draft");
  draft = set_conflict_draft_preservation_id(std::move(*draft), f.preservation_operation_id);
  if (!draft) return broken_stored_data("preservation operation id refused by the draft");
  draft->operation_revision = static_cast<std::uint64_t>(f.active_operation_revision + 1);
  return std::move(*draft);
}

}  // namespace

std::expected<void, StoreError> replan_conflict_after_newer_revision(StateStore& store, const RootKey& root_key,
                                                                    std::string_view conflict_id) {
  if (!is_bounded_identifier(conflict_id))
    return std::unexpected(StoreError::invalid_input("conflict id"));
  auto& conn = store.connection();
  if (!conn.in_transaction()) return std::unexpected(StoreError::invalid_input("no open transaction"));

  auto local = is_local_conflict_family(store, root_key, conflict_id);
  if (!local) return std::unexpected(local.error());
  // A local family resolves its own conflict; it never gets a remote apply.
  if (*local) return std::unexpected(StoreError::invalid_input("local conflict family"));

  auto read = conn.query_single_row(replan_facts_sql, {root_key.view(), conflict_id}, read_facts);
  if (!read) return std::unexpected(store_db_failure(StoreOperation::load, read.error()));
  const ReplanFacts& f = *read;
  auto draft = replan_draft(root_key, conflict_id, f);
  if (!draft) return std::unexpected(draft.error());

  auto definitions = build_conflict_family_operations(*draft, false);
  if (!definitions) return broken_stored_data("conflict operations refused by the builder");
  const std::string apply_id = (*definitions)[0].operation_id();
  const std::string upload_id = (*definitions)[1].operation_id();
  const std::int64_t new_revision = f.active_operation_revision + 1;
  const std::string plan_id = "conflict-safe-disposition:" + std::string(conflict_id) + ":" +
                              std::to_string(f.pending_revision) + ":" + std::to_string(new_revision);
  auto inserted = insert_operation_task(store, root_key, plan_id, *definitions);
  if (!inserted) return broken_stored_data("conflict operations refused by the journal: " + inserted.error().describe());

  auto generation_moved =
      conn.execute(repoint_generation_sql, {root_key.view(), conflict_id, f.generation, new_revision, apply_id,
                                            upload_id, f.active_operation_revision, f.preservation_operation_id});
  if (!generation_moved) return std::unexpected(store_db_failure(StoreOperation::write, generation_moved.error()));
  if (*generation_moved != 1) return broken_stored_data("conflict generation moved");

  auto record_moved = conn.execute(repoint_record_sql, {root_key.view(), conflict_id, apply_id, upload_id,
                                                        f.apply_operation_id, f.upload_operation_id});
  if (!record_moved) return std::unexpected(store_db_failure(StoreOperation::write, record_moved.error()));
  if (*record_moved != 1) return broken_stored_data("conflict record moved");
  return {};
}

}  // namespace velmora::core
