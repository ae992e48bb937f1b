#include "store/operation_tasks/directory_delete_cancel_checks.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/local_objects/local_object_reads.h"
#include "store/db/row_columns.h"
#include "store/db/sql_text.h"
#include "store/db/statement_outcome.h"
#include "store/db/store_predicate.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {

namespace {

// A cancellation task and each child it lists, with its own attempts.
constexpr sql::ConstText cancellation_children =
    " FROM operation_tasks AS cancellation"
    " JOIN json_each(cancellation.payload,'$.payload.DirectoryDeleteCancellationV1.children') AS child"
    " JOIN operation_attempts AS cancellation_attempt ON cancellation_attempt.root_key=cancellation.root_key"
    " AND cancellation_attempt.operation_id=cancellation.operation_id";
constexpr sql::ConstText cancellation_parent =
    " JOIN operation_tasks AS parent ON parent.root_key=cancellation.root_key"
    " AND parent.operation_id=json_extract(cancellation.payload,"
    "'$.payload.DirectoryDeleteCancellationV1.parent_source_operation_id')";
constexpr sql::ConstText is_cancellation =
    " WHERE cancellation.root_key=?1 AND cancellation.intent='reconcile_local_observation'"
    " AND json_type(cancellation.payload,'$.payload.DirectoryDeleteCancellationV1')='object'";
constexpr sql::ConstText cancellation_in_generation =
    " AND json_extract(cancellation.payload,'$.payload.DirectoryDeleteCancellationV1.authority_generation')=?4";
// The parent is the folder delete planned in generation ?4.
constexpr sql::ConstText parent_folder_delete =
    " AND parent.intent='reconcile_local_observation'"
    " AND json_extract(parent.payload,'$.payload.LocalMutationPlanV1.draft_intent')='delete'"
    " AND json_extract(parent.payload,'$.payload.LocalMutationPlanV1.object_kind')='folder'"
    " AND json_extract(parent.payload,'$.payload.LocalMutationPlanV1.source_authority_generation')=?4";
// The cancellation "succeeded" at once and never ran.
constexpr sql::ConstText cancellation_pristine =
    " AND cancellation_attempt.attempt_number=0 AND cancellation_attempt.state='succeeded'"
    " AND cancellation_attempt.lease_generation IS NULL AND cancellation_attempt.started_unix_ms IS NULL"
    " AND cancellation_attempt.finished_unix_ms=0 AND cancellation_attempt.retry_count=0"
    " AND cancellation_attempt.checkpoint_revision=0";
constexpr sql::ConstText cancellation_alone =
    " AND NOT EXISTS(SELECT 1 FROM operation_attempts AS other WHERE other.root_key=cancellation.root_key"
    " AND other.operation_id=cancellation.operation_id AND other.attempt_number<>0)";
// The cancelled operation's attempt 0, which never ran.
constexpr sql::ConstText cancelled_untouched =
    " AND cancelled_attempt.attempt_number=0 AND cancelled_attempt.state='cancelled'"
    " AND cancelled_attempt.failure_category='directory_delete_cancelled'"
    " AND cancelled_attempt.lease_generation IS NULL AND cancelled_attempt.started_unix_ms IS NULL"
    " AND cancelled_attempt.finished_unix_ms IS NULL AND cancelled_attempt.retry_count=0"
    " AND cancelled_attempt.checkpoint_revision=0";
// Nothing else of the cancelled operation (?2) exists.
constexpr auto cancelled_alone = only_first_attempt_of_operation;
// The child names ?2 at sequence ?3 and object json(?5).
constexpr sql::ConstText child_of_source =
    " AND json_extract(child.value,'$.source_operation_id')=?2 AND json_extract(child.value,'$.sequence')=?3"
    " AND json_extract(child.value,'$.local_object_id')=json(?5)";
// The source's own attempt 0 "succeeded" at once when its work was handed off.
constexpr sql::ConstText source_pristine =
    " AND source_attempt.attempt_number=0 AND source_attempt.state='succeeded'"
    " AND source_attempt.lease_generation IS NULL AND source_attempt.started_unix_ms IS NULL"
    " AND source_attempt.finished_unix_ms=0 AND source_attempt.retry_count=0"
    " AND source_attempt.checkpoint_revision=0";

constexpr auto predecessor_text =
    "SELECT EXISTS(SELECT 1" + cancellation_children + cancellation_parent +
    " JOIN operation_attempts AS cancelled_attempt ON cancelled_attempt.root_key=cancellation.root_key"
    " AND cancelled_attempt.operation_id=?2"
    " JOIN local_objects AS object ON object.root_key=cancellation.root_key AND object.local_object_id=?3"
    " JOIN local_observation_journal AS parent_journal ON parent_journal.root_key=parent.root_key"
    " AND parent_journal.planned_operation_id=parent.operation_id"
    " JOIN root_authority_state AS authority ON authority.root_key=cancellation.root_key" +
    is_cancellation +
    " AND json_extract(child.value,'$.source_operation_id')=?2"
    " AND json_type(child.value,'$.mutation_operation_id') IS NULL" +
    cancellation_in_generation + parent_folder_delete + cancellation_pristine + cancelled_untouched +
    " AND object.lifecycle='present'"
    " AND json_extract(object.current_placement,'$.stable_parent.platform_key')"
    "<>lower(hex(parent_journal.observed_platform_key))"
    " AND authority.active_authority_generation=?4)";
constexpr std::string_view predecessor_sql = predecessor_text;

constexpr std::string_view cancelling_payloads_sql =
    "SELECT payload FROM operation_tasks WHERE root_key=?1 "
    "AND json_type(payload,'$.payload.DirectoryDeleteCancellationV1') IS 'object' "
    "AND EXISTS(SELECT 1 FROM json_each(json_extract(payload,'$.payload.DirectoryDeleteCancellationV1.children')) "
    "WHERE json_extract(value,'$.source_operation_id')=?2)";
constexpr std::string_view folder_key_sql = local_object_read_sql::platform_key;

constexpr auto direct_cancellation_text =
    "SELECT EXISTS(SELECT 1" + cancellation_children + cancellation_parent +
    " JOIN operation_attempts AS cancelled_attempt ON cancelled_attempt.root_key=cancellation.root_key"
    " AND cancelled_attempt.operation_id=?2" +
    is_cancellation + child_of_source + " AND json_type(child.value,'$.mutation_operation_id') IS NULL" +
    cancellation_in_generation + parent_folder_delete +
    " AND json_extract(parent.payload,'$.payload.LocalMutationPlanV1.terminal_sequence')="
    "json_extract(cancellation.payload,'$.payload.DirectoryDeleteCancellationV1.parent_sequence')"
    " AND EXISTS(SELECT 1 FROM root_authority_generations AS generation WHERE generation.root_key=?1"
    " AND generation.authority_generation=?4)" +
    cancelled_untouched + cancelled_alone + cancellation_pristine + cancellation_alone + ")";
constexpr std::string_view direct_cancellation_sql = direct_cancellation_text;

// The source had handed its work to a mutation operation; that one was
// cancelled while the source's echo still waited untouched.
constexpr auto handoff_cancellation_text =
    "SELECT EXISTS(SELECT 1" + cancellation_children +
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=cancellation.root_key"
    " AND handoff.source_operation_id=?2 AND handoff.authority_generation=?4"
    " AND handoff.mutation_operation_id=json_extract(child.value,'$.mutation_operation_id')"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=cancellation.root_key AND echo.operation_id=?2"
    " AND echo.authority_generation=?4"
    " JOIN operation_attempts AS source_attempt ON source_attempt.root_key=cancellation.root_key"
    " AND source_attempt.operation_id=?2"
    " JOIN operation_attempts AS cancelled_attempt ON cancelled_attempt.root_key=cancellation.root_key"
    " AND cancelled_attempt.operation_id=handoff.mutation_operation_id" +
    is_cancellation + child_of_source + " AND json_type(child.value,'$.mutation_operation_id')='text'" +
    " AND echo.response_state='pending' AND echo.scan_state='pending' AND echo.echo_state='pending'"
    " AND echo.authoritative_echo_revision IS NULL" +
    source_pristine + cancelled_untouched + cancellation_pristine + ")";
constexpr std::string_view handoff_cancellation_sql = handoff_cancellation_text;

constexpr std::string_view followup_upload_sql =
    "SELECT payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent='upload_content'";

// ?3 the namespace source, ?6 the mutation it handed off to, ?2 the upload.
constexpr auto settled_namespace_text =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    " AND handoff.source_operation_id=echo.operation_id AND handoff.mutation_operation_id=?6"
    " AND handoff.authority_generation=?4"
    " JOIN operation_attempts AS source_attempt ON source_attempt.root_key=echo.root_key"
    " AND source_attempt.operation_id=?3"
    " JOIN operation_attempts AS cancelled_attempt ON cancelled_attempt.root_key=echo.root_key"
    " AND cancelled_attempt.operation_id=?2"
    " WHERE echo.root_key=?1 AND echo.operation_id=?3 AND echo.authority_generation=?4"
    " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=?5" +
    source_pristine +
    " AND EXISTS(SELECT 1 FROM operation_attempts AS target WHERE target.root_key=?1 AND target.operation_id=?6"
    " AND target.state='succeeded' AND target.attempt_number=(SELECT MAX(latest.attempt_number)"
    " FROM operation_attempts AS latest WHERE latest.root_key=?1 AND latest.operation_id=?6))"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS journal WHERE journal.root_key=?1"
    " AND journal.planned_operation_id=?3 AND journal.status<>'settled')" +
    cancelled_untouched + cancelled_alone + ")";
constexpr std::string_view settled_namespace_sql = settled_namespace_text;

// ?3 the namespace source, ?6 its hand-off target, ?7 the object, ?2 the upload.
constexpr auto followup_echoed_text =
    "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
    " JOIN mutation_echo_handoffs AS handoff ON handoff.root_key=echo.root_key"
    " AND handoff.source_operation_id=echo.operation_id AND handoff.mutation_operation_id=?6"
    " AND handoff.authority_generation=?4"
    " JOIN operation_attempts AS cancelled_attempt ON cancelled_attempt.root_key=echo.root_key"
    " AND cancelled_attempt.operation_id=?2"
    " WHERE echo.root_key=?1 AND echo.operation_id=?3 AND echo.authority_generation=?4"
    " AND echo.local_object_id=?7 AND echo.echo_state='echoed' AND echo.authoritative_echo_revision=?5" +
    cancelled_untouched + cancelled_alone + ")";
constexpr std::string_view followup_echoed_sql = followup_echoed_text;

StoreError incompatible() { return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema); }

