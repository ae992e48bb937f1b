#include "store/root_switch_store/unsettled_root_work.h"

#include <algorithm>
#include <string_view>

#include "model/digest.h"
#include "store/root_switch_store/root_switch_state.h"
#include "store/root_switch_store/root_switch_store.h"
#include "store/db/sql_text.h"

namespace velmora::core {

namespace {

using P = RootPlatformState;

// An observation that is only a fresh local change waiting to be planned.
constexpr sql::ConstText plain_observation =
    " j.status = 'pending' AND j.kind IN ('created', 'content_modified', 'metadata_modified')"
    " AND j.source IN ('initial_scan', 'watcher_scan', 'recovery_inspection')"
    " AND j.planned_operation_id IS NULL AND j.suppression_operation_id IS NULL AND j.suppression_key IS NULL";

// A create-placeholder attempt that a later, successful attempt under a newer
// lease replaced: its runnable row is history, not work.
constexpr sql::ConstText superseded_placeholder_attempt =
    " a.state = 'runnable' AND a.lease_generation > 0 AND a.finished_unix_ms IS NULL AND a.checkpoint_revision = 0"
    " AND EXISTS(SELECT 1 FROM operation_tasks AS t WHERE t.root_key = a.root_key"
    " AND t.operation_id = a.operation_id AND t.intent = 'create_placeholder' AND t.executor_family = 'platform'"
    " AND json_extract(t.payload, '$.payload.PlaceholderMaterialization.task.CreatePlaceholder.materialization_mode')"
    " = 'CreateIfMissing')"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS l WHERE l.root_key = a.root_key"
    " AND l.operation_id = a.operation_id"
    " AND l.attempt_number = (SELECT MAX(m.attempt_number) FROM operation_attempts AS m"
    " WHERE m.root_key = a.root_key AND m.operation_id = a.operation_id)"
    " AND l.attempt_number > a.attempt_number AND l.lease_generation > a.lease_generation"
    " AND l.state = 'succeeded' AND l.failure_category IS NULL AND l.checkpoint_revision = 0"
    " AND l.started_unix_ms > 0 AND l.finished_unix_ms >= l.started_unix_ms)";

// A dirty object whose only open observations are plain changes without a
// captured snapshot: the next scan plans it again from the file itself.
constexpr sql::ConstText plain_pending_object =
    " o.lifecycle = 'present' AND o.dirty_state = 'dirty'"
    " AND EXISTS(SELECT 1 FROM local_observation_journal AS j WHERE j.root_key = o.root_key"
    " AND j.local_object_id = o.local_object_id AND j.sequence = o.local_change_sequence AND" +
    plain_observation +
    ")"
    " AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS j WHERE j.root_key = o.root_key"
    " AND j.local_object_id = o.local_object_id AND j.status IN ('pending', 'coalesced', 'planned', 'blocked')"
    " AND (NOT (" +
    plain_observation +
    ") OR EXISTS(SELECT 1 FROM stable_content_snapshots AS s WHERE s.root_key = j.root_key"
    " AND s.local_object_id = j.local_object_id AND s.sequence = j.sequence)))";

constexpr auto unsettled_work_text =
    "SELECT EXISTS(SELECT 1 FROM operation_attempts AS a WHERE a.root_key = ?1 AND a.started_unix_ms IS NOT NULL"
    " AND a.state <> 'succeeded' AND NOT (" +
    superseded_placeholder_attempt +
    "))"
    " OR EXISTS(SELECT 1 FROM mutation_receipts WHERE root_key = ?1 AND authoritative_echo_revision IS NULL)"
    " OR EXISTS(SELECT 1 FROM mutation_echo_expectations WHERE root_key = ?1 AND echo_state <> 'echoed')"
    " OR EXISTS(SELECT 1 FROM native_echo_acknowledgements WHERE root_key = ?1 AND ack_state <> 'acknowledged')"
    " OR EXISTS(SELECT 1 FROM preoperation_proposals WHERE root_key = ?1"
    " AND decision_state IN ('pending', 'accepted') AND completion_state = 'pending')"
    " OR EXISTS(SELECT 1 FROM local_replacement_bind_obligations WHERE root_key = ?1"
    " AND state IN ('pending', 'blocked'))"
    " OR EXISTS(SELECT 1 FROM local_objects AS o WHERE o.root_key = ?1 AND o.lifecycle <> 'replaced'"
    " AND o.dirty_state <> 'clean' AND NOT (" +
    plain_pending_object +
    "))"
    " OR EXISTS(SELECT 1 FROM recovery_registrations WHERE root_key = ?1 AND registration_effect_started = 1"
    " AND state NOT IN ('retired', 'exhausted'))"
    " OR EXISTS(SELECT 1 FROM preservation_checkpoints WHERE root_key = ?1"
    " AND (attempt_effect_started = 1 OR cleanup_effect_started = 1)"
    " AND phase NOT IN ('platform_acknowledged', 'local_copy_durable'))";
constexpr std::string_view unsettled_work_query = unsettled_work_text;

}  // namespace

std::expected<bool, RootSwitchStoreError> root_has_unsettled_attempts(StateStore& store, const RootKey& root_key) {
  auto registry = read_root_switch_registry(store.connection());
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry) return false;
  if (auto inventory = verify_platform_root_inventory(store); !inventory)
    return std::unexpected(std::move(inventory.error()));

  const auto& roots = (*registry)->roots;
  const Digest32 digest = sha256(root_key.view());
  const bool current = std::any_of(roots.begin(), roots.end(), [&](const RetainedRootBinding& e) {
    return e.root_key_digest == digest && e.phase == P::current && !e.normal_disconnect;
  });
  if (!current) return true;
  if (std::any_of(roots.begin(), roots.end(), [](const RetainedRootBinding& e) {
        return e.phase == P::retirement_pending || e.phase == P::disconnect_uncertain;
      }))
    return true;

  for (const RetainedRootBinding& entry : roots) {
    if (entry.phase != P::retired) continue;
    if (!entry.retirement_facts) return std::unexpected(RootSwitchErrorKind::retirement_unproven);
    auto found = store.connection().query_i64(unsettled_work_query, {entry.retirement_facts->root_key});
    if (!found) return std::unexpected(RootSwitchStoreError(store_error_from_database_error(found.error())));
    if (*found != 0) return true;
  }
  return false;
}

}  // namespace velmora::core
