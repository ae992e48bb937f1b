#include "store/remote_apply/refresh_admission.h"

#include <string_view>

#include "model/operation/vocabulary.h"
#include "store/operation_store/journal_release.h"
#include "store/db/store_transaction.h"
#include "store/item_runtime/hydration_target.h"
#include "store/remote_apply/refresh_sql.h"

namespace velmora::core {

namespace {

using Fail = std::unexpected<StoreError>;

// ?1 root, ?2 operation, ?3 item, ?4 pending revision, ?5 fingerprint, ?6 link
// generation, ?7 size, ?8 link token, ?9 authority generation, ?10 version.
constexpr auto admit_text =
    "UPDATE item_runtime_states AS state SET pending_content_version=?10 WHERE" + admitted_refresh_item +
    " AND EXISTS(SELECT 1 FROM operation_tasks AS task JOIN operation_attempts AS attempt ON" +
    latest_attempt_of_task + " WHERE" + admitted_refresh_task + " AND" + refresh_attempt_open + ")";
constexpr std::string_view admit_sql = admit_text;

constexpr auto release_parked_text =
    "UPDATE operation_attempts AS attempt SET state='runnable' WHERE attempt.root_key=?1 AND attempt.operation_id=?2"
    " AND" + parked_first_attempt;
constexpr std::string_view release_parked_sql = release_parked_text;

constexpr std::string_view drop_ranges_sql = "DELETE FROM resident_ranges WHERE root_key=?1 AND item_id=?2";
constexpr std::string_view online_only_sql =
    "UPDATE item_runtime_states SET content_version=NULL, content_bound_revision=NULL, content_fingerprint=NULL,"
    " content_presence='online_only' WHERE root_key=?1 AND item_id=?2";

}  // namespace

std::expected<bool, StoreError> admit_refresh_content_version(StateStore& store, const RootKey& root_key,
                                                              const RefreshContentAdmission& admission,
                                                              std::uint64_t content_version) {
  for (std::uint64_t n : {admission.link_identity_generation, admission.pending_revision, admission.content_size,
                          admission.authority_generation, content_version}) {
    if (!sql::fits_integer(n)) return refuse_input("refresh admission: number beyond the signed range");
  }
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<bool, StoreError> {
    auto admitted = store.connection().execute(
        admit_sql, {root_key.view(), admission.operation_id, admission.item_id, admission.pending_revision,
                    admission.content_fingerprint, admission.link_identity_generation, admission.content_size,
                    admission.link_token.bytes(), admission.authority_generation, content_version});
    if (!admitted) return Fail(store_db_failure(StoreOperation::write, admitted.error()));
    if (*admitted == 0) return true;
    if (*admitted > 1) return broken_stored_data("refresh admission matched more than one runtime state");
    auto released = store.connection().execute(release_parked_sql, {root_key.view(), admission.operation_id});
    if (!released) return Fail(store_db_failure(StoreOperation::write, released.error()));
    if (*released > 1) return broken_stored_data("refresh admission released more than one attempt");
    return false;
  });
}

std::expected<void, StoreError> drop_residency_for_invalidated_hydration(StateStore& store, const RootKey& root_key,
                                                                        const HydrationRequest& request) {
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    auto current = load_hydration_target_state(store, root_key, request, AttemptState::running);
    if (!current) return Fail(current.error());
    if (!*current) return refuse_input("residency drop: the hydration no longer matches its item");
    if (auto r = store.connection().execute(drop_ranges_sql, {root_key.view(), request.item_id}); !r)
      return Fail(store_db_failure(StoreOperation::write, r.error()));
    if (auto r = store.connection().execute(online_only_sql, {root_key.view(), request.item_id}); !r)
      return Fail(store_db_failure(StoreOperation::write, r.error()));
    auto cancelled = cancel_placeholder_hydration_attempts(store, root_key, request.item_id);
    if (!cancelled) return Fail(cancelled.error());
    if (*cancelled != 1) return refuse_input("residency drop: other placeholder or hydration work of the item is open");
    return {};
  });
}

}  // namespace velmora::core
