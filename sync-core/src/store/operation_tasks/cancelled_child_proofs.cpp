#include "store/operation_tasks/cancelled_child_proofs.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/echo_placement_text.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "model/operation/payload_checks.h"
#include "store/db/row_columns.h"
#include "store/db/statement_outcome.h"
#include "store/local_objects/parent_folder_delete.h"
#include "store/observations/terminal_facts_digest.h"
#include "store/operation_tasks/record_rows_second.h"
#include "store/reservations/folder_delete_plan_waiting.h"
#include "store/roots/terminal_create_echo_parent.h"
#include "store/operation_tasks/dispatch_lookups.h"
#include "store/reservations/cancelled_child_delete.h"

namespace velmora::core {

namespace {

// Settled pages (attempt 0 born succeeded, never run) listing the object.
constexpr std::string_view listing_pages_sql =
    "SELECT cancellation.operation_id,cancellation.payload FROM operation_tasks AS cancellation"
    " JOIN operation_attempts AS attempt ON attempt.root_key=cancellation.root_key"
    " AND attempt.operation_id=cancellation.operation_id"
    " WHERE cancellation.root_key=?1 AND cancellation.intent='reconcile_local_observation'"
    " AND json_type(cancellation.payload,'$.payload.DirectoryDeleteCancellationV1')='object'"
    " AND attempt.attempt_number=0 AND attempt.state='succeeded' AND attempt.lease_generation IS NULL"
    " AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms=0 AND attempt.retry_count=0"
    " AND attempt.checkpoint_revision=0"
    " AND EXISTS(SELECT 1 FROM json_each(cancellation.payload,'$.payload.DirectoryDeleteCancellationV1.children')"
    " AS child WHERE json_extract(child.value,'$.local_object_id')=json(?2))"
    " ORDER BY cancellation.operation_id LIMIT 2";

StoreError incompatible() { return StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema); }

DigestPart text_part(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct ListingPage {
  std::string operation_id;
  std::string payload;
};

// The child that names the object at this sequence with this digest and a
// terminal create bound to where the object was.
const DirectoryDeleteCancelledChildV1* matching_child(const EncodedCancellation& page,
                                                      const LocalObjectId& local_object_id,
                                                      std::int64_t deletion_sequence,
                                                      std::span<const std::uint8_t> facts_digest,
                                                      const EchoPlacementTexts& placement) {
  for (const DirectoryDeleteCancelledChildV1& child : page.children) {
    if (child.local_object_id != local_object_id || child.sequence != static_cast<std::uint64_t>(deletion_sequence))
      continue;
    if (!child.terminal_deletion_facts_digest ||
        !std::ranges::equal(*child.terminal_deletion_facts_digest, facts_digest) || !child.terminal_create)
      continue;
    const DirectoryDeleteTerminalCreateV1& create = *child.terminal_create;
    const Digest32 binding = local_mutation_plan_reservation_digest(
        {text_part(create.created_scope_id), text_part(create.created_parent_item_id),
         text_part(placement.collision_key), text_part(placement.component), text_part(create.created_item_id)});
    if (binding == create.reservation_binding_digest) return &child;
  }
  return nullptr;
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The object was deleted as the plan says, clean but for the create's echo
// it still awaited, and nothing links it since; its facts still seal what
// they say.
bool facts_await_create_echo(const TerminalDeletionFactsRow& f, const EncodedPayload& plan,
                             std::string_view stable_item_id) {
  if (f.deletion_sequence <= 0 || static_cast<std::uint64_t>(f.deletion_sequence) != plan.terminal_sequence ||
      (f.preterminal_clean != 0 && f.preterminal_clean != 1)) {
    return false;
  }
  if (f.preterminal_lifecycle != "present" || f.preterminal_dirty_state != "awaiting_remote_echo") return false;
  if (f.preterminal_identity_generation <= 0 || f.preterminal_identity_generation != f.platform_identity_generation ||
      static_cast<std::uint64_t>(f.preterminal_identity_generation) != plan.identity_generation) {
    return false;
  }
  if (f.lifecycle != "missing" || f.dirty_state != "delete_pending") return false;
  if (f.preterminal_linked_item_id != stable_item_id || !f.preterminal_linked_scope_id ||
      f.preterminal_linked_scope_id->empty() || f.preterminal_linked_scope_id->size() > 1024) {
    return false;
  }
  if (f.current_placement != f.preterminal_placement || f.linked_item_id || f.linked_scope_id ||
      f.preterminal_facts_digest.size() != 32) {
    return false;
  }
  std::optional<std::span<const std::uint8_t>> reservation;
  if (f.preterminal_reservation_digest) reservation = std::span<const std::uint8_t>(*f.preterminal_reservation_digest);
  const Digest32 sealed = terminal_deletion_facts_digest(
      {f.deletion_sequence, f.preterminal_clean, f.preterminal_lifecycle, f.preterminal_dirty_state,
       f.preterminal_identity_generation, opt_view(f.preterminal_linked_item_id),
       opt_view(f.preterminal_linked_scope_id), f.preterminal_base_revision, f.preterminal_base_content_version,
       opt_view(f.preterminal_base_fingerprint), f.preterminal_placement, reservation});
  return std::ranges::equal(sealed, f.preterminal_facts_digest);
}

}  // namespace

std::expected<std::optional<TerminalCreateProof>, StoreError> build_cancelled_child_terminal_create(
    sql::Connection& conn, const RootKey& root_key, std::string_view folder_delete_operation_id,
    const PlatformKey& folder_platform_key, const EncodedPayload& child_plan, std::int64_t authority_generation) {
  const auto* lane = std::get_if<LinkedLane>(&child_plan.lane);
  if (child_plan.draft_intent != LocalMutationKind::deletion || lane == nullptr || lane->stable_item_id.empty() ||
      lane->stable_item_id.size() > 1024 || authority_generation < 1 || !child_plan.source_authority_generation ||
      *child_plan.source_authority_generation != static_cast<std::uint64_t>(authority_generation)) {
    return std::nullopt;
  }
  auto row = sql::optional_row(load_terminal_deletion_facts_row(conn, root_key, child_plan.local_object_id));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row || !facts_await_create_echo(**row, child_plan, lane->stable_item_id)) return std::nullopt;
  const TerminalDeletionFactsRow& facts = **row;
  const auto texts = read_echo_placement_texts(facts.preterminal_placement);
  if (!texts || texts->parent_platform_key != hex_lower(folder_platform_key.view())) return std::nullopt;
  const std::string& scope_id = *facts.preterminal_linked_scope_id;
  auto parent = terminal_create_echo_parent(
      conn, root_key,
      {child_plan.local_object_id, lane->stable_item_id, texts->collision_key, texts->component, authority_generation,
       facts.preterminal_placement, scope_id});
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent || (*parent)->empty() || (*parent)->size() > 1024) return std::nullopt;
  auto waiting = folder_delete_plan_waiting(conn, root_key, folder_delete_operation_id, **parent, authority_generation);
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  if (!*waiting) return std::nullopt;
  auto planned = parent_folder_delete_planned(conn, root_key, **parent, facts.preterminal_placement, authority_generation);
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!*planned) return std::nullopt;
  DirectoryDeleteTerminalCreateV1 create{lane->stable_item_id, scope_id, **parent, {}};
  create.reservation_binding_digest = local_mutation_plan_reservation_digest(
      {text_part(scope_id), text_part(**parent), text_part(texts->collision_key), text_part(texts->component),
       text_part(lane->stable_item_id)});
  if (!validate_terminal_create(create)) return std::unexpected(StoreError::invalid_input("terminal create refused"));
  TerminalCreateProof proof;
  proof.placement = facts.preterminal_placement;
  std::ranges::copy(facts.preterminal_facts_digest, proof.terminal_deletion_facts_digest.begin());
  proof.terminal_create = std::move(create);
  return proof;
}

