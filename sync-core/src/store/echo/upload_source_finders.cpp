#include "store/echo/upload_source_finders.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/attempts/planning_failures.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/echo/namespace_followup_settlement.h"
#include "store/operation_tasks/namespace_after_create.h"

namespace velmora::core {

namespace {

using Failure = std::unexpected<LocalPlanningFailure>;

Failure finder_invalid() { return Failure(planning_failure(LocalPlanningFailureKind::invalid_input)); }

// The echo's hand-off and the latest attempt of the mutation it handed off to.
constexpr sql::ConstText handoff_and_target_attempt =
    "JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=source.root_key "
    "AND handoff.source_operation_id=source.operation_id "
    "JOIN operation_attempts AS target ON target.root_key=handoff.root_key "
    "AND target.operation_id=handoff.mutation_operation_id "
    "AND target.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest "
    "WHERE latest.root_key=handoff.root_key AND latest.operation_id=handoff.mutation_operation_id) ";

// ?1 root, ?2 platform key, ?3 identity generation, ?4 sequence, ?5 creation
// evidence, ?6 size, ?7 modified time, ?8 journal id, ?9 USN (both may be
// NULL: absent matches absent), ?10 stable parent key (lower-case hex), ?11
// its creation time, ?12 its kind. At most two rows: two are ambiguous.
constexpr auto followup_text =
    "SELECT object.local_object_id,source.operation_id,handoff.mutation_operation_id,"
    "source.authoritative_echo_revision,object.base_remote_revision,object.base_content_version,"
    "object.base_fingerprint,object.base_content_size FROM mutation_echo_expectations AS source " +
    handoff_and_target_attempt +
    "JOIN local_objects AS object ON object.root_key=source.root_key AND object.local_object_id=source.local_object_id "
    "JOIN local_observation_journal AS entry ON entry.root_key=object.root_key "
    "AND entry.local_object_id=object.local_object_id AND entry.sequence=?4 AND entry.event_id=object.last_event_id "
    "JOIN operation_tasks AS plan ON plan.root_key=source.root_key AND plan.operation_id=source.operation_id "
    "JOIN root_authority_state AS authority ON authority.root_key=source.root_key "
    "JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id "
    "LEFT JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=object.linked_scope_id "
    "WHERE source.root_key=?1 AND source.expected_mutation_kind IN ('rename','move') "
    "AND source.echo_state='echoed' AND source.authoritative_echo_revision>0 "
    "AND authority.active_authority_generation>0 "
    "AND tree.revision=source.authoritative_echo_revision AND tree.tombstone=0 AND target.state='succeeded' "
    "AND object.local_change_sequence=?4 AND object.platform_key=?2 AND object.platform_identity_generation=?3 "
    "AND object.creation_evidence=?5 AND object.current_size=?6 AND object.current_modified_100ns=?7 "
    "AND object.journal_id IS ?8 AND object.observed_usn IS ?9 "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='dirty' "
    "AND object.linked_item_id=source.expected_item_id "
    "AND (object.linked_scope_id IS NULL OR scope.role IN ('owner','collaborator')) "
    "AND json_extract(object.current_placement,'$.stable_parent.platform_key')=?10 "
    "AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?11 "
    "AND json_extract(object.current_placement,'$.stable_parent.kind')=?12 "
    "AND entry.observed_platform_key=?2 AND entry.observed_generation=?3 AND entry.observed_creation_evidence=?5 "
    "AND entry.observed_size=?6 AND entry.observed_modified_100ns=?7 AND entry.observed_journal_id IS ?8 "
    "AND entry.observed_usn IS ?9 AND entry.after_placement=object.current_placement "
    // The rename asked for the content to follow, or the file was saved after it.
    "AND (json_extract(plan.payload,'$.payload.LocalMutationPlanV1.content_followup')=1 OR ?4>source.sequence) "
    "AND object.base_remote_revision>=0 AND object.base_content_version>0 AND object.base_content_size>=0 "
    "AND object.base_fingerprint IS NOT NULL LIMIT 2";
constexpr std::string_view followup_sql = followup_text;

// ?1 root, ?2 platform key, ?3 identity generation, ?4 sequence, ?5 creation
// evidence, ?6 size, ?7 modified time, ?8 journal id, ?9 USN, ?10 stable
// parent key (lower-case hex), ?11 its creation time, ?12 its kind.
constexpr auto post_create_bind_source_text =
    "SELECT source.operation_id,plan.payload,object.local_object_id FROM mutation_echo_expectations AS source " +
    handoff_and_target_attempt +
    "JOIN operation_tasks AS plan ON plan.root_key=source.root_key AND plan.operation_id=source.operation_id "
    "JOIN local_objects AS object ON object.root_key=source.root_key AND object.local_object_id=source.local_object_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=object.root_key AND tree.item_id=object.linked_item_id "
    "AND tree.scope_id=object.linked_scope_id "
    "JOIN platform_item_links AS link ON link.root_key=tree.root_key AND link.item_id=tree.item_id "
    "AND link.scope_id=tree.scope_id "
    "JOIN item_runtime_states AS state ON state.root_key=tree.root_key AND state.item_id=tree.item_id "
    "AND state.scope_id=tree.scope_id "
    "JOIN sync_scopes AS scope ON scope.root_key=tree.root_key AND scope.scope_id=tree.scope_id "
    "JOIN root_authority_state AS authority ON authority.root_key=source.root_key "
    "WHERE source.root_key=?1 AND source.expected_mutation_kind IN ('rename','move') "
    "AND source.echo_state='echoed' AND source.authoritative_echo_revision=tree.revision "
    "AND source.authority_generation=authority.active_authority_generation "
    "AND target.state='succeeded' AND target.failure_category IS NULL AND target.attempt_number>0 "
    "AND target.lease_generation>0 "
    "AND object.platform_key=?2 AND object.platform_identity_generation=?3 AND object.local_change_sequence=?4 "
    "AND object.creation_evidence=?5 AND object.current_size=?6 AND object.current_modified_100ns=?7 "
    "AND object.journal_id=?8 AND object.observed_usn=?9 "
    "AND lower(json_extract(object.current_placement,'$.stable_parent.platform_key'))=?10 "
    "AND json_extract(object.current_placement,'$.stable_parent.creation_100ns')=?11 "
    "AND json_extract(object.current_placement,'$.stable_parent.kind')=?12 "
    "AND object.kind='file' AND object.lifecycle='present' AND object.dirty_state='awaiting_remote_echo' "
    "AND scope.role IN ('owner','collaborator') "
    "AND link.link_state='planned' AND link.platform_local_identity IS NULL AND link.last_validated_usn IS NULL "
    "AND state.placeholder_presence='missing' AND state.local_mutation_state='clean' AND state.conflict_state='none' "
    "AND tree.tombstone=0 LIMIT 2";
constexpr std::string_view post_create_bind_source_sql = post_create_bind_source_text;

struct BindSourceRow {
  std::string source_operation_id;
  std::string payload;
  sql::Bytes local_object_id;
};

sql::Result<BindSourceRow> read_bind_source_row(const sql::Row& row) {
  BindSourceRow r;
  return sql::RowColumns(row)(r.source_operation_id)(r.payload)(r.local_object_id).finish(std::move(r));
}

// The facts bound as the finders' statements take them: ?2 to ?12.
struct FactParams {
  explicit FactParams(const UploadObservationFacts& f)
      : parent_key(f.stable_parent_platform_key.hex()),
        parent_kind(f.stable_parent_kind == StableParentKind::platform_directory ? "platform_directory"
                                                                                 : "root_anchor") {
    if (f.usn_position) {
      journal_id = sql::Bytes(f.usn_position->journal_id.begin(), f.usn_position->journal_id.end());
      usn = f.usn_position->usn;
    }
  }
  // A list of its own: a braced parameter list lives only for one call.
  std::vector<sql::Param> with(const RootKey& root_key, const UploadObservationFacts& f) const {
    return {root_key.view(), f.platform_key.bytes(), f.platform_identity_generation, f.sequence,
            f.creation_evidence, f.size, f.modified_100ns, journal_id, usn, parent_key,
            f.stable_parent_creation_100ns, std::string_view(parent_kind)};
  }

