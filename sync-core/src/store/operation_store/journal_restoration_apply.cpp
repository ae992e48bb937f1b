#include "store/operation_store/journal_restoration_apply.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "model/item_state/placement.h"
#include "model/json/codec.h"
#include "store/local_conflict_store/link_identity_pair.h"
#include "store/local_conflict_store/rooted_path_text.h"
#include "model/operation/echo_placement_text.h"
#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_restoration_context.h"
#include "store/operation_store/journal_transaction.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/reservations/restore_staging_name.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 object, ?3 item, ?4 scope, ?5 identity generation, ?6
// revision, ?7 parent item, ?8 authority generation.
constexpr auto apply_target_text =
    "SELECT o.platform_key, " + restored_item_columns +
    " FROM local_objects AS o "
    "JOIN sync_tree_items AS t ON t.root_key=o.root_key AND t.item_id=o.linked_item_id "
    "JOIN sync_scopes AS s ON s.root_key=t.root_key AND s.scope_id=t.scope_id "
    "JOIN root_authority_generations AS g ON g.root_key=o.root_key AND g.authority_generation=?8 "
    "LEFT JOIN platform_item_links AS pl ON pl.root_key=t.root_key AND pl.item_id=t.parent_item_id "
    "WHERE o.root_key=?1 AND o.local_object_id=?2 AND o.lifecycle='present' AND o.dirty_state='dirty' "
    "AND o.linked_item_id=?3 AND o.linked_scope_id=?4 AND o.platform_identity_generation=?5 "
    "AND t.tombstone=0 AND t.revision=?6 AND t.parent_item_id=?7";
constexpr std::string_view apply_target_sql = apply_target_text;

struct TargetRow {
  sql::Bytes platform_key;
  RestoredItemRow item;
};

sql::Result<TargetRow> read_target_row(const sql::Row& r) {
  TargetRow t;
  sql::RowColumns columns(r);
  columns(t.platform_key);
  read_restored_item(columns, t.item);
  return columns.finish(std::move(t));
}

// The first of the two-step recipe's renames goes to the staging name;
// every other step to the name before the change. None when there is
// nothing to apply.
std::optional<std::pair<RestorationApplyStep, std::string>> step_of(const NamespaceRestorationV1& r,
                                                                   const StoredNamespaceRestorationContext& c) {
  using Stage = RemoteApplyCheckpointPhase;
  if (r.restoration_kind == NamespaceRestorationKind::restore_existing_exact_link || !c.case_only_recipe) {
    return std::nullopt;
  }
  if (const auto* direct = std::get_if<DirectCaseOnlyRename>(&*c.case_only_recipe)) {
    if (direct->stage != Stage::before_first_effect) return std::nullopt;
    return std::pair{RestorationApplyStep::final_effect, std::string()};
  }
  const auto& temporary = std::get<TemporaryCaseOnlyRename>(*c.case_only_recipe);
  if (!restore_name_matches(r.restoration_kind, c.case_only_recipe, c.source_facts_digest)) return std::nullopt;
  if (temporary.stage == Stage::before_first_effect) {
    return std::pair{RestorationApplyStep::temporary, temporary.temporary_component};
  }
  if (temporary.stage == Stage::after_temporary_effect) {
    return std::pair{RestorationApplyStep::final_effect, std::string()};
  }
  return std::nullopt;
}

std::expected<std::string, StoreError> canonical_component(const NamespaceRestorationV1& r) {
  auto texts = read_echo_placement_texts(r.canonical_before_placement);
  if (!texts) return journal_refusal(journal_invalid_stored_data, "the placement before the change is malformed");
  const std::string& name = texts->component;
  const auto units = utf16_length(name);
  if (!units || *units > 255 || name.empty() || name.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) {
    return journal_refusal(journal_invalid_stored_data, "the name before the change cannot be a component");
  }
  return name;
}

