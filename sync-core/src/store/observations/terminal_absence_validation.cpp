#include "store/observations/terminal_absence_validation.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "model/operation/identifier.h"
#include "store/db/row_pages.h"
#include "store/db/statement_outcome.h"
#include "store/operation_tasks/mutation_receipt_lookups.h"

namespace velmora::core {

namespace {

using namespace row_value;

// The facts and object are joined loosely so that a missing one breaks its
// absence here rather than hiding it.
constexpr std::string_view absences_page_sql =
    "SELECT absence.rowid,absence.root_key,absence.scan_id,absence.local_object_id,absence.deletion_sequence,"
    "absence.preterminal_clean,absence.preterminal_facts_digest,facts.deletion_sequence,facts.preterminal_clean,"
    "facts.preterminal_facts_digest,object.lifecycle,object.dirty_state,"
    "EXISTS(SELECT 1 FROM local_replacement_lanes AS lane WHERE lane.root_key=absence.root_key"
    " AND lane.old_local_object_id=absence.local_object_id AND lane.terminal_scan_id=absence.scan_id)"
    " FROM local_terminal_absences AS absence"
    " LEFT JOIN local_terminal_deletion_facts AS facts ON facts.root_key=absence.root_key"
    " AND facts.local_object_id=absence.local_object_id"
    " LEFT JOIN local_objects AS object ON object.root_key=absence.root_key"
    " AND object.local_object_id=absence.local_object_id"
    " WHERE ?1 IS NULL OR absence.rowid>?1 ORDER BY absence.rowid LIMIT 256";
constexpr std::size_t absences_page_columns = 13;

namespace col {
enum : std::size_t {
  root_key = 1, scan_id, object_id, sequence, clean, digest, facts_sequence, facts_clean, facts_digest, lifecycle,
  dirty, lane_ends_it
};
}  // namespace col

// The delete proposal whose completion the scan recorded as this absence:
// accepted and completed at the deletion sequence, its "deleted" entry the
// object's latest, and its delete echo back past the revision it expected.
constexpr std::string_view completed_delete_proposal_sql =
    "SELECT EXISTS(SELECT 1 FROM preoperation_proposals proposal JOIN local_objects object"
    " USING(root_key,local_object_id)"
    " JOIN local_observation_journal AS entry ON entry.root_key=proposal.root_key"
    " AND entry.event_id=proposal.event_id"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=proposal.root_key"
    " AND echo.operation_id=proposal.operation_id"
    " JOIN item_runtime_states AS runtime ON runtime.root_key=echo.root_key"
    " AND runtime.item_id=echo.expected_item_id"
    " WHERE proposal.root_key=?1 AND proposal.local_object_id=?2 AND proposal.sequence=?3"
    " AND ?4='preoperation-delete-absence:'||proposal.proposal_id AND proposal.proposal_kind='delete'"
    " AND proposal.decision_state='accepted' AND proposal.completion_state='completed'"
    " AND object.last_event_id=proposal.event_id AND entry.kind='deleted'"
    " AND entry.local_object_id=proposal.local_object_id AND entry.sequence=proposal.sequence"
    " AND echo.expected_mutation_kind='delete' AND echo.local_object_id=proposal.local_object_id"
    " AND echo.expected_item_id=object.linked_item_id AND runtime.scope_id=object.linked_scope_id"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>echo.expected_revision)";

// The file updates of an object that hold a receipt: the candidates whose
// settlement may explain the object's replacement.
constexpr std::string_view replaced_source_updates_sql =
    "SELECT echo.operation_id FROM mutation_echo_expectations AS echo"
    " JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id"
    " WHERE echo.root_key=?1 AND echo.local_object_id=?2 AND echo.expected_mutation_kind='file_update'"
    " ORDER BY echo.operation_id";

bool well_formed(const Values& c) {
  return sized_text(c[col::root_key]) && sized_text(c[col::scan_id]) && blob_of(c[col::object_id], 32) &&
         at_least(c[col::sequence], 1) && at_least(c[col::clean], 0) && !at_least(c[col::clean], 2) &&
         integer(c[col::clean]) == integer(c[col::facts_clean]) &&
         integer(c[col::sequence]) == integer(c[col::facts_sequence]) && blob_of(c[col::digest], 32) &&
         blob_of(c[col::facts_digest], 32) &&
         std::get<sql::Bytes>(c[col::digest]) == std::get<sql::Bytes>(c[col::facts_digest]);
}

std::expected<bool, StoreError> completed_delete_proposal(sql::Connection& conn, const Values& c) {
  auto found = migration_row_result(conn.query_i64(
      completed_delete_proposal_sql,
      {*text(c[col::root_key]), std::span<const std::uint8_t>(std::get<sql::Bytes>(c[col::object_id])),
       *integer(c[col::sequence]), *text(c[col::scan_id])},
      sql::Caching::uncached));
  if (!found) return std::unexpected(std::move(found.error()));
  return *found != 0;
}

// A file replaced through a terminal lane keeps its deletion pending until
// its own update is reconciled through the successor that settled the item;
// only that settlement, asked as the receipt store asks it, explains it.
std::expected<bool, StoreError> replaced_source_settled(sql::Connection& conn, const Values& c) {
  const std::string& root_text = *text(c[col::root_key]);
  auto root = RootKey::from(root_text);
  if (!root) return false;
  auto updates = conn.query_rows(
      replaced_source_updates_sql,
      {std::string_view(root_text), std::span<const std::uint8_t>(std::get<sql::Bytes>(c[col::object_id]))},
      [](const sql::Row& r) { return r.text(0); }, sql::Caching::uncached);
  if (!updates) return std::unexpected(store_error_at(StoreOperation::migration, updates.error()));
  for (const std::string& update : *updates) {
    auto operation = OperationId::from(update);
    if (!operation) continue;
    auto settled = replaced_source_receipt_reconciled(conn, *root, *operation);
    if (!settled) return std::unexpected(store_error_at(StoreOperation::migration, settled.error()));
    if (*settled) return true;
  }
  return false;
}

// The proofs through an echoed directory delete (a deleted member, or an
// object replaced by its item's restored placeholder) are not read by this
// store yet; an absence that only they could explain is refused.
std::expected<bool, StoreError> explained(sql::Connection& conn, const Values& c) {
  if (!well_formed(c)) return false;
  if (word_of(c[col::lifecycle], {"missing"}) && word_of(c[col::dirty], {"delete_pending"})) return true;
  if (word_of(c[col::lifecycle], {"missing"}) && word_of(c[col::dirty], {"clean"}))
    return completed_delete_proposal(conn, c);
  if (word_of(c[col::lifecycle], {"replaced"}) && word_of(c[col::dirty], {"clean"}))
    return at_least(c[col::lane_ends_it], 1);
  if (word_of(c[col::lifecycle], {"replaced"}) && word_of(c[col::dirty], {"delete_pending"}) &&
      at_least(c[col::clean], 1) && at_least(c[col::lane_ends_it], 1))
    return replaced_source_settled(conn, c);
  return false;
}

}  // namespace

std::expected<void, StoreError> validate_terminal_absences(sql::Connection& conn) {
  return every_row_proved(conn, absences_page_sql, absences_page_columns,
                          [&conn](const Values& c) { return explained(conn, c); });
}

}  // namespace velmora::core