std::expected<bool, StoreError> cancelled_directory_delete_covers_object(
    sql::Connection& conn, const RootKey& root_key, const LocalObjectId& local_object_id,
    std::int64_t deletion_sequence, std::span<const std::uint8_t> facts_digest, std::string_view placement) {
  if (facts_digest.size() != 32 || deletion_sequence <= 0) return false;
  const auto texts = read_echo_placement_texts(placement);
  if (!texts) return false;
  const std::string object_json = encode_byte_array_json(local_object_id.bytes());
  auto pages = conn.query_rows(
      listing_pages_sql, {root_key.view(), std::string_view(object_json)},
      [](const sql::Row& row) -> sql::Result<ListingPage> {
        auto id = row.text(0);
        if (!id) return std::unexpected(std::move(id.error()));
        auto payload = row.text(1);
        if (!payload) return std::unexpected(std::move(payload.error()));
        return ListingPage{std::move(*id), std::move(*payload)};
      },
      sql::Caching::uncached);
  if (!pages) return std::unexpected(store_db_failure(StoreOperation::migration, pages.error()));
  if (pages->size() != 1) return false;
  const ListingPage& listing = pages->front();
  auto envelope = json::read<StoredOperationPayloadEnvelope>(listing.payload);
  if (!envelope) return std::unexpected(incompatible());
  const auto* page = std::get_if<EncodedCancellation>(&envelope->payload);
  if (page == nullptr) return false;
  const DirectoryDeleteCancelledChildV1* child =
      matching_child(*page, local_object_id, deletion_sequence, facts_digest, *texts);
  if (child == nullptr) return false;
  if (page->authority_generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(incompatible());
  const DirectoryDeleteTerminalCreateV1& create = *child->terminal_create;
  return cancelled_child_delete_proven(
      conn, root_key,
      {child->source_operation_id, deletion_sequence, static_cast<std::int64_t>(page->authority_generation),
       create.created_item_id, object_json, local_object_id, create.created_parent_item_id, placement,
       listing.operation_id});
}

std::expected<bool, StoreCheckFailure> folder_has_unechoed_descendant_move(StateStore& store,
                                                                           const RootKey& root_key,
                                                                           std::string_view folder_item_id) {
  constexpr std::int64_t depth_bound = 128;
  auto pending = descendant_move_echo_pending(store, root_key, folder_item_id, depth_bound);
  if (!pending) return std::unexpected(StoreCheckFailure::store_failure);
  return *pending;
}

}  // namespace velmora::core