std::expected<TargetRow, StoreError> read_target(StateStore& store, const RootKey& root,
                                                 const NamespaceRestorationV1& r) {
  auto row = sql::optional_row(store.connection().query_single_row(
      apply_target_sql,
      {root.view(), sql::blob(r.local_object_id.view()), r.stable_item_id, r.scope_id, r.identity_generation,
       r.expected_revision, r.parent_item_id, r.root_authority_generation},
      read_target_row));
  if (!row) return journal_failure(stage_read, row.error());
  if (!*row) return journal_refusal(journal_stale_lease, "the restored object or its item moved on");
  return std::move(**row);
}

std::expected<RestorationApplyTarget, StoreError> assemble_target(StateStore& store, const RootKey& root,
                                                                  const NamespaceRestorationV1& r,
                                                                  const TargetRow& t) {
  auto key = PlatformKey::from_bytes(t.platform_key);
  if (!key) return journal_refusal(journal_invalid_stored_data, "the restored object's platform key");
  auto item = check_restored_item(t.item);
  if (!item) return std::unexpected(std::move(item.error()));
  RestorationApplyTarget target;
  target.source_object = *key;
  target.kind = item->kind;
  target.size = item->size;
  target.root_tag = item->root_tag;
  target.file_identity = write_placeholder_identity_blob({target.root_tag, r.link_token, r.identity_generation});
  target.parent = std::move(item->parent);
  // Read so that a vanished object row fails here rather than on the platform.
  auto placement = read_local_object_placement(store, root, r.local_object_id);
  if (!placement) return std::unexpected(std::move(placement.error()));
  if (!*placement) return journal_refusal(journal_stale_lease, "the restored object is gone");
  target.modified_unix_ms = item->modified_unix_ms;
  return target;
}

using Resumed = std::expected<std::optional<ResumedNamespaceRestoration>, StoreError>;

// ?1 root, ?2 one operation id or NULL for any.
constexpr std::string_view resumable_sql =
    "SELECT task.operation_id, task.payload, checkpoint.attempt_number, attempt.lease_generation, "
    "checkpoint.prepared_context_json FROM operation_tasks AS task "
    "JOIN remote_apply_checkpoints AS checkpoint ON checkpoint.root_key=task.root_key "
    "AND checkpoint.operation_id=task.operation_id "
    "JOIN operation_attempts AS attempt ON attempt.root_key=checkpoint.root_key "
    "AND attempt.operation_id=checkpoint.operation_id AND attempt.attempt_number=checkpoint.attempt_number "
    "WHERE task.root_key=?1 AND (?2 IS NULL OR task.operation_id=?2) AND task.intent='reconcile_local_observation' "
    "AND CASE WHEN json_valid(task.payload) THEN json_type(task.payload,'$.payload.NamespaceRestorationV1')='object' "
    "ELSE 0 END "
    "AND checkpoint.effect='relocate_same_link' AND checkpoint.expected_prior_presence='online_only' "
    "AND checkpoint.phase='running_lease' AND checkpoint.terminal_disposition IS NULL "
    "AND attempt.state IN ('running','blocked') ORDER BY task.operation_id LIMIT 1";

constexpr std::string_view unblock_sql =
    "UPDATE operation_attempts SET state='running', failure_category=NULL WHERE root_key=?1 AND operation_id=?2 "
    "AND attempt_number=?3 AND lease_generation=?4 AND state='blocked' "
    "AND failure_category='namespace_restoration_required'";

struct ResumableRow {
  std::string operation_id;
  std::string payload;
  std::int64_t attempt_number = 0;
  std::optional<std::int64_t> lease_generation;
  std::optional<std::string> context;
};

sql::Result<ResumableRow> read_resumable(const sql::Row& r) {
  ResumableRow row;
  sql::RowColumns columns(r);
  columns(row.operation_id)(row.payload)(row.attempt_number)(row.lease_generation)(row.context);
  return columns.finish(std::move(row));
}

struct Decoded {
  NamespaceRestorationV1 restoration;
  StoredNamespaceRestorationContext context;
};

std::expected<Decoded, StoreError> decode_resumable(const ResumableRow& row) {
  auto document = json::read<StoredOperationPayloadDocument>(row.payload);
  const auto* restoration = document ? std::get_if<NamespaceRestorationV1>(&document->payload) : nullptr;
  if (restoration == nullptr) return journal_refusal(journal_invalid_transition, "not a namespace restoration");
  if (!row.context) return journal_refusal(journal_invalid_stored_data, "no prepared context");
  auto context = json::read<StoredNamespaceRestorationContext>(*row.context);
  if (!context) return journal_refusal(journal_invalid_stored_data, context.error().describe());
  return Decoded{*restoration, std::move(*context)};
}

