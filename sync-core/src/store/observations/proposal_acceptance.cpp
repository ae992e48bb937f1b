#include "store/observations/proposal_acceptance.h"

#include <limits>
#include <utility>

#include "store/operation_store/activity_store/office_handoff_checks.h"
#include "store/db/store_transaction.h"
#include "store/observations/proposal_reads.h"
#include "store/remote_tree/link_scope.h"
#include "store/reservations/proposal_handoff_eligibility.h"

namespace velmora::core {
namespace {

constexpr std::string_view close_checkpoint_sql =
    "UPDATE remote_apply_checkpoints SET terminal_disposition='pre_effect_local_editor_handoff'"
    " WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND terminal_disposition IS NULL"
    " AND phase IN ('running_lease', 'cache_committed', 'handle_inspected')";
constexpr std::string_view cancel_attempt_sql =
    "UPDATE operation_attempts SET state='cancelled', failure_category='local_mutation_superseded',"
    " finished_unix_ms=?4, not_before_unix_ms=NULL"
    " WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 AND state IN ('running', 'waiting_retry')";
constexpr std::string_view restore_link_sql =
    "UPDATE platform_item_links SET identity_generation=?3 WHERE root_key=?1 AND item_id=?2 AND identity_generation=?4";
// The stored sequence must be the one the sequence rule was checked for.
constexpr std::string_view accept_sql =
    "UPDATE preoperation_proposals SET decision_state='accepted'"
    " WHERE root_key=?1 AND proposal_id=?2 AND decision_state='pending' AND sequence=?3";
constexpr std::string_view rowid_sql = "SELECT rowid FROM preoperation_proposals WHERE root_key=?1 AND proposal_id=?2";

std::expected<void, StoreError> check_arguments(const ProposalAcceptanceRequest& r, const CallbackFileFacts& facts,
                                                const std::array<std::uint8_t, 32>& callback_hash) {
  if (facts.presence != callback_file_present || facts.observed_usn == 0 || facts.closing)
    return refuse_input("proposal acceptance: callback facts of no present file");
  if (r.correlation_hash != callback_hash) return refuse_input("proposal acceptance: another callback's proposal");
  if (!is_bounded_identifier(r.proposal_id) || !is_bounded_identifier(r.remote_apply_operation_id) ||
      !is_bounded_identifier(r.item_id))
    return refuse_input("proposal acceptance: invalid identifier");
  return {};
}

// The sequence the proposal must carry: right after the file's last change,
// or right after the rejected renames that follow it; with an origin, right
// after the editor's renames since the origin.
std::expected<void, StoreError> check_sequence(StateStore& store, const RootKey& root_key,
                                               const ProposalAcceptanceRequest& r) {
  auto changed = read_proposal_object_change_sequence(store, root_key, r.proposal_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (r.sequence < 0 || *changed < 0 || *changed == std::numeric_limits<std::int64_t>::max())
    return refuse_input("proposal acceptance: sequence out of range");
  auto object = read_proposal_local_object_id(store, root_key, r.proposal_id);
  if (!object) return std::unexpected(std::move(object.error()));
  const std::optional<std::int64_t> last = r.sequence > 0 ? std::optional(r.sequence - 1) : std::nullopt;
  if (!r.origin) {
    auto steps = load_rejected_rename_steps(store, root_key, *object, *changed, last);
    if (!steps) return std::unexpected(std::move(steps.error()));
    const std::int64_t next = *steps ? (*steps)->end_sequence : *changed + 1;
    if (r.sequence != next) return refuse_input("proposal acceptance: sequence does not follow the file's change");
    return {};
  }
  auto origin = load_office_handoff_basis(store, root_key, *object, r.origin->proposal_id, r.origin->event_id,
                                          "cancelled");
  if (!origin) return std::unexpected(std::move(origin.error()));
  if (!*origin) return refuse_input("proposal acceptance: no cancelled hand-off at the origin");
  auto quiet = item_quiet_for_handoff(store, root_key, r.item_id, *object);
  if (!quiet) return std::unexpected(std::move(quiet.error()));
  if (!*quiet) return refuse_input("proposal acceptance: the item has other native work");
  auto chain = load_rename_journal_chain(store, root_key, *object, *changed, last, r.origin->proposal_id,
                                         r.origin->sequence, r.proposal_id);
  if (!chain) return std::unexpected(std::move(chain.error()));
  if (*chain != r.sequence) return refuse_input("proposal acceptance: sequence does not follow the editor's renames");
  return {};
}

std::expected<void, StoreError> check_eligible(StateStore& store, const RootKey& root_key, std::int64_t generation,
                                               const ProposalAcceptanceRequest& r, const CallbackFileFacts& facts,
                                               std::int64_t now_unix_ms) {
  if (generation < 0 || r.attempt_number < 0 || r.prior_identity_generation < 0 ||
      r.target_identity_generation < 0 || facts.creation_evidence < 0 || facts.observed_usn < 0 || facts.size < 0 ||
      facts.modified_100ns < 0)
    return refuse_input("proposal acceptance: negative counter");
  auto eligible = proposal_handoff_eligible(store, root_key, r, facts, generation, now_unix_ms);
  if (!eligible) return std::unexpected(std::move(eligible.error()));
  if (!*eligible || now_unix_ms < r.requested_unix_ms) return refuse_input("proposal acceptance: not eligible");
  auto scope = read_link_scope_id(store, root_key, r.item_id);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto parent = check_handoff_lease_parent(store, root_key, r.remote_apply_operation_id, r.attempt_number, r.item_id,
                                           *scope, facts.placement);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return refuse_input("proposal acceptance: the refresh's lease names another parent");
  return {};
}

// Each statement must change its one row, or the refresh moved on meanwhile.
std::expected<void, StoreError> write_one(StateStore& store, std::string_view statement, sql::Params params) {
  auto changed = store.connection().execute(statement, params);
  if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
  if (*changed != 1) return refuse_input("proposal acceptance: the refresh or proposal moved on");
  return {};
}

std::expected<ProposalReference, StoreError> accept_in_transaction(StateStore& store, const RootKey& root_key,
                                                                   std::int64_t generation,
                                                                   const ProposalAcceptanceRequest& r,
                                                                   const CallbackFileFacts& facts,
                                                                   std::int64_t now_unix_ms) {
  if (auto s = check_sequence(store, root_key, r); !s) return std::unexpected(std::move(s.error()));
  if (auto e = check_eligible(store, root_key, generation, r, facts, now_unix_ms); !e)
    return std::unexpected(std::move(e.error()));
  const std::string_view root = root_key.view();
  if (!r.origin) {
    const std::string_view op = r.remote_apply_operation_id;
    if (auto w = write_one(store, close_checkpoint_sql, {root, op, r.attempt_number}); !w)
      return std::unexpected(w.error());
    if (auto w = write_one(store, cancel_attempt_sql, {root, op, r.attempt_number, now_unix_ms}); !w)
      return std::unexpected(w.error());
    if (auto w = write_one(store, restore_link_sql,
                           {root, r.item_id, r.prior_identity_generation, r.target_identity_generation});
        !w)
      return std::unexpected(w.error());
  }
  if (auto w = write_one(store, accept_sql, {root, r.proposal_id, r.sequence}); !w) return std::unexpected(w.error());
  auto rowid = store.connection().query_i64(rowid_sql, {root, r.proposal_id});
  if (!rowid) return std::unexpected(store_db_failure(StoreOperation::load, rowid.error()));
  return ProposalReference{r.proposal_id, *rowid,         r.sequence, ProposalKind::rename, false,
                           r.correlation_hash, r.prior_identity_generation, generation};
}

}  // namespace

std::expected<ProposalReference, StoreError> accept_preoperation_proposal(
    StateStore& store, const RootKey& root_key, std::uint64_t authority_generation,
    const ProposalAcceptanceRequest& request, const CallbackFileFacts& facts,
    const std::array<std::uint8_t, 32>& callback_correlation_hash, std::int64_t now_unix_ms) {
  if (auto checked = check_arguments(request, facts, callback_correlation_hash); !checked)
    return std::unexpected(std::move(checked.error()));
  if (!sql::fits_integer(authority_generation)) return refuse_input("proposal acceptance: authority generation");
  const auto generation = static_cast<std::int64_t>(authority_generation);
  return in_transaction(store, sql::TransactionBehavior::immediate, [&] {
    return accept_in_transaction(store, root_key, generation, request, facts, now_unix_ms);
  });
}

}  // namespace velmora::core
