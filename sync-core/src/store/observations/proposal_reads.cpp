#include "store/observations/proposal_reads.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "store/local_conflict_store/replacement_predecessor.h"
#include "store/db/row_columns.h"
#include "store/observations/journal_reads.h"
#include "store/observations/source_observation_certification.h"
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
  auto id = store.connection().query_single_row(journal_read_sql::proposal_local_object,
                                                {root_key.view(), proposal_id},
                                                [](const sql::Row& row) { return row.blob(0); });
  if (!id) return std::unexpected(store_db_failure(StoreOperation::load, id.error()));
  auto object = LocalObjectId::from_bytes(*id);
  if (!object) return std::unexpected(invalid_stored_data_at_load("proposal object id"));
  return *object;
}

namespace {

constexpr std::string_view summary_sql =
    "SELECT proposal.callback_correlation_hash, proposal.proposal_kind, object.kind,"
    " object.platform_identity_generation, proposal.completion_state FROM preoperation_proposals AS proposal"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    "  AND object.local_object_id=proposal.local_object_id"
    " JOIN root_authority_state AS auth ON auth.root_key=proposal.root_key"
    " WHERE proposal.root_key=?1 AND proposal.rowid=?2 AND proposal.proposal_id=?3 AND proposal.sequence=?4"
    " AND proposal.decision_state='accepted' AND auth.active_authority_generation=?5";

// A dirty file whose accepted rename has not run yet: its observation may
// vouch for it as the rename's source.
constexpr std::string_view dirty_rename_source_sql =
    "SELECT object.local_object_id, proposal.proposal_id FROM local_objects AS object"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=object.root_key"
    "  AND proposal.local_object_id=object.local_object_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3"
    " AND object.lifecycle='present' AND object.dirty_state='dirty' AND object.linked_item_id IS NOT NULL"
    " AND proposal.proposal_kind='rename' AND proposal.decision_state='accepted'"
    " AND proposal.completion_state='pending' AND proposal.operation_id IS NULL"
    " AND proposal.sealed_upload_operation_id IS NULL AND proposal.sealed_upload_attempt_number IS NULL"
    " AND proposal.sequence=object.local_change_sequence+1 AND proposal.source_placement=object.current_placement"
    " LIMIT 2";

constexpr std::string_view callback_placement_sql =
    "SELECT CASE WHEN successor.new_local_object_id IS NOT NULL THEN next.current_placement"
    " ELSE proposal.source_placement END"
    " FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " JOIN sync_root_platforms AS platform ON platform.root_key=object.root_key AND platform.platform='windows'"
    " JOIN root_authority_state AS auth ON auth.root_key=object.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=auth.root_key"
    "  AND generation.authority_generation=auth.active_authority_generation"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=object.root_key"
    "  AND proposal.local_object_id=object.local_object_id"
    " LEFT JOIN local_replacement_lanes AS successor ON successor.root_key=object.root_key"
    "  AND successor.old_local_object_id=object.local_object_id"
    " LEFT JOIN local_objects AS next ON next.root_key=successor.root_key"
    "  AND next.local_object_id=successor.new_local_object_id"
    " WHERE object.root_key=?1 AND object.platform_key=?2 AND object.creation_evidence=?3 AND object.kind='file'"
    " AND object.lifecycle IN ('present', 'replaced') AND (object.dirty_state='clean' OR ?9<>0)"
    " AND object.platform_identity_generation=?4 AND link.link_token=?5 AND platform.registration_tag=?6"
    " AND auth.active_authority_generation=?7 AND generation.root_directory_identity=?8"
    " AND proposal.proposal_kind='rename' AND proposal.decision_state='accepted'"
    " AND proposal.completion_state IN ('pending', 'completed') AND proposal.operation_id IS NULL"
    " AND proposal.sealed_upload_operation_id IS NULL AND proposal.sealed_upload_attempt_number IS NULL"
    " ORDER BY proposal.sequence DESC LIMIT 2";

struct RawSummary {
  sql::Bytes hash;
  ProposalSummary summary;
};

sql::Result<RawSummary> read_summary(const sql::Row& row) {
  RawSummary r;
  ProposalSummary& s = r.summary;
  return sql::RowColumns(row)(r.hash)(s.proposal_kind)(s.object_kind)(s.identity_generation)(s.completion_state)
      .finish(std::move(r));
}

// Whether a dirty file may be resolved: a replaced predecessor stands for it,
// or the one accepted rename waiting on it certifies its observation.
std::expected<bool, StoreError> dirty_admitted(StateStore& store, const RootKey& root_key,
                                               const CallbackFileFacts& facts) {
  auto predecessor = find_replacement_predecessor(store, root_key, facts.platform_key, facts.creation_evidence);
  if (!predecessor) return std::unexpected(std::move(predecessor.error()));
  if (*predecessor) return true;
  struct Source {
    sql::Bytes object;
    std::string proposal_id;
  };
  auto rows = store.connection().query_rows(
      dirty_rename_source_sql, {root_key.view(), facts.platform_key.bytes(), facts.creation_evidence},
      [](const sql::Row& row) -> sql::Result<Source> {
        Source s;
        return sql::RowColumns(row)(s.object)(s.proposal_id).finish(std::move(s));
      });
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1) return false;
  auto object = LocalObjectId::from_bytes(rows->front().object);
  if (!object) return false;
  return certify_local_source_observation(store, root_key, *object, rows->front().proposal_id);
}

}  // namespace