bool recipe_at(const StoredNamespaceRestorationContext& c, RemoteApplyCheckpointPhase stage) {
  if (!c.case_only_recipe) return false;
  if (const auto* direct = std::get_if<DirectCaseOnlyRename>(&*c.case_only_recipe)) return direct->stage == stage;
  return std::get<TemporaryCaseOnlyRename>(*c.case_only_recipe).stage == stage;
}

void set_stage(StoredNamespaceRestorationContext& c, RemoteApplyCheckpointPhase stage) {
  if (auto* direct = std::get_if<DirectCaseOnlyRename>(&*c.case_only_recipe)) {
    direct->stage = stage;
  } else {
    std::get<TemporaryCaseOnlyRename>(*c.case_only_recipe).stage = stage;
  }
}

// The blocked attempt runs again under its lease; a running one stays.
std::expected<void, StoreError> run_again_under_lease(StateStore& store, const RootKey& root, const OperationId& op,
                                                      std::uint64_t attempt, std::uint64_t lease) {
  auto changed = store.connection().execute(unblock_sql, {root.view(), op.view(), attempt, lease});
  if (!changed) return journal_failure(stage_write_attempt, changed.error());
  if (*changed > 1) return journal_refusal(journal_stale_lease, "more than one attempt under the lease");
  auto clean = count_clean_running_attempts_with_lease(store, root, op, attempt, lease);
  if (!clean) return std::unexpected(std::move(clean.error()));
  if (*clean != 1) return journal_refusal(journal_stale_lease, "the attempt no longer runs under the lease");
  return {};
}

Resumed resume_in_transaction(StateStore& store, const RootKey& root, const RestorationCallerGenerations& held,
                              const std::optional<OperationId>& only) {
  std::optional<std::string_view> only_id;
  if (only) only_id = only->view();
  auto row = sql::optional_row(
      store.connection().query_single_row(resumable_sql, {root.view(), only_id}, read_resumable));
  if (!row) return journal_failure(stage_read, row.error());
  if (!*row) return std::nullopt;
  auto decoded = decode_resumable(**row);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto& [restoration, context] = *decoded;
  if (!restoration_context_binds(context, restoration, held)) {
    return journal_refusal(journal_stale_lease, "the prepared context belongs to other generations or facts");
  }
  auto holds = restoration_facts_still_hold(store, root, restoration);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (!*holds) return journal_refusal(journal_stale_lease, "the restoration's facts changed");
  auto op = OperationId::from((*row)->operation_id);
  if (!op) return journal_refusal(journal_invalid_stored_data, "restoration operation id");
  if ((*row)->attempt_number < 0 || !(*row)->lease_generation || *(*row)->lease_generation < 0) {
    return journal_refusal(journal_invalid_stored_data, "attempt number or lease");
  }
  const auto attempt = static_cast<std::uint64_t>((*row)->attempt_number);
  const auto lease = static_cast<std::uint64_t>(*(*row)->lease_generation);
  auto running = run_again_under_lease(store, root, *op, attempt, lease);
  if (!running) return std::unexpected(std::move(running.error()));
  auto target = prepare_restoration_apply_target(store, root, *op, restoration, context, attempt, lease, held);
  if (!target) return std::unexpected(std::move(target.error()));
  const bool final_effect_behind =
      recipe_at(context, RemoteApplyCheckpointPhase::after_final_effect) &&
      (target->step == RestorationApplyStep::nothing ||
       restoration.restoration_kind == NamespaceRestorationKind::restore_existing_exact_link);
  if (final_effect_behind) {
    set_stage(context, RemoteApplyCheckpointPhase::receipt_pending);
    auto encoded = encode_namespace_restoration_context(context);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    auto replaced = replace_restoration_context(store, root, *op, attempt, *(*row)->context, *encoded);
    if (!replaced) return std::unexpected(std::move(replaced.error()));
  }
  ResumedNamespaceRestoration out;
  out.prepared = namespace_restoration_platform_proof((*row)->operation_id, attempt, lease, held,
                                                      restoration.canonical_facts_digest, context,
                                                      std::move(*target), final_effect_behind);
  out.restoration = std::move(restoration);
  return out;
}

}  // namespace

