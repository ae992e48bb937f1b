#include "store/roots/settled_namespace_echo.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "store/observations/echo_proof.h"

namespace velmora::core {

namespace {

// A later entry the initial scan recorded for the object exactly as it
// stands now: it repeats the settled state, so it does not unsettle it.
constexpr std::string_view repeated_initial_scan_entry =
    "newer.source='initial_scan' AND newer.kind='metadata_modified' AND newer.status='pending'"
    " AND newer.planned_operation_id IS NULL AND newer.suppression_key IS NULL"
    " AND newer.suppression_operation_id IS NULL AND newer.after_placement=object.current_placement"
    " AND newer.observed_platform_key=object.platform_key"
    " AND newer.observed_generation=object.platform_identity_generation"
    " AND newer.observed_creation_evidence=object.creation_evidence"
    " AND newer.observed_journal_id=object.journal_id AND newer.observed_usn=object.observed_usn"
    " AND newer.observed_size=object.current_size AND newer.observed_modified_100ns=object.current_modified_100ns";

std::string build_settled_namespace_echo_sql() {
  // Either the echo is proven the system's own settled mutation, or the
  // service has answered it.
  const std::string answered =
      "(" + echo_proof_predicate_sql("echo", true, false) + " OR echo.response_state='responded')";
  return "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo"
         " JOIN local_objects AS object ON object.root_key=echo.root_key"
         " AND object.local_object_id=echo.local_object_id"
         " JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key"
         " AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence"
         " JOIN platform_item_links AS link ON link.root_key=echo.root_key AND link.item_id=echo.expected_item_id"
         " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
         " AND state.scope_id=link.scope_id"
         " JOIN root_authority_state AS authority ON authority.root_key=echo.root_key"
         " WHERE echo.root_key=?1 AND echo.expected_item_id=?2 AND echo.expected_mutation_kind IN ('rename','move')"
         " AND " + answered +
         " AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>0"
         " AND echo.authority_generation=authority.active_authority_generation"
         " AND object.lifecycle='present' AND object.dirty_state='clean'"
         " AND object.linked_item_id=echo.expected_item_id AND object.local_change_sequence>=echo.sequence"
         " AND object.current_placement=echo.expected_placement AND object.platform_key=?3"
         " AND object.observed_usn=?4 AND object.platform_identity_generation=?5"
         " AND journal.status='settled' AND journal.planned_operation_id=echo.operation_id"
         " AND journal.observed_platform_key=object.platform_key"
         " AND journal.observed_generation=object.platform_identity_generation"
         " AND journal.observed_usn>0 AND journal.observed_usn<=object.observed_usn"
         " AND link.link_state='present' AND link.platform_local_identity=object.platform_key"
         " AND link.identity_generation=?6 AND link.last_validated_usn=object.observed_usn"
         " AND state.local_mutation_state='clean' AND state.applied_revision=echo.authoritative_echo_revision"
         " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS newer WHERE newer.root_key=object.root_key"
         " AND newer.local_object_id=object.local_object_id AND newer.sequence>journal.sequence"
         " AND newer.status NOT IN ('settled','suppressed') AND NOT (" +
         std::string(repeated_initial_scan_entry) + ")))";
}

bool fits_signed(std::uint64_t v) { return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

}  // namespace

const std::string& settled_namespace_echo_sql() {
  static const std::string text = build_settled_namespace_echo_sql();
  return text;
}

std::expected<PreparedRemoteApplyEchoContext, StoreError> check_settled_namespace_echo(
    StateStore& store, const RootKey& root_key, PreparedRemoteApplyEchoContext context) {
  const StoredPreparedRemoteApplyContext& stored = context.stored;
  if (context.kind != RemoteApplyEffect::relocate_same_link || !stored.expected_usn || !stored.source_file_key) {
    return context;
  }
  if (!fits_signed(*stored.expected_usn) || !fits_signed(stored.prior_identity_generation) ||
      !fits_signed(stored.target_identity_generation)) {
    return std::unexpected(invalid_stored_data_at_load("prepared context USN or generation out of range"));
  }
  auto settled = store.connection().query_i64(
      settled_namespace_echo_sql(),
      {root_key.view(), std::string_view(context.item_id), sql::blob(*stored.source_file_key),
       static_cast<std::int64_t>(*stored.expected_usn), static_cast<std::int64_t>(stored.prior_identity_generation),
       static_cast<std::int64_t>(stored.target_identity_generation)});
  if (!settled) return std::unexpected(store_db_failure(StoreOperation::load, settled.error()));
  context.settled_namespace_echo = *settled != 0;
  return context;
}

}  // namespace velmora::core
