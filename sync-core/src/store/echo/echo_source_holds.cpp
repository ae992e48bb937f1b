#include "store/echo/echo_source_holds.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/json/codec.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/echo/echo_lookups.h"
#include "store/local_objects/handoff_source_check.h"
#include "store/local_objects/remote_apply_claim_reads.h"
#include "store/observations/echo_proof.h"
#include "store/operation_tasks/upload_source_plan.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

constexpr std::string_view source_item_sql =
    "SELECT expected_item_id FROM mutation_echo_expectations WHERE root_key=?1 AND operation_id=?2";
constexpr std::string_view source_object_sql = echo_read_sql::load_echo_object_id;

std::string source_base(std::string_view field) {
  return "json_extract(plan.payload,'$.payload.LocalMutationPlanV1.base." + std::string(field) + "')";
}

// ?1 root, ?2 echo, ?3 a native acknowledgement waits for the item, ?4 the
// object must be clean (else dirty), ?5 replaced (else present), ?6/?7 the
// tolerated rename proposal and its event, ?8 the object's uploads
// superseded before storage (JSON array).
const std::string& source_holds_sql() {
  static const std::string text =
      "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS source"
      " JOIN native_echo_acknowledgements AS ack ON ack.root_key=source.root_key"
      " AND ack.operation_id=source.operation_id"
      " JOIN local_objects AS object ON object.root_key=source.root_key"
      " AND object.local_object_id=source.local_object_id"
      " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
      " JOIN item_runtime_states AS state ON state.root_key=object.root_key AND state.item_id=object.linked_item_id"
      " JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id"
      " JOIN operation_tasks AS plan ON plan.root_key=source.root_key AND plan.operation_id=source.operation_id"
      " JOIN root_authority_state AS authority ON authority.root_key=source.root_key"
      " JOIN root_authority_generations AS historical ON historical.root_key=source.root_key"
      " AND historical.authority_generation=source.authority_generation"
      " JOIN root_authority_generations AS current ON current.root_key=source.root_key"
      " AND current.authority_generation=authority.active_authority_generation"
      " JOIN sync_root_platforms AS platform ON platform.root_key=source.root_key AND platform.platform='windows'"
      " WHERE source.root_key=?1 AND source.operation_id=?2"
      " AND (source.response_state='responded' OR " + echo_proof_predicate_sql("source", true, false) + ")"
      " AND ack.ack_state='acknowledged' AND ack.ack_usn>0 AND ack.attempt_count>0"
      " AND authority.active_authority_generation>0"
      " AND current.account_binding=historical.account_binding"
      " AND current.environment_binding=historical.environment_binding"
      " AND current.root_directory_identity=historical.root_directory_identity"
      " AND current.root_incarnation=historical.root_incarnation AND current.root_tag=historical.root_tag"
      " AND platform.registration_tag=current.root_tag"
      " AND platform.provider_registration_version=current.provider_version"
      " AND (?4=0 OR (source.expected_mutation_kind IN ('rename','move') AND source.echo_state='echoed'"
      " AND source.authoritative_echo_revision>object.base_remote_revision"
      " AND source.expected_revision=object.base_remote_revision AND object.local_change_sequence=source.sequence"
      " AND current.provider_version=historical.provider_version AND object.base_remote_revision>=0"
      " AND object.base_content_version>0 AND object.base_content_size>=0 AND state.local_mutation_state='clean'))"
      " AND source.expected_item_kind='file' AND source.expected_item_id=object.linked_item_id"
      " AND source.expected_parent_item_id IS tree.parent_item_id"
      " AND source.expected_placement=object.current_placement"
      " AND source.authoritative_echo_revision=tree.revision AND tree.revision=state.applied_revision"
      " AND tree.tombstone=0 AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
      " AND state.content_presence='resident' AND state.local_mutation_state IN ('clean','dirty')"
      " AND state.pending_remote_action='none' AND state.conflict_state='none'"
      " AND object.kind='file' AND object.lifecycle=CASE WHEN ?5<>0 THEN 'replaced' ELSE 'present' END"
      " AND object.dirty_state=CASE WHEN ?4<>0 THEN 'clean' ELSE 'dirty' END"
      " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
      " AND link.identity_generation=object.platform_identity_generation"
      " AND state.platform_identity_generation=link.identity_generation"
      " AND ((?4=0 AND link.last_validated_usn>=ack.ack_usn AND object.observed_usn>link.last_validated_usn"
      " AND EXISTS(SELECT 1 FROM local_observation_journal AS last WHERE last.root_key=object.root_key"
      " AND last.event_id=object.last_event_id AND last.local_object_id=object.local_object_id"
      " AND last.sequence=object.local_change_sequence AND last.source='watcher_scan'"
      " AND last.kind='content_modified' AND last.planned_operation_id IS NULL AND last.suppression_key IS NULL"
      " AND last.suppression_operation_id IS NULL"
      " AND (last.status IN ('pending','coalesced') OR (?5<>0 AND last.status='settled'))))"
      " OR (?4<>0 AND link.last_validated_usn=ack.ack_usn AND ack.ack_usn=object.observed_usn"
      " AND object.current_size=object.base_content_size))"
      " AND state.base_revision=object.base_remote_revision"
      " AND state.base_content_version=object.base_content_version"
      " AND lower(state.base_content_fingerprint)=lower(object.base_fingerprint)"
      " AND state.content_version=object.base_content_version"
      " AND lower(state.content_fingerprint)=lower(object.base_fingerprint)"
      " AND state.content_bound_revision=object.base_remote_revision"
      " AND state.content_bound_revision<=state.applied_revision"
      " AND tree.size=object.base_content_size AND lower(tree.content_hash)=lower(object.base_fingerprint)"
      " AND " + source_base("revision") + "=object.base_remote_revision"
      " AND " + source_base("content_version") + "=object.base_content_version"
      " AND lower(" + source_base("fingerprint") + ")=lower(object.base_fingerprint)"
      " AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS other WHERE other.root_key=source.root_key"
      " AND other.local_object_id=object.local_object_id AND other.operation_id<>source.operation_id"
      " AND other.echo_state<>'echoed'"
      " AND other.operation_id NOT IN (SELECT listed.value FROM json_each(?8) AS listed)"
      " AND NOT " + namespace_undo_completed_condition("other") + ")"
      " AND ?3=0"
      " AND NOT EXISTS(SELECT 1 FROM preoperation_proposals AS open WHERE open.root_key=object.root_key"
      " AND open.local_object_id=object.local_object_id AND open.completion_state='pending'"
      " AND NOT (open.proposal_id IS ?6 AND open.event_id IS ?7 AND open.decision_state='accepted'"
      " AND open.proposal_kind='rename' AND open.operation_id IS NULL AND open.sealed_upload_operation_id IS NULL"
      " AND open.source_placement=object.current_placement"
      " AND EXISTS(SELECT 1 FROM local_observation_journal AS renamed WHERE renamed.root_key=open.root_key"
      " AND renamed.event_id=open.event_id AND renamed.local_object_id=open.local_object_id"
      " AND renamed.sequence=open.sequence AND renamed.source='cfapi' AND renamed.kind='renamed'"
      " AND renamed.status='pending' AND renamed.planned_operation_id IS NULL"
      " AND renamed.suppression_key IS NULL AND renamed.suppression_operation_id IS NULL"
      " AND renamed.before_placement=object.current_placement"
      " AND renamed.after_placement=open.destination_placement)))"
      " AND NOT EXISTS(SELECT 1 FROM local_replacement_bind_obligations AS bind WHERE bind.root_key=object.root_key"
      " AND bind.item_id=object.linked_item_id AND bind.state IN ('pending','blocked')))";
  return text;
}

