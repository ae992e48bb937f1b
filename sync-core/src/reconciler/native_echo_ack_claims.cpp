// The reconciler's claims on native echo acknowledgements and on the native
// effects of acknowledging them. The tables only fence the acknowledger's
// stale or repeated work; the acknowledgement row is the durable truth.

#include <limits>
#include <utility>

#include "reconciler/native_echo_acknowledgement.h"
#include "reconciler/reconciler.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/store_transaction.h"
#include "store/echo/native_ack_readiness.h"

namespace velmora::core {
namespace {

constexpr auto max_ticket = std::numeric_limits<std::uint64_t>::max();

// The acknowledgement is still open under the candidate's authority, which is
// still the root's active one.
constexpr sql::ConstText open_under_generation =
    " FROM native_echo_acknowledgements AS ack"
    " JOIN mutation_echo_expectations AS echo ON echo.root_key=ack.root_key AND echo.operation_id=ack.operation_id"
    " JOIN root_authority_state AS auth ON auth.root_key=ack.root_key"
    " WHERE ack.root_key=?1 AND ack.operation_id=?2 AND ack.ack_state='pending' AND ack.ack_usn IS NULL"
    " AND echo.authority_generation=?3 AND auth.active_authority_generation=?3";
constexpr auto uncertain_flag_text = "SELECT ack.native_effects_uncertain" + open_under_generation;
constexpr std::string_view uncertain_flag_sql = uncertain_flag_text;
constexpr auto effect_claimed_text = "SELECT EXISTS(SELECT 1" + open_under_generation +
                                     " AND ack.native_effects_uncertain=1)";
constexpr std::string_view effect_claimed_sql = effect_claimed_text;

constexpr std::string_view mark_uncertain_sql =
    "UPDATE native_echo_acknowledgements SET native_effects_uncertain=1"
    " WHERE root_key=?1 AND operation_id=?2 AND ack_state='pending'";

constexpr std::string_view settle_sql =
    "UPDATE native_echo_acknowledgements SET native_effects_uncertain=?3,"
    " ack_state=CASE WHEN ?4 THEN 'blocked' ELSE ack_state END,"
    " attempt_count=attempt_count+CASE WHEN ?4 THEN 1 ELSE 0 END"
    " WHERE root_key=?1 AND operation_id=?2 AND ack_state='pending' AND native_effects_uncertain=1";

NativeEchoClaimKey key_of(const RootKey& root_key, const NativeEchoAckCandidate& candidate) {
  return {root_key.text(), candidate.operation_id};
}

std::expected<std::int64_t, StoreError> candidate_generation(const NativeEchoAckCandidate& candidate) {
  // Read from a signed column, so always in range; kept as the one check
  // every durable step starts from.
  if (candidate.authority_generation < 0) return refuse_input("candidate authority generation out of range");
  return candidate.authority_generation;
}

}  // namespace

std::expected<std::optional<NativeEchoAckClaim>, StoreError> Reconciler::claim_native_echo_ack(
    const RootKey& root_key, const NativeEchoAckCandidate& candidate) {
  const NativeEchoClaimKey key = key_of(root_key, candidate);
  ack_claims_.erase(key);
  store_.change_counter()->increment();
  if (auto swept = list_ready_native_echo_acks(root_key); !swept) return std::unexpected(std::move(swept.error()));
  if (ack_claims_.size() >= native_echo_claim_table_limit) return std::nullopt;

  auto reloaded = load_native_echo_ack_candidate(store_, root_key, candidate.operation_id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded || **reloaded != candidate) return std::nullopt;
  if (ack_claims_.size() >= native_echo_claim_table_limit || ack_tickets_ == max_ticket) return std::nullopt;
  const std::uint64_t ticket = ++ack_tickets_;
  ack_claims_[key] = NativeEchoAckClaimEntry{ticket, false, std::move(**reloaded)};
  return NativeEchoAckClaim{key.root_key, key.operation_id, ticket, store_instance_id_};
}

std::expected<bool, StoreError> Reconciler::confirm_native_echo_ack(const NativeEchoAckClaim& claim) {
  const NativeEchoClaimKey key{claim.root_key, claim.operation_id};
  auto entry = ack_claims_.find(key);
  if (claim.store_instance_id != store_instance_id_ || entry == ack_claims_.end() || entry->second.ticket != claim.ticket)
    return false;
  NativeEchoAckClaimEntry removed = std::move(entry->second);
  ack_claims_.erase(entry);
  auto root_key = RootKey::from(claim.root_key);
  if (!root_key) return false;  // never stored under an unchecked key
  auto reloaded = load_native_echo_ack_candidate(store_, *root_key, claim.operation_id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded || **reloaded != removed.candidate) return false;
  ack_claims_[key] = NativeEchoAckClaimEntry{removed.ticket, true, std::move(removed.candidate)};
  store_.change_counter()->increment();
  return true;
}

// Only a content update proven in sync is ever listed; a claim of another
// root, or one that is no longer ready as noted, is forgotten. A failed check
// leaves the table as it was.
std::expected<std::vector<std::string>, StoreError> Reconciler::list_ready_native_echo_acks(const RootKey& root_key) {
  std::vector<std::string> ready;
  std::vector<NativeEchoClaimKey> stale;
  for (const auto& [key, entry] : ack_claims_) {
    if (key.root_key != root_key.text()) {
      stale.push_back(key);
      continue;
    }
    auto record = native_echo_ack_ready(store_, root_key, key.operation_id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record || **record != entry.candidate) {
      stale.push_back(key);
      continue;
    }
    if (entry.ready) ready.push_back(key.operation_id);
  }
  for (const auto& key : stale) ack_claims_.erase(key);
  if (!stale.empty()) store_.change_counter()->increment();
  return ready;
}

std::expected<std::optional<NativeEffectClaim>, StoreError> Reconciler::claim_native_effect(
    const RootKey& root_key, const NativeEchoAckCandidate& candidate) {
  const NativeEchoClaimKey key = key_of(root_key, candidate);
  if (effect_claims_.contains(key) || effect_claims_.size() >= native_echo_claim_table_limit ||
      effect_tickets_ == max_ticket)
    return std::nullopt;
  auto proof = query_echo_proof_for_object(store_, root_key, std::nullopt, 1, candidate.operation_id);
  if (!proof) return std::unexpected(std::move(proof.error()));
  if (proof->empty() || proof->back() != candidate) return std::nullopt;
  auto generation = candidate_generation(candidate);
  if (!generation) return std::unexpected(std::move(generation.error()));

  auto& conn = store_.connection();
  using Prior = std::optional<bool>;
  auto prior = in_transaction(store_, sql::TransactionBehavior::deferred, [&]() -> std::expected<Kept<Prior>, StoreError> {
    auto flag = sql::optional_row(conn.query_single_row(uncertain_flag_sql, {root_key.view(), key.operation_id, *generation},
                                                        [](const sql::Row& row) { return row.boolean(0); }));
    if (!flag) return std::unexpected(store_row_failure(StoreOperation::load, flag.error(), "acknowledgement"));
    if (!*flag) return drop(Prior{});
    if (auto marked = conn.execute(mark_uncertain_sql, {root_key.view(), key.operation_id}); !marked)
      return std::unexpected(store_db_failure(StoreOperation::write, marked.error()));
    return keep(Prior{**flag});
  });
  if (!prior) return std::unexpected(std::move(prior.error()));
  if (!*prior) return std::nullopt;
  // Recorded only once the flag is durable.
  const std::uint64_t ticket = ++effect_tickets_;
  effect_claims_[key] = ticket;
  return NativeEffectClaim{candidate, key.root_key, ticket, store_instance_id_, **prior};
}

std::expected<bool, StoreError> Reconciler::settle_native_effect(const NativeEffectClaim& claim,
                                                                 NativeEffectOutcome outcome, std::int64_t usn) {
  const NativeEchoClaimKey key{claim.root_key, claim.candidate.operation_id};
  auto entry = effect_claims_.find(key);
  if (claim.store_instance_id != store_instance_id_ || entry == effect_claims_.end() || entry->second != claim.ticket)
    return false;
  auto generation = candidate_generation(claim.candidate);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto root_key = RootKey::from(claim.root_key);
  if (!root_key) return false;  // never stored under an unchecked key

  auto& conn = store_.connection();
  auto claimed = conn.query_i64(effect_claimed_sql, {root_key->view(), key.operation_id, *generation});
  if (!claimed) return std::unexpected(store_db_failure(StoreOperation::load, claimed.error()));
  if (*claimed == 0) {
    effect_claims_.erase(key);
    return false;
  }

  if (outcome == NativeEffectOutcome::acknowledged) {
    effect_claims_.erase(key);
    if (auto done = acknowledge_native_echo(*this, *root_key, claim.candidate, usn); !done)
      return std::unexpected(std::move(done.error()));
    return true;
  }
  const bool block = outcome == NativeEffectOutcome::blocked;
  const bool uncertain = outcome == NativeEffectOutcome::uncertain || claim.prior_uncertain;
  auto settled = in_transaction(store_, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    auto changed = conn.execute(settle_sql, {root_key->view(), key.operation_id, uncertain, block});
    if (!changed) return std::unexpected(store_db_failure(StoreOperation::write, changed.error()));
    if (*changed != 1) return broken_stored_data("native effect settlement changed no single acknowledgement");
    return {};
  });
  if (!settled) return std::unexpected(std::move(settled.error()));
  effect_claims_.erase(key);
  if (block) {
    ack_claims_.erase(key);
    store_.change_counter()->increment();
  }
  return true;
}

}  // namespace velmora::core
