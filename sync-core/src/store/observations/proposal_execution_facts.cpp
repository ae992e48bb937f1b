#include "store/observations/proposal_execution_facts.h"

#include <algorithm>
#include <utility>

#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/observations/placement_comparison.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 proposal id, ?3 the active authority generation.
constexpr std::string_view execution_facts_sql =
    "SELECT proposal.local_object_id, object.platform_key, proposal.sequence, proposal.proposal_kind,"
    " proposal.source_placement, proposal.destination_placement, proposal.completion_state,"
    " proposal.callback_correlation_hash, object.platform_identity_generation, object.creation_evidence,"
    " object.journal_id, object.observed_usn, object.kind, object.current_size, object.current_modified_100ns,"
    " CASE WHEN object.dirty_state='clean' OR proposal.proposal_kind='delete' THEN 0"
    "  WHEN object.kind='folder' THEN 1 ELSE 2 END,"
    // Whether the proposal may still be carried out from the object's state.
    " CASE WHEN state.local_mutation_state='clean'"
    "  AND ((object.dirty_state='clean' AND link.last_validated_usn=object.observed_usn)"
    "   OR (object.dirty_state<>'clean' AND link.last_validated_usn<=object.observed_usn))"
    "  AND (object.dirty_state='clean'"
    "   OR (proposal.proposal_kind='delete' AND proposal.sequence=object.local_change_sequence+1"
    "    AND admitted.status='pending' AND admitted.source='cfapi' AND admitted.kind='deleted'"
    "    AND admitted.observed_usn IS object.observed_usn AND admitted.before_placement=proposal.source_placement"
    "    AND admitted.after_placement IS NULL AND admitted.observed_platform_key=object.platform_key"
    "    AND admitted.observed_generation=object.platform_identity_generation"
    "    AND admitted.observed_creation_evidence=object.creation_evidence"
    "    AND admitted.observed_journal_id IS object.journal_id)"
    "   OR (object.kind='folder' AND proposal.proposal_kind IN ('rename', 'move')"
    "    AND latest.status='pending' AND latest.planned_operation_id IS NULL AND latest.suppression_key IS NULL"
    "    AND latest.suppression_operation_id IS NULL AND latest.source='initial_scan'"
    "    AND latest.kind='metadata_modified' AND object.local_change_sequence<proposal.sequence)"
    "   OR (object.kind='file' AND proposal.proposal_kind='rename' AND latest.suppression_key IS NULL"
    "    AND latest.suppression_operation_id IS NULL AND latest.source='watcher_scan'"
    "    AND latest.kind='content_modified' AND latest.status IN ('pending', 'planned')))"
    " THEN 1 ELSE 0 END,"
    // Whether the file is still the one the proposal's callback saw.
    " admitted.observed_platform_key=object.platform_key"
    "  AND admitted.observed_generation=object.platform_identity_generation"
    "  AND admitted.observed_creation_evidence=object.creation_evidence"
    "  AND admitted.observed_journal_id IS object.journal_id"
    " FROM preoperation_proposals AS proposal"
    " JOIN local_objects AS object ON object.root_key=proposal.root_key"
    "  AND object.local_object_id=proposal.local_object_id"
    " JOIN local_observation_journal AS admitted ON admitted.root_key=proposal.root_key"
    "  AND admitted.event_id=proposal.event_id"
    " LEFT JOIN local_observation_journal AS latest ON latest.root_key=object.root_key"
    "  AND latest.event_id=object.last_event_id"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
    " JOIN root_authority_state AS authority ON authority.root_key=proposal.root_key"
    " WHERE proposal.root_key=?1 AND proposal.proposal_id=?2 AND authority.active_authority_generation=?3"
    " AND proposal.decision_state='accepted' AND object.lifecycle='present'"
    " AND object.current_placement=proposal.source_placement AND link.link_state='present'"
    " AND link.identity_generation=object.platform_identity_generation"
    " AND link.platform_local_identity=object.platform_key AND link.last_validated_usn>0"
    " AND link.last_validated_usn<=object.observed_usn"
    " AND state.platform_identity_generation=object.platform_identity_generation"
    " AND state.placeholder_presence='present'";