  std::optional<sql::Bytes> journal_id;
  std::optional<std::uint64_t> usn;
  std::string parent_key;
  std::string_view parent_kind;
};

struct FollowupRow {
  sql::Bytes local_object_id;
  std::string source_operation_id;
  std::string target_operation_id;
  std::int64_t echoed_revision = 0;
  std::int64_t base_revision = 0;
  std::int64_t base_content_version = 0;
  std::string base_fingerprint;
  std::int64_t base_size = 0;
};

sql::Result<FollowupRow> read_followup_row(const sql::Row& row) {
  FollowupRow r;
  return sql::RowColumns(row)(r.local_object_id)(r.source_operation_id)(r.target_operation_id)(r.echoed_revision)(
             r.base_revision)(r.base_content_version)(r.base_fingerprint)(r.base_size)
      .finish(std::move(r));
}

bool facts_in_range(const UploadObservationFacts& f) {
  for (std::uint64_t n : {f.platform_identity_generation, f.sequence, f.creation_evidence, f.modified_100ns, f.size,
                          f.stable_parent_creation_100ns}) {
    if (!sql::fits_integer(n)) return false;
  }
  return !f.usn_position || sql::fits_integer(f.usn_position->usn);
}

std::optional<NamespaceContentFollowupV1> checked_followup(FollowupRow row) {
  if (row.echoed_revision <= 0 || row.base_revision < 0 || row.base_content_version <= 0 || row.base_size < 0 ||
      !is_bounded_identifier(row.source_operation_id) || !is_bounded_identifier(row.target_operation_id) ||
      !is_bounded_identifier(row.base_fingerprint)) {
    return std::nullopt;
  }
  return NamespaceContentFollowupV1{std::move(row.source_operation_id), std::move(row.target_operation_id),
                                    static_cast<std::uint64_t>(row.echoed_revision),
                                    static_cast<std::uint64_t>(row.base_revision),
                                    static_cast<std::uint64_t>(row.base_content_version),
                                    std::move(row.base_fingerprint), static_cast<std::uint64_t>(row.base_size)};
}

}  // namespace

std::expected<std::optional<UploadSourceResolution>, LocalPlanningFailure> find_namespace_content_followup(
    StateStore& store, const RootKey& root_key, const UploadObservationFacts& facts) {
  if (!facts_in_range(facts)) return finder_invalid();
  const FactParams params(facts);
  const auto bound = params.with(root_key, facts);
  auto rows = store.connection().query_rows(followup_sql, bound, read_followup_row, sql::Caching::uncached);
  if (!rows) return Failure(planning_read_failure(rows.error()));
  if (rows->size() != 1) return std::optional<UploadSourceResolution>{};

  auto object = LocalObjectId::from_bytes(rows->front().local_object_id);
  if (!object) return finder_invalid();
  auto followup = checked_followup(std::move(rows->front()));
  if (!followup) return finder_invalid();
  return UploadSourceResolution{upload_snapshot_provenance_digest(*object, facts), std::move(*followup),
                                std::nullopt};
}

std::expected<std::optional<UploadSourceResolution>, LocalPlanningFailure> find_settled_namespace_content_followup(
    StateStore& store, const RootKey& root_key, const UploadObservationFacts& facts) {
  auto found = find_namespace_content_followup(store, root_key, facts);
  if (!found || !*found) return found;
  // A found follow-up always carries the sealed facts it was found for, so
  // there is always a snapshot to settle against.
  auto settled = namespace_followup_source_is_settled(store, root_key, *(*found)->followup);
  if (!settled) return Failure(planning_failure_of(settled.error()));
  if (!*settled) return std::optional<UploadSourceResolution>{};
  return found;
}

std::expected<std::optional<UploadSourceResolution>, LocalPlanningFailure> find_post_create_namespace_bind_source(
    StateStore& store, const RootKey& root_key, const UploadObservationFacts& facts) {
  // A created file waiting for its bind always has a journal position.
  if (!facts.usn_position) return std::optional<UploadSourceResolution>{};
  if (!facts_in_range(facts)) return finder_invalid();
  const FactParams params(facts);
  const auto bound = params.with(root_key, facts);
  auto rows = store.connection().query_rows(post_create_bind_source_sql, bound, read_bind_source_row,
                                            sql::Caching::uncached);
  if (!rows) return Failure(planning_read_failure(rows.error()));
  if (rows->size() != 1) return std::optional<UploadSourceResolution>{};
  const BindSourceRow& row = rows->front();

  auto payload = read_payload_envelope_json(row.payload, PayloadEnvelopeName::stored_operation_payload_envelope);
  if (!payload) return finder_invalid();
  const auto* plan = std::get_if<EncodedPayload>(&*payload);
  auto object = LocalObjectId::from_bytes(row.local_object_id);
  if (plan == nullptr || !object || plan->local_object_id != *object || plan->terminal_sequence != facts.sequence ||
      !plan->namespace_after_create) {
    return std::optional<UploadSourceResolution>{};
  }
  auto proven = namespace_after_create_chain_proven(store, root_key, *plan);
  if (!proven) return Failure(planning_failure_of(proven.error()));
  if (!*proven) return std::optional<UploadSourceResolution>{};
  if (!is_bounded_identifier(row.source_operation_id)) return finder_invalid();
  return UploadSourceResolution{upload_snapshot_provenance_digest(*object, facts), std::nullopt,
                                row.source_operation_id};
}

}  // namespace velmora::core
