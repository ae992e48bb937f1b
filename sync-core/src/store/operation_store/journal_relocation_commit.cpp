#include "store/operation_store/journal_relocation_commit.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/json/codec.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_restoration_context.h"
#include "store/operation_store/journal_transaction.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/item_runtime/prepared_context.h"
#include "store/roots/operation_reads.h"

namespace velmora::core {
namespace {

constexpr std::string_view running_context_sql =
    "SELECT prepared_context_json FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=?3 AND idempotency_key=operation_id AND effect='relocate_same_link' "
    "AND expected_prior_presence='online_only' AND phase='running_lease' AND terminal_disposition IS NULL";

// ?1 root, ?2 item, ?3 link token, ?4 identity generation, ?5 observed USN.
// A link already validated past the observation keeps its newer USN.
constexpr std::string_view validate_link_sql =
    "UPDATE platform_item_links SET last_validated_usn=?5 WHERE root_key=?1 AND item_id=?2 AND link_token=?3 "
    "AND identity_generation=?4 AND link_state='present' AND last_validated_usn<=?5";

// ?1 root, ?2 object, ?3 item, ?4 scope, ?5 identity generation, ?6
// sequence, ?7 planned USN, ?8 observed USN. The object deleted locally,
// still at the deletion the restoration undoes.
constexpr std::string_view restore_deleted_object_sql =
    "UPDATE local_objects SET lifecycle='present', dirty_state='clean', observed_usn=?8 WHERE root_key=?1 "
    "AND local_object_id=?2 AND linked_item_id=?3 AND linked_scope_id=?4 AND platform_identity_generation=?5 "
    "AND lifecycle='missing' AND dirty_state='delete_pending' AND local_change_sequence=?6 AND observed_usn>=?7";

// As above, with ?9 the placement put back: the renamed or moved object,
// still exactly at the change the restoration undoes.
constexpr std::string_view relocate_object_sql =
    "UPDATE local_objects SET current_placement=?9, dirty_state='clean', observed_usn=?8 WHERE root_key=?1 "
    "AND local_object_id=?2 AND linked_item_id=?3 AND linked_scope_id=?4 AND platform_identity_generation=?5 "
    "AND lifecycle='present' AND dirty_state='dirty' AND local_change_sequence=?6 AND observed_usn=?7";

// ?1 root, ?2 scope, ?3 parent, ?4 item, ?5 the placement put back.
constexpr std::string_view select_restored_name_sql =
    "UPDATE namespace_reservations SET selected_name=json_extract(?5,'$.component') WHERE root_key=?1 "
    "AND scope_id=?2 AND parent_identity=?3 AND collision_key=json_extract(?5,'$.collision_key') "
    "AND reservation_owner_kind='item' AND reservation_owner_id=?4";

constexpr std::string_view commit_checkpoint_sql =
    "UPDATE remote_apply_checkpoints SET phase='writer_committed', prepared_context_json=NULL WHERE root_key=?1 "
    "AND operation_id=?2 AND attempt_number=?3 AND phase='running_lease' AND terminal_disposition IS NULL";

// The platform work took no time the journal can account for, so the
// attempt ends at its start.
constexpr std::string_view succeed_attempt_sql =
    "UPDATE operation_attempts SET state='succeeded', finished_unix_ms=started_unix_ms WHERE root_key=?1 "
    "AND operation_id=?2 AND attempt_number=?3 AND state='running' AND lease_generation=?4";

std::expected<NamespaceRestorationV1, StoreError> read_restoration(StateStore& store, const RootKey& root,
                                                                  const OperationId& operation) {
  auto payload = sql::optional_row(load_operation_payload(store.connection(), root, operation.view()));
  if (!payload) return journal_failure(stage_read, payload.error());
  if (!*payload) return journal_refusal(journal_stale_lease, "the restoration's task is gone");
  auto document = json::read<StoredOperationPayloadDocument>(**payload);
  if (!document) return journal_refusal(journal_invalid_stored_data, document.error().describe());
  auto* restoration = std::get_if<NamespaceRestorationV1>(&document->payload);
  if (restoration == nullptr) return journal_refusal(journal_invalid_transition, "not a namespace restoration");
  return std::move(*restoration);
}

std::expected<StoredNamespaceRestorationContext, StoreError> read_running_context(
    StateStore& store, const RootKey& root, const NamespaceRelocationCommit& commit) {
  auto context = sql::optional_row(store.connection().query_single_row(
      running_context_sql, {root.view(), commit.operation_id.view(), commit.attempt_number},
      [](const sql::Row& r) { return r.opt_text(0); }));
  if (!context) return journal_failure(stage_read, context.error());
  if (!*context || !**context) return journal_refusal(journal_stale_lease, "no running checkpoint with a context");
  auto decoded = json::read<StoredNamespaceRestorationContext>(***context);
  if (!decoded) return journal_refusal(journal_invalid_stored_data, decoded.error().describe());
  return std::move(*decoded);
}

// The checks before anything is written: the restoration, its running
// checkpoint and context, its facts and its lease are all still the ones
// the platform work was done for.
std::expected<NamespaceRestorationV1, StoreError> check_relocation(StateStore& store, const RootKey& root,
                                                                  const NamespaceRelocationCommit& commit) {
  auto restoration = read_restoration(store, root, commit.operation_id);
  if (!restoration) return restoration;
  if (!sql::fits_integer(commit.attempt_number)) {
    return journal_refusal(journal_invalid_operation, "attempt number out of range");
  }
  auto context = read_running_context(store, root, commit);
  if (!context) return std::unexpected(std::move(context.error()));
  // The binding also holds the recipe to the restoration's kind.
  if (!restoration_context_binds(*context, *restoration, commit.generations) ||
      commit.observed_usn < restoration->last_validated_usn) {
    return journal_refusal(journal_stale_lease, "the context belongs to another preparation");
  }
  auto holds = restoration_facts_still_hold(store, root, *restoration);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (!*holds) return journal_refusal(journal_stale_lease, "the restoration's facts changed");
  auto running = count_running_attempts_with_lease(store, root, commit.operation_id, commit.attempt_number,
                                                   commit.lease_generation);
  if (!running) return std::unexpected(std::move(running.error()));
  if (*running != 1) return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
  if (!sql::fits_integer(commit.observed_usn) || !sql::fits_integer(restoration->identity_generation)) {
    return journal_refusal(journal_invalid_operation, "USN or identity generation out of range");
  }
  return restoration;
}

// One guarded update that must change exactly one row.
std::expected<void, StoreError> update_one(StateStore& store, std::string_view statement, sql::Params params,
                                           std::string_view what) {
  auto changed = store.connection().execute(statement, params);
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  if (*changed != 1) return journal_refusal(journal_stale_lease, std::string(what) + " changed");
  return {};
}

std::expected<void, StoreError> write_object(StateStore& store, const RootKey& root,
                                             const NamespaceRestorationV1& r, std::uint64_t usn) {
  if (r.restoration_kind == NamespaceRestorationKind::restore_existing_exact_link) {
    return update_one(store, restore_deleted_object_sql,
                      {root.view(), sql::blob(r.local_object_id.view()), r.stable_item_id, r.scope_id, r.identity_generation,
                       r.local_sequence, r.last_validated_usn, usn},
                      "the deleted local object");
  }
  auto object = update_one(store, relocate_object_sql,
                           {root.view(), sql::blob(r.local_object_id.view()), r.stable_item_id, r.scope_id,
                            r.identity_generation, r.local_sequence, r.last_validated_usn, usn,
                            r.canonical_before_placement},
                           "the relocated local object");
  if (!object) return object;
  return update_one(store, select_restored_name_sql,
                    {root.view(), r.scope_id, r.parent_item_id, r.stable_item_id, r.canonical_before_placement},
                    "the item's name reservation");
}

std::expected<void, StoreError> commit_in_transaction(StateStore& store, const RootKey& root,
                                                      const NamespaceRelocationCommit& commit) {
  auto restoration = check_relocation(store, root, commit);
  if (!restoration) return std::unexpected(std::move(restoration.error()));
  const NamespaceRestorationV1& r = *restoration;
  auto link = update_one(store, validate_link_sql,
                         {root.view(), r.stable_item_id, sql::blob(r.link_token.view()), r.identity_generation,
                          commit.observed_usn},
                         "the item's platform link");
  if (!link) return link;
  auto object = write_object(store, root, r, commit.observed_usn);
  if (!object) return object;
  auto checkpoint = update_one(store, commit_checkpoint_sql,
                               {root.view(), commit.operation_id.view(), commit.attempt_number},
                               "the running checkpoint");
  if (!checkpoint) return checkpoint;
  return update_one(store, succeed_attempt_sql,
                    {root.view(), commit.operation_id.view(), commit.attempt_number, commit.lease_generation},
                    "the running attempt");
}

}  // namespace

std::expected<void, StoreError> commit_namespace_relocation(StateStore& store, const RootKey& root_key,
                                                           const NamespaceRelocationCommit& commit) {
  return journal_transaction(store, [&] { return commit_in_transaction(store, root_key, commit); });
}

}  // namespace velmora::core