void read_restored_item(sql::RowColumns& columns, RestoredItemRow& row) {
  columns(row.kind)(row.size)(row.modified_unix_ms)(row.root_tag)(row.parent_is_scope_root)(row.scope_path);
  columns(row.parent_identity)(row.parent_link_state)(row.parent_link_token)(row.parent_link_generation);
}

std::expected<RestoredItem, StoreError> check_restored_item(const RestoredItemRow& row) {
  RestoredItem item;
  if (row.kind == "file" && row.size && *row.size >= 0) {
    item.size = static_cast<std::uint64_t>(*row.size);
  } else if (row.kind == "folder") {
    item.kind = ItemKind::folder;
  } else {
    return journal_refusal(journal_invalid_stored_data, "the restored item's kind or size");
  }
  if (row.root_tag.size() != item.root_tag.size() || row.modified_unix_ms < 0) {
    return journal_refusal(journal_invalid_stored_data, "the restored item's root tag or time");
  }
  std::copy(row.root_tag.begin(), row.root_tag.end(), item.root_tag.begin());
  item.modified_unix_ms = row.modified_unix_ms;
  if (row.parent_is_scope_root) {
    if (!parse_rooted_path_text(row.scope_path)) return journal_refusal(journal_invalid_stored_data, "scope path");
    item.parent = ScopeRootRelativeParent{row.scope_path};
    return item;
  }
  if (row.parent_link_state != std::optional<std::string>("present")) {
    return journal_refusal(journal_stale_lease, "the parent has no present link");
  }
  auto token = row.parent_link_token ? LinkToken::from_bytes(*row.parent_link_token) : std::nullopt;
  if (!token || !row.parent_link_generation || *row.parent_link_generation < 1 || !row.parent_identity) {
    return journal_refusal(journal_invalid_stored_data, "the parent's link");
  }
  const auto blob =
      write_placeholder_identity_blob({item.root_tag, *token, static_cast<std::uint64_t>(*row.parent_link_generation)});
  auto pair = decode_link_identity_pair(*row.parent_identity, blob);
  if (!pair) return journal_refusal(journal_invalid_stored_data, "the parent's link identity");
  item.parent = PlatformIdentityParent{pair->key, pair->identity};
  return item;
}

std::expected<RestorationApplyTarget, StoreError> prepare_restoration_apply_target(
    StateStore& store, const RootKey& root_key, const OperationId&, const NamespaceRestorationV1& restoration,
    const StoredNamespaceRestorationContext& context, std::uint64_t, std::uint64_t,
    const RestorationCallerGenerations& generations) {
  auto step = step_of(restoration, context);
  if (!step) return RestorationApplyTarget{};
  auto protected_component = canonical_component(restoration);
  if (!protected_component) return std::unexpected(std::move(protected_component.error()));
  if (!sql::fits_integer(restoration.root_authority_generation) ||
      !sql::fits_integer(restoration.identity_generation) || !sql::fits_integer(restoration.expected_revision)) {
    return journal_refusal(journal_invalid_operation, "restoration number out of range");
  }
  auto row = read_target(store, root_key, restoration);
  if (!row) return std::unexpected(std::move(row.error()));
  auto target = assemble_target(store, root_key, restoration, *row);
  if (!target) return std::unexpected(std::move(target.error()));
  target->step = step->first;
  target->component = step->first == RestorationApplyStep::temporary ? step->second : *protected_component;
  target->protected_component = std::move(*protected_component);
  target->generations = generations;
  return target;
}

std::expected<std::optional<ResumedNamespaceRestoration>, StoreError> resume_namespace_restoration(
    StateStore& store, const RootKey& root_key, const RestorationCallerGenerations& generations,
    const std::optional<OperationId>& operation_id) {
  return journal_transaction(store, [&] { return resume_in_transaction(store, root_key, generations, operation_id); });
}

}  // namespace velmora::core