// The mode's object requirements, as the statement binds them.
struct SourceRequirements {
  bool handoff = true;
  bool clean = false;
  bool replaced = false;
  std::optional<std::string> proposal_id;
  std::optional<std::string> event_id;
};

SourceRequirements requirements_of(const EchoSourceMode& mode) {
  struct Visit {
    SourceRequirements operator()(const echo_source_mode::Any&) const { return {false, false, false, {}, {}}; }
    SourceRequirements operator()(const echo_source_mode::Proposal& p) const {
      return {true, true, false, p.proposal_id, p.event_id};
    }
    SourceRequirements operator()(const echo_source_mode::Replaced&) const { return {true, true, true, {}, {}}; }
    SourceRequirements operator()(const echo_source_mode::Explicit& e) const {
      return {true, false, e.replaced, e.proposal_id, e.event_id};
    }
  };
  return std::visit(Visit{}, mode);
}

}  // namespace

std::expected<bool, StoreError> echo_source_placement_holds(StateStore& store, const RootKey& root_key,
                                                            std::string_view operation_id,
                                                            const EchoSourceMode& mode) {
  const SourceRequirements needs = requirements_of(mode);
  if (needs.handoff) {
    auto settled = handoff_source_is_settled(store, root_key, operation_id, false);
    if (!settled || !*settled) return settled;
  }
  auto& conn = store.connection();
  auto item = conn.query_single_row(source_item_sql, {root_key.view(), operation_id},
                                    [](const sql::Row& row) { return row.opt_text(0); }, sql::Caching::uncached);
  if (!item) return std::unexpected(store_db_failure(StoreOperation::load, item.error()));
  bool waiting = false;
  if (*item) {
    auto ack = find_eligible_native_echo_ack_for_item(store, root_key, **item);
    if (!ack) return std::unexpected(std::move(ack.error()));
    waiting = *ack;
  }
  auto object = conn.query_single_row(source_object_sql, {root_key.view(), operation_id},
                                      [](const sql::Row& row) { return row.blob(0); }, sql::Caching::uncached);
  if (!object) return std::unexpected(store_db_failure(StoreOperation::load, object.error()));
  auto object_id = LocalObjectId::from_bytes(*object);
  if (!object_id) return std::unexpected(invalid_stored_data_at_load("echo local object id"));
  auto superseded = list_superseded_upload_operations(store, root_key, *object_id, false);
  if (!superseded) return std::unexpected(invalid_stored_data_at_load("superseded uploads of the echo's object"));
  auto holds = conn.query_i64(source_holds_sql(),
                              {root_key.view(), operation_id, waiting ? 1 : 0, needs.clean ? 1 : 0,
                               needs.replaced ? 1 : 0, needs.proposal_id, needs.event_id, json::write(*superseded)});
  if (!holds) return std::unexpected(store_db_failure(StoreOperation::load, holds.error()));
  return *holds != 0;
}

}  // namespace velmora::core
