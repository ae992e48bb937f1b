#include "store/remote_tree/renamed_replacement_base.h"

#include <string_view>
#include <utility>
#include <vector>

#include "model/item_state/temporary_file_name.h"
#include "model/operation/echo_placement_text.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/statement_outcome.h"
#include "store/echo/namespace_source_certification.h"
#include "store/echo/replacement_echo_lookups.h"
#include "store/local_objects/replacement_continuity.h"

namespace velmora::core {

namespace {

// The replaced dirty file, its in-place successor (same link, placement and
// volume journal under another key) and the rename that left its placement
// right after its last change. A NULL base fact counts as not kept.
constexpr std::string_view renamed_base_candidates_sql =
    "SELECT o.local_object_id,"
    " COALESCE(s.base_remote_revision=o.base_remote_revision AND s.base_content_version=o.base_content_version"
    "  AND s.base_content_size=o.base_content_size AND s.base_fingerprint=o.base_fingerprint, 0)"
    " FROM local_objects o"
    " JOIN local_replacement_lanes l ON l.root_key=o.root_key AND l.old_local_object_id=o.local_object_id"
    " JOIN local_objects s ON s.root_key=l.root_key AND s.local_object_id=l.new_local_object_id"
    " JOIN preoperation_proposals p ON p.root_key=o.root_key AND p.local_object_id=o.local_object_id"
    " WHERE o.root_key=?1 AND o.platform_key=?2 AND o.creation_evidence=?3 AND o.kind='file'"
    " AND o.lifecycle='replaced' AND o.dirty_state='dirty'"
    " AND s.kind='file' AND s.platform_key<>o.platform_key AND s.linked_item_id=o.linked_item_id"
    " AND s.linked_scope_id=o.linked_scope_id AND s.current_placement=o.current_placement"
    " AND s.journal_id=o.journal_id"
    " AND p.proposal_kind='rename' AND p.decision_state='accepted' AND p.completion_state='completed'"
    " AND p.operation_id IS NULL AND p.sealed_upload_operation_id IS NULL AND p.sealed_upload_attempt_number IS NULL"
    " AND p.sequence=o.local_change_sequence+1 AND p.source_placement=o.current_placement"
    " ORDER BY o.local_object_id, p.proposal_id LIMIT 2";

struct RenamedBaseCandidate {
  sql::Bytes old_object;
  bool base_kept = false;
};

}  // namespace

std::expected<std::optional<LocalObjectId>, StoreError> find_renamed_replacement_base(
    StateStore& store, const RootKey& root_key, const PlatformKey& platform_key, std::int64_t creation_evidence,
    bool open_plan) {
  sql::Connection& conn = store.connection();
  auto candidates = conn.query_rows(
      renamed_base_candidates_sql, {root_key.view(), sql::blob(platform_key.bytes()), creation_evidence},
      [](const sql::Row& row) -> sql::Result<RenamedBaseCandidate> {
        RenamedBaseCandidate c;
        return sql::RowColumns(row)(c.old_object)(c.base_kept).finish(std::move(c));
      });
  if (!candidates) return std::unexpected(store_db_failure(StoreOperation::load, candidates.error()));
  if (candidates->size() != 1) return std::nullopt;
  const RenamedBaseCandidate& candidate = candidates->front();
  auto old_object = LocalObjectId::from_bytes(candidate.old_object);
  if (!old_object) return std::unexpected(invalid_stored_data_at_load("replaced local object id"));
  // A successor with another base is the same file only when its bind
  // obligation accounts for the change.
  if (!candidate.base_kept) {
    auto accounted_for = replacement_bind_states_for_old_object(store, root_key, *old_object);
    if (!accounted_for) return std::unexpected(std::move(accounted_for.error()));
    if (!*accounted_for) return std::nullopt;
  }

  auto certificate = certify_namespace_source(store, root_key, *old_object, open_plan);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  if (!*certificate) return std::nullopt;
  const AccountedReplacementRows accounted{(*certificate)->operation_ids, (*certificate)->event_ids,
                                           (*certificate)->sequences};
  auto destination = match_renamed_replacement_base(conn, root_key, platform_key, creation_evidence, accounted,
                                                    open_plan, *old_object);
  if (!destination) return std::unexpected(store_db_failure(StoreOperation::load, destination.error()));
  if (!*destination) return std::nullopt;
  auto parts = read_echo_placement_texts(**destination);
  if (!parts || !is_temporary_file_name(parts->component)) return std::nullopt;
  return *old_object;
}

std::expected<bool, StoreError> renamed_replacement_base_match(StateStore& store, const RootKey& root_key,
                                                               const PlatformKey& platform_key,
                                                               std::int64_t creation_evidence, bool open_plan) {
  auto found = find_renamed_replacement_base(store, root_key, platform_key, creation_evidence, open_plan);
  if (!found) return std::unexpected(std::move(found.error()));
  return found->has_value();
}

}  // namespace velmora::core
