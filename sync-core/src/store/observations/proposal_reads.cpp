#include "store/observations/proposal_reads.h"

#include <optional>
#include <string>

#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view completion_state_sql =
    "SELECT proposal.completion_state FROM preoperation_proposals AS proposal"
    " JOIN root_authority_state AS auth ON auth.root_key=proposal.root_key"
    " WHERE proposal.root_key=?1 AND proposal.rowid=?2 AND proposal.proposal_id=?3 AND proposal.sequence=?4"
    " AND auth.active_authority_generation=?5";

}  // namespace

std::expected<ProposalCompletion, StoreError> read_proposal_completion_state(StateStore& store,
                                                                            const RootKey& root_key,
                                                                            const ProposalReference& reference) {
  if (reference.sequence < 0 || reference.authority_generation < 0)
    return refuse_input("proposal reference: negative sequence or generation");
  auto state = sql::optional_row(store.connection().query_single_row(
      completion_state_sql,
      {root_key.view(), reference.rowid, reference.proposal_id, reference.sequence, reference.authority_generation},
      [](const sql::Row& row) { return row.text(0); }));
  if (!state) return std::unexpected(store_db_failure(StoreOperation::load, state.error()));
  if (*state && **state == "completed") return ProposalCompletion::completed;
  if (*state && **state == "cancelled") return ProposalCompletion::cancelled;
  return ProposalCompletion::not_settled;
}

std::expected<std::int64_t, StoreError> read_proposal_object_change_sequence(StateStore& store,
                                                                             const RootKey& root_key,
                                                                             std::string_view proposal_id) {
  constexpr std::string_view sql =
      "SELECT object.local_change_sequence FROM preoperation_proposals AS proposal"
      " JOIN local_objects AS object ON object.root_key=proposal.root_key"
      " AND object.local_object_id=proposal.local_object_id WHERE proposal.root_key=?1 AND proposal.proposal_id=?2";
  auto sequence = store.connection().query_i64(sql, {root_key.view(), proposal_id});
  if (!sequence) return std::unexpected(store_db_failure(StoreOperation::load, sequence.error()));
  return *sequence;
}

std::expected<LocalObjectId, StoreError> read_proposal_local_object_id(StateStore& store, const RootKey& root_key,
                                                                       std::string_view proposal_id) {
  constexpr std::string_view sql =
      "SELECT local_object_id FROM preoperation_proposals WHERE root_key=?1 AND proposal_id=?2";
  auto id = store.connection().query_single_row(sql, {root_key.view(), proposal_id},
                                                [](const sql::Row& row) { return row.blob(0); });
  if (!id) return std::unexpected(store_db_failure(StoreOperation::load, id.error()));
  auto object = LocalObjectId::from_bytes(*id);
  if (!object) return std::unexpected(StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data));
  return *object;
}

}  // namespace velmora::core
