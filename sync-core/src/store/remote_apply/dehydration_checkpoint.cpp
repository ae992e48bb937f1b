#include "store/remote_apply/dehydration_checkpoint.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/digest.h"
#include "model/operation/definition.h"
#include "model/operation/payload.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_remote_apply_lease.h"
#include "store/operation_store/remote_apply_checkpoint_row.h"
#include "model/remote_apply/lease_facts.h"
#include "store/roots/remote_item_reads.h"
#include "store/db/store_transaction.h"
#include "store/observations/content_presence.h"

namespace velmora::core {

namespace {

using Fail = std::unexpected<StoreError>;
using Answer = DehydrationClaim::Answer;

constexpr std::string_view open_exists_sql =
    "SELECT EXISTS(SELECT 1 FROM remote_apply_checkpoints WHERE root_key=?1 AND phase<>'writer_committed'"
    " AND terminal_disposition IS NULL)";

constexpr std::string_view own_checkpoint_sql =
    "SELECT attempt_number FROM remote_apply_checkpoints WHERE root_key=?1 AND operation_id=?2"
    " AND idempotency_key=?3 AND item_id=?4 AND revision=?5 AND link_token=?6 AND identity_generation=?7"
    " AND effect='dehydrate_residency' AND expected_prior_presence=?8 AND phase='effect_started'"
    " AND terminal_disposition IS NULL";

constexpr std::string_view insert_checkpoint_sql =
    "INSERT INTO remote_apply_checkpoints(root_key, operation_id, idempotency_key, attempt_number, item_id,"
    " revision, link_token, identity_generation, effect, expected_prior_presence, phase)"
    " VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'effect_started')";

constexpr std::string_view dehydrate_precondition = "user dehydrate requires an exact current writer fence";

// The identifiers of one dehydration of one placeholder epoch at one
// revision: a repeated callback derives the same ones.
struct DehydrationIds {
  std::string operation_id, idempotency_key, source_event_id, plan_id;
};
DehydrationIds derive_ids(std::string_view root_key, const PlaceholderIdentity& identity, std::uint64_t revision) {
  Sha256Writer w;
  w.tag("remote-dehydrate-v1").text(root_key).bytes(identity.link_token.bytes());
  w.u64_le(identity.identity_generation).u64_le(revision);
  const std::string hex = hex_lower(w.finish());
  return {"remote-dehydrate:" + hex, "remote-dehydrate-idempotency:" + hex, "callback-dehydrate:" + hex,
          "remote-dehydrate-plan:" + hex};
}

class Dehydration {
 public:
  Dehydration(StateStore& store, const RootKey& root, const PlaceholderIdentity& identity,
              RemoteApplyLeaseProbe probe, std::int64_t now)
      : store_(store), conn_(store.connection()), root_key_(root), root_(root.view()), identity_(identity), probe_(probe), now_(now) {}

  std::expected<DehydrationClaim, StoreError> run() {
    auto open = conn_.query_i64(open_exists_sql, {root_});
    if (!open) return Fail(store_db_failure(StoreOperation::load, open.error()));
    auto item = find_item();
    if (!item) return Fail(item.error());
    if (!*item) return DehydrationClaim{Answer::not_eligible, std::nullopt};
    const PresentPlaceholderByLink& found = **item;
    if (found.local_mutation_state != "clean" || found.conflict_state != "none" ||
        found.platform_identity_generation != static_cast<std::int64_t>(identity_.identity_generation))
      return DehydrationClaim{Answer::not_eligible, std::nullopt};
    auto presence = parse_content_presence(found.content_presence);
    if (!presence) return Fail(presence.error());
    if (*presence == ContentPresence::online_only) return DehydrationClaim{Answer::already_online_only, std::nullopt};
    if (found.applied_revision < 0) return broken_stored_data("negative applied revision");

    item_id_ = found.item_id;
    revision_ = static_cast<std::uint64_t>(found.applied_revision);
    presence_ = *presence;
    ids_ = derive_ids(root_, identity_, revision_);

    auto replay = own_checkpoint();
    if (!replay) return Fail(replay.error());
    if (*replay) return std::move(**replay);
    if (*open != 0) return DehydrationClaim{Answer::busy, std::nullopt};
    return plan_and_lease();
  }

 private:
  std::expected<std::optional<PresentPlaceholderByLink>, StoreError> find_item() {
    // The caller checked that the generation fits a stored integer.
    auto row = sql::optional_row(find_present_placeholder_by_link(
        conn_, root_key_, identity_.root_tag, identity_.link_token.bytes(),
        static_cast<std::int64_t>(identity_.identity_generation)));
    if (!row) return Fail(store_row_failure(StoreOperation::load, row.error(), "dehydration item"));
    return std::move(*row);
  }

  std::expected<RemoteApplyCheckpointRecord, StoreError> record(std::uint64_t attempt_number) const {
    RemoteApplyCheckpointRecord values;
    values.operation_id = ids_.operation_id;
    values.idempotency_key = ids_.idempotency_key;
    values.item_id = item_id_;
    values.attempt_number = attempt_number;
    values.revision = revision_;
    values.link_token = identity_.link_token;
    values.identity_generation = identity_.identity_generation;
    values.effect = RemoteApplyEffect::dehydrate_residency;
    values.expected_prior_presence = presence_;
    values.phase = RemoteApplyPhase::effect_started;
    auto built = build_remote_apply_checkpoint(std::move(values));
    if (!built) return broken_stored_data("dehydration checkpoint does not form a record");
    return std::move(*built);
  }