struct FactsRow {
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::int64_t sequence = 0;
  std::string kind;
  std::string source_placement;
  std::optional<std::string> destination_placement;
  std::string completion_state;
  sql::Bytes hash;
  std::int64_t identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::optional<sql::Bytes> journal_id;
  std::optional<std::int64_t> observed_usn;
  std::string object_kind;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::int64_t dirty_class = 0;
  bool eligible = false;
  bool same_identity = false;
};

sql::Result<FactsRow> read_facts_row(const sql::Row& row) {
  FactsRow r;
  return sql::RowColumns(row)(r.local_object_id)(r.platform_key)(r.sequence)(r.kind)(r.source_placement)(
             r.destination_placement)(r.completion_state)(r.hash)(r.identity_generation)(r.creation_evidence)(
             r.journal_id)(r.observed_usn)(r.object_kind)(r.size)(r.modified_100ns)(r.dirty_class)(r.eligible)(
             r.same_identity)
      .finish(std::move(r));
}

// The row still names the referenced proposal, with well-formed facts.
bool matches_reference(const FactsRow& r, const ProposalReference& reference) {
  return r.completion_state == "pending" && r.local_object_id.size() == 32 && r.platform_key.size() == 32 &&
         std::ranges::equal(r.hash, reference.correlation_hash) && r.kind == proposal_kind_word(reference.kind) &&
         r.sequence >= 0 && r.sequence == reference.sequence && r.identity_generation >= 0 &&
         r.identity_generation == reference.identity_generation &&
         (r.object_kind == "folder") == reference.directory && r.journal_id && r.journal_id->size() == 8 &&
         r.observed_usn && *r.observed_usn >= 0 && r.creation_evidence >= 0 && r.size >= 0 && r.modified_100ns >= 0 &&
         r.dirty_class >= 0 && r.dirty_class <= 2;
}

bool temporary_file_rename(const FactsRow& r) {
  return r.kind == "rename" && r.object_kind == "file" && r.destination_placement &&
         is_temporary_file_rename(r.source_placement, *r.destination_placement);
}

ProposalExecutionFacts facts_of(FactsRow r, ProposalKind kind) {
  ProposalExecutionFacts f;
  LocalObjectId::Bytes object{};
  std::copy(r.local_object_id.begin(), r.local_object_id.end(), object.begin());
  PlatformKey::Bytes key{};
  std::copy(r.platform_key.begin(), r.platform_key.end(), key.begin());
  f.local_object_id = LocalObjectId(object);
  f.platform_key = PlatformKey(key);
  f.sequence = r.sequence;
  f.kind = kind;
  f.source_placement = std::move(r.source_placement);
  f.destination_placement = std::move(r.destination_placement);
  f.completion_state = std::move(r.completion_state);
  std::copy(r.hash.begin(), r.hash.end(), f.correlation_hash.begin());
  f.identity_generation = r.identity_generation;
  f.creation_evidence = r.creation_evidence;
  std::copy(r.journal_id->begin(), r.journal_id->end(), f.journal_id.begin());
  f.observed_usn = *r.observed_usn;
  f.folder = r.object_kind == "folder";
  f.size = r.size;
  f.modified_100ns = r.modified_100ns;
  f.dirty_class = static_cast<std::uint8_t>(r.dirty_class);
  return f;
}

}  // namespace

std::expected<std::optional<ProposalExecutionFacts>, StoreError> load_proposal_execution_facts(
    StateStore& store, const RootKey& root_key, std::int64_t authority_generation,
    const ProposalReference& reference) {
  if (authority_generation < 0) return refuse_input("proposal execution facts: negative authority generation");
  auto row = sql::optional_row(store.connection().query_single_row(
      execution_facts_sql, {root_key.view(), reference.proposal_id, authority_generation}, &read_facts_row));
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "proposal execution facts"));
  if (!*row || !matches_reference(**row, reference)) return std::nullopt;
  const bool dirty_file = (*row)->dirty_class == 2;
  if (!temporary_file_rename(**row) && (!(*row)->eligible || (dirty_file && !(*row)->same_identity)))
    return std::nullopt;
  return facts_of(std::move(**row), reference.kind);
}

}  // namespace velmora::core
