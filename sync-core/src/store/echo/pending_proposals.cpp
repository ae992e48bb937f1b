#include "store/echo/pending_proposals.h"

#include <optional>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 cursor rowid, ?3 whether deletes are listed, ?4 limit.
constexpr std::string_view pending_page_sql =
    "SELECT proposal.rowid, proposal.proposal_id, proposal.sequence, proposal.proposal_kind, object.kind"
    " FROM preoperation_proposals AS proposal INDEXED BY preoperation_proposals_pending_recovery_keyset_idx"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    "  AND object.local_object_id=proposal.local_object_id"
    " JOIN root_authority_state AS authority ON authority.root_key=proposal.root_key"
    " WHERE proposal.root_key=?1 AND proposal.decision_state='accepted' AND proposal.completion_state='pending'"
    " AND proposal.operation_id IS NULL AND proposal.rowid>?2"
    " AND (proposal.proposal_kind IN ('rename', 'move')"
    "  OR (?3 AND proposal.proposal_kind='delete' AND object.kind IN ('file', 'folder')))"
    " ORDER BY proposal.rowid LIMIT ?4";

std::optional<ProposalKind> parse_proposal_kind(std::string_view word) {
  for (ProposalKind kind : {ProposalKind::rename, ProposalKind::move, ProposalKind::remove})
    if (proposal_kind_word(kind) == word) return kind;
  return std::nullopt;
}

std::optional<bool> parse_directory(std::string_view object_kind) {
  if (object_kind == "folder") return true;
  if (object_kind == "file") return false;
  return std::nullopt;
}

sql::Result<PendingProposalRow> read_pending_row(const sql::Row& row) {
  PendingProposalRow r;
  return sql::RowColumns(row)(r.rowid)(r.proposal_id)(r.sequence)
      .word(r.kind, parse_proposal_kind)
      .word(r.directory, parse_directory)
      .finish(std::move(r));
}

}  // namespace

std::expected<std::vector<PendingProposalRow>, StoreError> list_pending_proposals_keyset(
    StateStore& store, const RootKey& root_key, std::int64_t after_rowid, std::size_t limit,
    PendingProposalKinds kinds) {
  if (limit == 0 || limit > max_pending_proposal_page || after_rowid < 0)
    return refuse_input("pending proposal page: limit or cursor out of range");
  const bool deletes = kinds == PendingProposalKinds::with_deletes;
  auto rows = store.connection().query_rows(pending_page_sql, {root_key.view(), after_rowid, deletes, limit},
                                            &read_pending_row);
  if (!rows) return std::unexpected(store_row_failure(StoreOperation::load, rows.error(), "pending proposal"));
  return std::move(*rows);
}

}  // namespace velmora::core