std::expected<std::optional<ProposalSummary>, StoreError> load_preoperation_proposal_summary(
    StateStore& store, const RootKey& root_key, const ProposalReference& reference) {
  auto row = sql::optional_row(store.connection().query_single_row(
      summary_sql,
      {root_key.view(), reference.rowid, reference.proposal_id, reference.sequence, reference.authority_generation},
      &read_summary));
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "proposal summary"));
  if (!*row) return std::nullopt;
  RawSummary& raw = **row;
  if (raw.hash.size() != raw.summary.correlation_hash.size()) return broken_stored_data("proposal correlation hash");
  std::copy(raw.hash.begin(), raw.hash.end(), raw.summary.correlation_hash.begin());
  return std::move(raw.summary);
}

std::expected<std::optional<DirectoryDeleteSeal>, StoreError> read_directory_delete_proposal_seal(
    StateStore& store, const RootKey& root_key, const ProposalReference& reference) {
  auto summary = load_preoperation_proposal_summary(store, root_key, reference);
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (!*summary) return std::nullopt;
  return read_directory_delete_seal(store, root_key, reference.proposal_id, reference.rowid);
}

std::expected<std::optional<std::string>, StoreError> resolve_callback_placement(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const PlatformKey& root_directory_identity, std::span<const std::uint8_t> placeholder_identity,
    const CallbackFileFacts& facts) {
  if (facts.presence != callback_file_present) return std::nullopt;
  auto identity = parse_placeholder_identity_blob(placeholder_identity);
  if (!identity || !sql::fits_integer(identity->identity_generation)) return std::nullopt;
  auto dirty = dirty_admitted(store, root_key, facts);
  if (!dirty) return std::unexpected(std::move(dirty.error()));
  const sql::Param params[] = {root_key.view(),
                               facts.platform_key.bytes(),
                               facts.creation_evidence,
                               identity->identity_generation,
                               identity->link_token.bytes(),
                               identity->root_tag,
                               authority_generation,
                               root_directory_identity.bytes(),
                               *dirty};
  auto rows = store.connection().query_rows(callback_placement_sql, std::span<const sql::Param>(params),
                                            [](const sql::Row& row) { return row.text(0); });
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->size() != 1) return std::nullopt;
  return std::move(rows->front());
}

