#include "store/placeholders/effect_authorization.h"

#include <algorithm>
#include <utility>

#include "model/json/codec.h"
#include "store/local_conflict_retirement/business_child_operation.h"
#include "store/operation_store/journal_remote_apply_lease.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view running_under_authorization_sql =
    "SELECT count(*) FROM operation_attempts AS attempt"
    " JOIN placeholder_effect_authorizations AS auth ON auth.root_key=attempt.root_key"
    " WHERE attempt.root_key=?1 AND attempt.state='running'"
    " AND attempt.operation_id IN (SELECT value FROM json_each(auth.operation_ids_json))";

constexpr std::string_view delete_root_authorization_sql =
    "DELETE FROM placeholder_effect_authorizations WHERE root_key=?1";

constexpr std::string_view link_epoch_sql =
    "SELECT link_token, identity_generation FROM platform_item_links WHERE root_key=?1 AND item_id=?2";

constexpr std::string_view insert_authorization_sql =
    "INSERT INTO placeholder_effect_authorizations(root_key, authorization_token, operation_ids_json,"
    " plan_generation, provider_generation, state) VALUES (?1, ?2, ?3, ?4, ?5, 'authorized')";

constexpr std::string_view interrupt_authorized_sql =
    "UPDATE operation_attempts SET state='waiting_retry', failure_category='interrupted'"
    " WHERE root_key=?1 AND state='running' AND operation_id IN (SELECT value FROM json_each(("
    "  SELECT operation_ids_json FROM placeholder_effect_authorizations WHERE root_key=?1 AND authorization_token=?2)))";

constexpr std::string_view effect_delete_authorization_sql =
    "DELETE FROM placeholder_effect_authorizations WHERE root_key=?1 AND authorization_token=?2";

// The authorization as the runtime may still rely on it: made under the
// root's current plan generation and under the provider version of both the
// Windows registration and the active authority generation. Columns: whether
// its list is 1 to 512 identifiers, and whether each names a create_placeholder
// task of one item.
constexpr std::string_view current_authorization_sql =
    "SELECT json_array_length(auth.operation_ids_json) BETWEEN 1 AND 512"
    " AND NOT EXISTS(SELECT 1 FROM json_each(auth.operation_ids_json) AS id WHERE id.type<>'text'"
    "  OR length(CAST(id.value AS BLOB)) NOT BETWEEN 1 AND 1024),"
    " NOT EXISTS(SELECT 1 FROM json_each(auth.operation_ids_json) AS id WHERE NOT EXISTS("
    "  SELECT 1 FROM operation_tasks AS task WHERE task.root_key=auth.root_key AND task.operation_id=id.value"
    "  AND task.intent='create_placeholder' AND json_valid(task.affected_identities)"
    "  AND json_array_length(task.affected_identities)=1))"
    " FROM placeholder_effect_authorizations AS auth"
    " JOIN task_plans AS plan ON plan.root_key=auth.root_key AND plan.generation=auth.plan_generation"
    " JOIN sync_root_platforms AS platform ON platform.root_key=auth.root_key AND platform.platform='windows'"
    "  AND platform.provider_registration_version=auth.provider_generation"
    " JOIN root_authority_state AS authority ON authority.root_key=auth.root_key"
    " JOIN root_authority_generations AS active ON active.root_key=authority.root_key"
    "  AND active.authority_generation=authority.active_authority_generation"
    "  AND active.provider_version=auth.provider_generation"
    " WHERE auth.root_key=?1 AND auth.authorization_token=?2 AND auth.state='authorized'";

constexpr std::string_view release_authorized_items_sql =
    "DELETE FROM namespace_reservations WHERE root_key=?1 AND reservation_owner_kind='item'"
    " AND reservation_owner_id IN (SELECT json_extract(task.affected_identities, '$[0]') FROM operation_tasks AS task"
    "  WHERE task.root_key=?1 AND task.intent='create_placeholder' AND task.operation_id IN (SELECT value FROM"
    "  json_each((SELECT operation_ids_json FROM placeholder_effect_authorizations"
    "   WHERE root_key=?1 AND authorization_token=?2))))";

std::unexpected<StoreError> write_failure(const sql::DatabaseError& e) {
  return std::unexpected(store_db_failure(StoreOperation::write, e));
}

struct Walk {
  std::vector<PlaceholderEffect> effects;
  bool refused_child = false;
};

class Authorization {
 public:
  Authorization(StateStore& store, const RootKey& root_key, std::int64_t now,
                const std::optional<ScanState>& scan_state, std::uint64_t provider_generation)
      : store_(store), root_key_(root_key), now_(now), scan_state_(scan_state), provider_generation_(provider_generation) {}

  // Leases in list order until an operation may not start; a local conflict's
  // child outside the remembered scan ends the walk as refused.
  std::expected<Walk, StoreError> lease_leading(std::span<const OperationId> operation_ids) {
    Walk walk;
    for (const OperationId& id : operation_ids) {
      auto child = is_business_child_operation(store_, root_key_.view(), id.view());
      if (!child) return std::unexpected(std::move(child.error()));
      if (*child) {
        if (!scan_state_ || scan_state_->words[0] != provider_generation_) {
          walk.refused_child = true;
          return walk;
        }
        // STAND-IN: children are leased through the retirement flow's own lease, which
        // this build does not have: refuse rather than lease them as ordinary.
        return std::unexpected(StoreError::unavailable("business child placeholder lease"));
      }
      auto lease = lease_remote_apply_attempt(store_, root_key_, id, now_);
      if (!lease) return std::unexpected(std::move(lease.error()));
      if (!*lease) return walk;
      auto effect = effect_of(**lease);
      if (!effect) return std::unexpected(std::move(effect.error()));
      walk.effects.push_back(std::move(*effect));
    }
    return walk;
  }