std::expected<bool, StoreError> ask_at_migration(sql::Connection& conn, std::string_view statement,
                                                 sql::Params params) {
  auto answer = migration_row_result(conn.query_i64(statement, params, sql::Caching::uncached));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return *answer != 0;
}

std::expected<std::string, StoreError> read_text(sql::Connection& conn, std::string_view statement,
                                                 sql::Params params) {
  return migration_row_result(conn.query_single_row(
      statement, params, [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached));
}

// The parent folder delete's deleted folder, and the child's path below it,
// as the cancellation recorded them: false when the child's digest is not
// that of the folder the parent plan deletes.
std::expected<bool, StoreError> ancestry_matches(sql::Connection& conn, const RootKey& root_key,
                                                 const EncodedCancellation& cancellation,
                                                 const DirectoryDeleteCancelledChildV1& child) {
  auto parent_payload = read_text(conn, operation_read_sql::payload, {root_key.view(), cancellation.parent_source_operation_id});
  if (!parent_payload) return std::unexpected(std::move(parent_payload.error()));
  auto parent = json::read<StoredOperationPayloadEnvelope>(*parent_payload);
  if (!parent) return std::unexpected(incompatible());
  const auto* parent_plan = std::get_if<EncodedPayload>(&parent->payload);
  if (parent_plan == nullptr) return false;
  auto folder_key = migration_row_result(conn.query_single_row(
      folder_key_sql, {root_key.view(), parent_plan->local_object_id.bytes()},
      [](const sql::Row& row) { return row.blob(0); }, sql::Caching::uncached));
  if (!folder_key) return std::unexpected(std::move(folder_key.error()));
  if (folder_key->size() != 32) return false;
  const Digest32 digest = cancelled_child_ancestry_digest(cancellation.parent_source_operation_id,
                                                          cancellation.parent_sequence, child, *folder_key);
  return digest == child.ancestry_digest;
}

// Step through every cancellation naming the source: the first child at the
// plan's terminal sequence decides whether its ancestry holds.
std::expected<bool, StoreError> first_listing_child_holds(sql::Connection& conn, const RootKey& root_key,
                                                          std::string_view source_operation_id,
                                                          std::uint64_t terminal_sequence) {
  auto payloads = conn.query_rows(
      cancelling_payloads_sql, {root_key.view(), source_operation_id},
      [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
  if (!payloads) return std::unexpected(store_db_failure(StoreOperation::migration, payloads.error()));
  for (const std::string& text : *payloads) {
    auto envelope = json::read<StoredOperationPayloadEnvelope>(text);
    if (!envelope) return std::unexpected(incompatible());
    const auto* cancellation = std::get_if<EncodedCancellation>(&envelope->payload);
    if (cancellation == nullptr) continue;
    for (const DirectoryDeleteCancelledChildV1& child : cancellation->children) {
      if (child.source_operation_id != source_operation_id || child.sequence != terminal_sequence) continue;
      return ancestry_matches(conn, root_key, *cancellation, child);
    }
  }
  return true;
}

// The child's upload task, when it carries exactly the child's object,
// sequence and follow-up; none otherwise.
std::expected<std::optional<UploadContentPayloadV1>, StoreError> matching_followup_upload(
    sql::Connection& conn, const RootKey& root_key, const DirectoryDeleteCancelledChildV1& child) {
  auto payload = sql::optional_row(conn.query_single_row(
      followup_upload_sql, {root_key.view(), child.source_operation_id},
      [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached));
  if (!payload) return std::unexpected(store_db_failure(StoreOperation::migration, payload.error()));
  if (!*payload) return std::nullopt;
  auto envelope = json::read<StoredOperationPayloadEnvelope>(**payload);
  if (!envelope) return std::nullopt;
  const auto* upload = std::get_if<UploadContentPayloadV1>(&envelope->payload);
  if (upload == nullptr || upload->snapshot_provenance.local_object_id != child.local_object_id ||
      upload->snapshot_provenance.sequence != child.sequence ||
      upload->namespace_content_followup != child.namespace_content_followup) {
    return std::nullopt;
  }
  return *upload;
}

// The follow-up's echoed revision when the child's upload task matches it;
// none when it does not (or the generation is negative).
std::expected<std::optional<std::int64_t>, StoreError> followup_echo_revision(
    sql::Connection& conn, const RootKey& root_key, std::int64_t authority_generation,
    const DirectoryDeleteCancelledChildV1& child) {
  if (!child.namespace_content_followup || authority_generation < 0) return std::nullopt;
  auto upload = matching_followup_upload(conn, root_key, child);
  if (!upload) return std::unexpected(std::move(upload.error()));
  if (!*upload) return std::nullopt;
  const std::uint64_t revision = child.namespace_content_followup->echoed_revision;
  if (!sql::fits_integer(revision)) return std::unexpected(incompatible());
  return static_cast<std::int64_t>(revision);
}

}  // namespace

Digest32 cancelled_child_ancestry_digest(std::string_view parent_source_operation_id, std::uint64_t parent_sequence,
                                         const DirectoryDeleteCancelledChildV1& child,
                                         std::span<const std::uint8_t> folder_platform_key) {
  std::vector<std::uint8_t> witness;
  witness.reserve(child.ancestry_witness.size() * LocalObjectId::size);
  for (const LocalObjectId& id : child.ancestry_witness) {
    witness.insert(witness.end(), id.bytes().begin(), id.bytes().end());
  }
  const auto parent_part = be64_part(parent_sequence);
  const auto child_part = be64_part(child.sequence);
  const auto text_part = [](std::string_view s) {
    return DigestPart(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return local_mutation_plan_ancestry_digest({text_part(parent_source_operation_id), DigestPart(parent_part),
                                              text_part(child.source_operation_id), DigestPart(child_part),
                                              folder_platform_key, DigestPart(witness)});
}

std::string local_object_id_json(const LocalObjectId& local_object_id) {
  std::string out = "[";
  for (std::uint8_t byte : local_object_id.bytes()) {
    if (out.size() > 1) out += ',';
    out += std::to_string(byte);
  }
  return out + "]";
}

std::expected<bool, StoreError> directory_delete_cancelled_predecessor(StateStore& store, const RootKey& root_key,
                                                                       const OperationId& predecessor_operation_id,
                                                                       const LocalObjectId& local_object_id,
                                                                       std::int64_t authority_generation) {
  return ask_store_predicate(
      store, predecessor_sql,
      {root_key.view(), predecessor_operation_id.view(), local_object_id.bytes(), authority_generation});
}

std::expected<bool, StoreError> check_directory_delete_cancelled_source(sql::Connection& conn, const RootKey& root_key,
                                                                        const OperationId& source_operation_id,
                                                                        const EncodedPayload& source_plan) {
  if (!source_plan.source_authority_generation) return false;
  if (!sql::fits_integer(source_plan.terminal_sequence)) return std::unexpected(incompatible());
  // No stored generation lies beyond the store's integers.
  if (!sql::fits_integer(*source_plan.source_authority_generation)) return false;
  const std::string object_json = local_object_id_json(source_plan.local_object_id);
  auto holds = first_listing_child_holds(conn, root_key, source_operation_id.view(), source_plan.terminal_sequence);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (!*holds) return false;
  const auto terminal = static_cast<std::int64_t>(source_plan.terminal_sequence);
  const auto generation = static_cast<std::int64_t>(*source_plan.source_authority_generation);
  const std::array<sql::Param, 5> params = {root_key.view(), source_operation_id.view(), terminal, generation,
                                             std::string_view(object_json)};
  auto direct = ask_at_migration(conn, direct_cancellation_sql, std::span<const sql::Param>(params));
  if (!direct || *direct) return direct;
  return ask_at_migration(conn, handoff_cancellation_sql, std::span<const sql::Param>(params));
}

std::expected<bool, StoreError> namespace_followup_upload_cancelled(StateStore& store, const RootKey& root_key,
                                                                    std::int64_t authority_generation,
                                                                    const DirectoryDeleteCancelledChildV1& child) {
  auto& conn = store.connection();
  auto revision = followup_echo_revision(conn, root_key, authority_generation, child);
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision) return false;
  const NamespaceContentFollowupV1& followup = *child.namespace_content_followup;
  return ask_at_migration(conn, settled_namespace_sql,
                          {root_key.view(), child.source_operation_id, followup.namespace_source_operation_id,
                           authority_generation, **revision, followup.namespace_target_operation_id});
}

std::expected<bool, StoreError> cancelled_child_followup_matches(sql::Connection& conn, const RootKey& root_key,
                                                                 std::int64_t authority_generation,
                                                                 const DirectoryDeleteCancelledChildV1& child) {
  auto revision = followup_echo_revision(conn, root_key, authority_generation, child);
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision) return false;
  const NamespaceContentFollowupV1& followup = *child.namespace_content_followup;
  return ask_at_migration(conn, followup_echoed_sql,
                          {root_key.view(), child.source_operation_id, followup.namespace_source_operation_id,
                           authority_generation, **revision, followup.namespace_target_operation_id,
                           child.local_object_id.bytes()});
}

}  // namespace velmora::core
