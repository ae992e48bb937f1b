#include "store/echo/pending_proposals.h"

#include <optional>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"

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

// ?1 root, ?2 expected active authority generation, ?3 cursor, ?4 limit, ?5
// the store's proposal rowid fence. The object's kind is read by a subquery,
// so a proposal whose object is gone comes back and fails the row reader.
constexpr sql::ConstText accepted_head =
    "SELECT proposal.rowid,proposal.proposal_id,proposal.sequence,proposal.proposal_kind,(SELECT kind FROM "
    "local_objects object WHERE object.root_key=proposal.root_key AND object.local_object_id=proposal.local_object_id)"
    " FROM preoperation_proposals AS proposal INDEXED BY preoperation_proposals_pending_recovery_keyset_idx JOIN "
    "root_authority_state AS authority USING(root_key) WHERE proposal.root_key=?1 AND "
    "authority.active_authority_generation=?2 AND proposal.decision_state='accepted' AND "
    "proposal.completion_state='pending' AND proposal.operation_id IS NULL AND ";
constexpr sql::ConstText renames_and_moves = "proposal.proposal_kind IN ('rename','move') AND ";
constexpr sql::ConstText with_file_and_folder_deletes =
    "(proposal.proposal_kind IN ('rename','move') OR (proposal.proposal_kind='delete' AND EXISTS(SELECT 1 FROM "
    "local_objects object WHERE object.root_key=proposal.root_key AND object.local_object_id=proposal.local_object_id "
    "AND object.kind IN ('file','folder')))) AND ";
constexpr sql::ConstText after_cursor = "proposal.rowid>?3 AND ";
constexpr sql::ConstText accepted_tail = "proposal.rowid<=?5 ORDER BY proposal.rowid LIMIT ?4";

constexpr auto all_page = accepted_head + accepted_tail;
constexpr auto all_page_after = accepted_head + after_cursor + accepted_tail;
constexpr auto renames_page = accepted_head + renames_and_moves + accepted_tail;
constexpr auto renames_page_after = accepted_head + renames_and_moves + after_cursor + accepted_tail;
constexpr auto deletes_page = accepted_head + with_file_and_folder_deletes + accepted_tail;
constexpr auto deletes_page_after = accepted_head + with_file_and_folder_deletes + after_cursor + accepted_tail;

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

std::string_view pending_accepted_proposals_sql(PendingProposalKinds kinds, bool with_cursor) noexcept {
  switch (kinds) {
    case PendingProposalKinds::renames_and_moves: return with_cursor ? renames_page_after.view() : renames_page.view();
    case PendingProposalKinds::with_deletes: return with_cursor ? deletes_page_after.view() : deletes_page.view();
    case PendingProposalKinds::all_kinds: break;
  }
  return with_cursor ? all_page_after.view() : all_page.view();
}

std::expected<std::vector<PendingProposalRow>, StoreError> list_pending_accepted_proposals(
    StateStore& store, std::string_view root_key, std::int64_t authority_generation,
    std::optional<std::int64_t> after_rowid, std::int64_t limit, PendingProposalKinds kinds) {
  if (!is_sized_text(root_key) || limit < 1 || limit > static_cast<std::int64_t>(max_pending_proposal_page) ||
      authority_generation <= 0 || (after_rowid && *after_rowid < 0))
    return refuse_input("pending proposal page: root key, limit, generation or cursor out of range");
  const std::string_view statement = pending_accepted_proposals_sql(kinds, after_rowid.has_value());
  const std::int64_t fence = store.proposal_rowid_fence();
  // Without a cursor the statement has no ?3; binding it NULL keeps one
  // parameter list for both.
  const std::optional<std::int64_t> cursor = after_rowid;
  auto rows = store.connection().query_rows(statement, {root_key, authority_generation, cursor, limit, fence},
                                            &read_pending_row);
  if (!rows) return std::unexpected(store_row_failure(StoreOperation::load, rows.error(), "pending proposal"));
  return std::move(*rows);
}

}  // namespace velmora::core