 private:
  std::expected<PlaceholderEffect, StoreError> effect_of(const RemoteApplyAttemptLease& lease) {
    if (lease.affected_identities.size() != 1 || !lease.expected_revision)
      return broken_stored_data("placeholder operation without one item and its revision");
    PlaceholderEffect effect;
    effect.operation_id = lease.operation_id;
    effect.item_id = lease.affected_identities[0];
    effect.attempt_number = lease.attempt_number;
    effect.lease_generation = lease.lease_generation;
    effect.expected_revision = *lease.expected_revision;
    struct Link {
      sql::Bytes token;
      std::int64_t generation = 0;
    };
    auto link = store_.connection().query_single_row(
        link_epoch_sql, {root_key_.view(), effect.item_id}, [](const sql::Row& row) {
          Link l;
          return sql::RowColumns(row)(l.token)(l.generation).finish(std::move(l));
        });
    if (!link) return std::unexpected(store_row_failure(StoreOperation::load, link.error(), "placeholder link"));
    auto token = LinkToken::from_bytes(link->token);
    if (!token || link->generation < 1) return broken_stored_data("placeholder link epoch");
    effect.link_token = *token;
    effect.identity_generation = link->generation;
    return effect;
  }

  StateStore& store_;
  const RootKey& root_key_;
  std::int64_t now_;
  const std::optional<ScanState>& scan_state_;
  std::uint64_t provider_generation_;
};

}  // namespace

std::expected<std::optional<PlaceholderEffectBatch>, StoreError> authorize_placeholder_effects(
    StateStore& store, const RootKey& root_key, std::span<const OperationId> operation_ids,
    std::uint64_t plan_generation, std::uint64_t provider_generation, std::int64_t now_unix_ms,
    const PlaceholderAuthorizationToken& token, const std::optional<ScanState>& scan_state) {
  if (plan_generation == 0 || operation_ids.empty() || operation_ids.size() > max_authorized_placeholder_effects)
    return refuse_input("placeholder authorization: plan generation or operation count");
  if (!sql::fits_integer(plan_generation) || !sql::fits_integer(provider_generation))
    return refuse_input("placeholder authorization: generation out of range");
  using Answer = std::optional<PlaceholderEffectBatch>;
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<Answer, StoreError> {
    // A batch another worker already started is never replaced.
    auto running = conn.query_i64(running_under_authorization_sql, {root_key.view()});
    if (!running) return std::unexpected(store_db_failure(StoreOperation::load, running.error()));
    if (*running != 0) return Answer{};

    if (auto dropped = conn.execute(delete_root_authorization_sql, {root_key.view()}); !dropped)
      return write_failure(dropped.error());
    auto walk = Authorization(store, root_key, now_unix_ms, scan_state, provider_generation).lease_leading(operation_ids);
    if (!walk) return std::unexpected(std::move(walk.error()));
    if (walk->refused_child || walk->effects.empty()) return Answer{};

    PlaceholderEffectBatch batch{plan_generation, provider_generation, std::move(walk->effects)};
    std::sort(batch.effects.begin(), batch.effects.end(),
              [](const PlaceholderEffect& a, const PlaceholderEffect& b) { return a.operation_id < b.operation_id; });
    std::vector<std::string> ids;
    ids.reserve(batch.effects.size());
    for (const auto& effect : batch.effects) ids.push_back(effect.operation_id);
    auto inserted = conn.execute(insert_authorization_sql, {root_key.view(), token.bytes(), json::write(ids),
                                                            plan_generation, provider_generation});
    if (!inserted) return write_failure(inserted.error());
    return Answer{std::move(batch)};
  });
}

std::expected<void, StoreError> discard_placeholder_effect_authorization(StateStore& store, const RootKey& root_key,
                                                                         const PlaceholderAuthorizationToken& token) {
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    if (auto interrupted = conn.execute(interrupt_authorized_sql, {root_key.view(), token.bytes()}); !interrupted)
      return write_failure(interrupted.error());
    if (auto deleted = conn.execute(effect_delete_authorization_sql, {root_key.view(), token.bytes()}); !deleted)
      return write_failure(deleted.error());
    return {};
  });
}

std::expected<bool, StoreError> revoke_placeholder_effect_authorization(StateStore& store, const RootKey& root_key,
                                                                       const PlaceholderAuthorizationToken& token) {
  auto& conn = store.connection();
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<bool, StoreError> {
    struct Current {
      bool list_well_formed = false;
      bool placeholder_tasks = false;
    };
    auto current = sql::optional_row(conn.query_single_row(
        current_authorization_sql, {root_key.view(), token.bytes()}, [](const sql::Row& row) {
          Current c;
          return sql::RowColumns(row)(c.list_well_formed)(c.placeholder_tasks).finish(c);
        }));
    if (!current) return std::unexpected(store_row_failure(StoreOperation::load, current.error(), "authorization"));
    if (!*current) return false;
    if (!(*current)->list_well_formed) return broken_stored_data("placeholder authorization: operation id list");
    if (!(*current)->placeholder_tasks)
      return broken_stored_data("placeholder authorization: an operation is no create_placeholder task of one item");
    if (auto released = conn.execute(release_authorized_items_sql, {root_key.view(), token.bytes()}); !released)
      return write_failure(released.error());
    if (auto interrupted = conn.execute(interrupt_authorized_sql, {root_key.view(), token.bytes()}); !interrupted)
      return write_failure(interrupted.error());
    if (auto deleted = conn.execute(effect_delete_authorization_sql, {root_key.view(), token.bytes()}); !deleted)
      return write_failure(deleted.error());
    return true;
  });
}

}  // namespace velmora::core