namespace {

constexpr std::string_view accepted_facts_sql =
    "SELECT proposal.callback_correlation_hash, proposal.proposal_kind, object.kind,"
    " object.platform_identity_generation FROM preoperation_proposals AS proposal"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    "  AND object.local_object_id=proposal.local_object_id"
    " JOIN root_authority_state AS auth ON auth.root_key=proposal.root_key"
    " WHERE proposal.root_key=?1 AND proposal.rowid=?2 AND proposal.proposal_id=?3 AND proposal.sequence=?4"
    " AND proposal.decision_state='accepted' AND proposal.completion_state='pending' AND proposal.operation_id IS NULL"
    " AND auth.active_authority_generation=?5";

constexpr std::string_view callback_completion_sql =
    "SELECT proposal.completion_state FROM preoperation_proposals AS proposal"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    "  AND object.local_object_id=proposal.local_object_id"
    " JOIN local_observation_journal AS event ON event.root_key=proposal.root_key AND event.event_id=proposal.event_id"
    " JOIN root_authority_state AS auth ON auth.root_key=proposal.root_key"
    " WHERE proposal.root_key=?1 AND proposal.proposal_id=?2 AND auth.active_authority_generation=?3"
    " AND proposal.decision_state='accepted' AND proposal.callback_correlation_hash=?4 AND proposal.sequence=?5"
    " AND proposal.proposal_kind=?6 AND object.platform_identity_generation=?7 AND object.kind=?8"
    " AND event.local_object_id=proposal.local_object_id AND event.sequence=proposal.sequence"
    " AND event.source='cfapi' AND event.kind=?9"
    " AND event.before_placement IS proposal.source_placement"
    " AND event.after_placement IS proposal.destination_placement AND event.observed_platform_key=object.platform_key"
    " AND event.observed_generation=object.platform_identity_generation"
    " AND event.observed_creation_evidence=object.creation_evidence";

std::string_view journal_kind_word(ProposalKind kind) noexcept {
  switch (kind) {
    case ProposalKind::rename: return "renamed";
    case ProposalKind::move: return "moved";
    case ProposalKind::remove: return "deleted";
  }
  return "deleted";
}

std::string_view object_kind_word(const ProposalReference& r) noexcept { return r.directory ? "folder" : "file"; }

}  // namespace

std::expected<std::optional<ProposalExecutionFacts>, StoreError> read_accepted_proposal_facts(
    StateStore& store, const RootKey& root_key, const ProposalReference& reference) {
  if (!is_sized_text(reference.proposal_id) || reference.rowid < 1 || reference.sequence < 0 ||
      reference.authority_generation < 0)
    return refuse_input("accepted proposal reference out of range");
  struct Row {
    sql::Bytes hash;
    std::string kind, object_kind;
    std::int64_t generation = 0;
  };
  auto row = sql::optional_row(store.connection().query_single_row(
      accepted_facts_sql,
      {root_key.view(), reference.rowid, reference.proposal_id, reference.sequence, reference.authority_generation},
      [](const sql::Row& r) -> sql::Result<Row> {
        Row out;
        return sql::RowColumns(r)(out.hash)(out.kind)(out.object_kind)(out.generation).finish(std::move(out));
      }));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return std::nullopt;
  const Row& r = **row;
  if (r.hash.size() != reference.correlation_hash.size() || r.kind != proposal_kind_word(reference.kind) ||
      r.object_kind != object_kind_word(reference) || r.generation <= 0)
    return std::nullopt;
  ProposalReference completed = reference;
  std::copy(r.hash.begin(), r.hash.end(), completed.correlation_hash.begin());
  completed.identity_generation = r.generation;
  return load_proposal_execution_facts(store, root_key, reference.authority_generation, completed);
}

std::expected<CallbackProposalCompletion, StoreError> read_proposal_completion_by_callback(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const ProposalReference& reference) {
  using State = CallbackProposalCompletion::State;
  if (reference.proposal_id.empty()) return CallbackProposalCompletion{};
  if (authority_generation < 0 || reference.sequence < 0 || reference.identity_generation < 0)
    return refuse_input("callback proposal reference out of range");
  const sql::Param params[] = {root_key.view(),          reference.proposal_id,
                               authority_generation,     reference.correlation_hash,
                               reference.sequence,       proposal_kind_word(reference.kind),
                               reference.identity_generation, object_kind_word(reference),
                               journal_kind_word(reference.kind)};
  auto state = sql::optional_row(store.connection().query_single_row(
      callback_completion_sql, std::span<const sql::Param>(params), [](const sql::Row& r) { return r.text(0); }));
  if (!state) return std::unexpected(store_db_failure(StoreOperation::load, state.error()));
  if (*state && **state == "completed") return CallbackProposalCompletion{State::completed, std::nullopt};
  if (*state && **state == "cancelled") return CallbackProposalCompletion{State::cancelled, std::nullopt};
  auto facts = load_proposal_execution_facts(store, root_key, authority_generation, reference);
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (!*facts) return CallbackProposalCompletion{};
  return CallbackProposalCompletion{State::pending, std::move(*facts)};
}

}  // namespace velmora::core