  // This dehydration's own checkpoint, leased again when it exists.
  std::expected<std::optional<DehydrationClaim>, StoreError> own_checkpoint() {
    auto attempt = sql::optional_row(conn_.query_single_row(
        own_checkpoint_sql,
        {root_, ids_.operation_id, ids_.idempotency_key, item_id_, revision_, identity_.link_token.bytes(),
         identity_.identity_generation, word(presence_)},
        [](const sql::Row& row) { return row.u64(0); }));
    if (!attempt) return Fail(store_row_failure(StoreOperation::load, attempt.error(), "dehydration checkpoint"));
    if (!*attempt) return std::nullopt;
    return prepared(**attempt);
  }

  std::expected<DehydrationClaim, StoreError> prepared(std::uint64_t attempt_number) {
    auto checkpoint = record(attempt_number);
    if (!checkpoint) return Fail(checkpoint.error());
    auto lease = prepare_remote_apply_lease(store_, root_key_, *checkpoint, probe_);
    if (!lease) return Fail(lease.error());
    return DehydrationClaim{Answer::leased, std::move(*lease)};
  }

  std::expected<DehydrationClaim, StoreError> plan_and_lease() {
    OperationDefinitionParts parts;
    parts.operation_id = ids_.operation_id;
    parts.idempotency_key = ids_.idempotency_key;
    parts.intent = OperationIntent::dehydrate_residency;
    parts.generation = 1;
    parts.source_event_ids = {ids_.source_event_id};
    parts.affected_identities = {item_id_};
    parts.expected_revision = revision_;
    parts.preconditions = {std::string(dehydrate_precondition)};
    parts.payload = OperationPayload{
        MetadataPayload{TaskPayload{RemoteApplyTask{RemoteApplyTaskEffect::dehydrate_residency, 0, 0, std::nullopt}}}};
    auto definition = build_operation_definition(std::move(parts));
    if (!definition)
      return refuse_input(std::string("dehydration definition refused: ") + std::string(word(definition.error())));
    auto inserted = insert_operation_task(store_, root_key_, ids_.plan_id,
                                          std::span<const OperationDefinition>(&*definition, 1));
    if (!inserted) return Fail(inserted.error());

    // A replay inside the same plan finds its checkpoint now.
    auto replay = own_checkpoint();
    if (!replay) return Fail(replay.error());
    if (*replay) return std::move(**replay);

    auto operation = OperationId::from(ids_.operation_id);
    if (!operation) return broken_stored_data("dehydration operation id is not a bounded identifier");
    auto lease = lease_remote_apply_attempt(store_, root_key_, *operation, now_);
    if (!lease) return Fail(lease.error());
    if (!*lease) return broken_stored_data("a dehydration planned just now is not dispatchable");
    const RemoteApplyAttemptLease& leased = **lease;
    if (leased.operation_id != ids_.operation_id || leased.idempotency_key != ids_.idempotency_key ||
        leased.expected_revision != std::optional<std::uint64_t>(revision_) ||
        leased.affected_identities != std::vector<std::string>{item_id_})
      return broken_stored_data("lease does not name the dehydration");

    auto checkpoint = record(leased.attempt_number);
    if (!checkpoint) return Fail(checkpoint.error());
    auto written = conn_.execute(insert_checkpoint_sql, remote_apply_checkpoint_key(root_key_, *checkpoint));
    if (!written) return Fail(store_db_failure(StoreOperation::write, written.error()));
    auto prepared_lease = prepare_remote_apply_lease(store_, root_key_, *checkpoint, probe_);
    if (!prepared_lease) return Fail(prepared_lease.error());
    return DehydrationClaim{Answer::leased, std::move(*prepared_lease)};
  }

  StateStore& store_;
  sql::Connection& conn_;
  const RootKey& root_key_;
  std::string_view root_;
  const PlaceholderIdentity& identity_;
  RemoteApplyLeaseProbe probe_;
  std::int64_t now_;
  std::string item_id_;
  std::uint64_t revision_ = 0;
  ContentPresence presence_ = ContentPresence::online_only;
  DehydrationIds ids_;
};

}  // namespace

std::expected<DehydrationClaim, StoreError> record_dehydration_checkpoint(
    StateStore& store, const RootKey& root_key, std::span<const std::uint8_t> placeholder_identity,
    RemoteApplyLeaseProbe lease_probe, std::int64_t now_unix_ms) {
  if (now_unix_ms < 0) return refuse_input("dehydration: negative time");
  auto identity = parse_placeholder_identity_blob(placeholder_identity);
  if (!identity) return refuse_input(std::string("dehydration: placeholder identity: ") + std::string(word(identity.error())));
  // The generation is stored as a signed integer.
  if (!sql::fits_integer(identity->identity_generation)) return refuse_input("dehydration: generation out of range");
  return in_transaction(store, sql::TransactionBehavior::deferred, [&] {
    return Dehydration(store, root_key, *identity, lease_probe, now_unix_ms).run();
  });
}

}  // namespace velmora::core
