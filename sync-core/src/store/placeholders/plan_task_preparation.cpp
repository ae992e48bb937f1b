#include "store/placeholders/plan_task_preparation.h"

#include <optional>
#include <string>
#include <utility>

#include "model/operation/definition.h"
#include "model/operation/payload.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/forms/planned_placeholder_task.h"

namespace velmora::core {
namespace {

constexpr std::string_view live_scope_sql =
    "SELECT scope_id FROM sync_tree_items WHERE root_key=?1 AND item_id=?2 AND revision=?3 AND tombstone=0";

// The task as stored: a create_placeholder operation expecting the revision.
constexpr std::string_view resumed_link_sql =
    "SELECT platform.registration_tag, link.link_token, link.identity_generation"
    " FROM platform_item_links AS link"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    "  AND state.scope_id=link.scope_id"
    " JOIN sync_root_platforms AS platform ON platform.root_key=link.root_key AND platform.platform='windows'"
    " JOIN operation_tasks AS task ON task.root_key=link.root_key AND task.operation_id=?4"
    "  AND task.intent='create_placeholder' AND task.expected_revision=?5"
    " WHERE link.root_key=?1 AND link.item_id=?2 AND link.scope_id=?3 AND link.link_state='planned'"
    " AND state.applied_revision=?5 AND state.remote_lifecycle='active' AND state.placeholder_presence='missing'"
    " AND state.local_mutation_state='clean'";

constexpr std::string_view already_present_sql =
    "SELECT EXISTS(SELECT 1 FROM platform_item_links AS link"
    " JOIN item_runtime_states AS state ON state.root_key=link.root_key AND state.item_id=link.item_id"
    "  AND state.scope_id=link.scope_id"
    " JOIN sync_root_platforms AS platform ON platform.root_key=link.root_key AND platform.platform='windows'"
    " JOIN operation_tasks AS task ON task.root_key=link.root_key AND task.operation_id=?4"
    "  AND task.intent='create_placeholder' AND task.expected_revision=?5"
    " WHERE link.root_key=?1 AND link.item_id=?2 AND link.scope_id=?3 AND link.link_state='present'"
    " AND link.platform_local_identity IS NOT NULL AND link.last_validated_usn IS NOT NULL"
    " AND state.applied_revision=?5 AND state.platform_identity_generation=link.identity_generation"
    " AND state.remote_lifecycle='active' AND state.placeholder_presence='present'"
    " AND state.content_presence='online_only' AND state.local_mutation_state='clean'"
    " AND length(platform.registration_tag)=16"
    " AND (SELECT attempt.state FROM operation_attempts AS attempt WHERE attempt.root_key=task.root_key"
    "  AND attempt.operation_id=task.operation_id ORDER BY attempt.attempt_number DESC LIMIT 1)='succeeded')";

using Prepared = std::expected<PlaceholderTaskPreparation, StoreError>;

struct Target {
  std::string item_id;
  std::int64_t revision = 0;
  std::string scope_id;
};

std::expected<PlaceholderResumedLink, StoreError> resumed_link(StateStore& store, const RootKey& root_key,
                                                               const Target& target, const std::string& operation_id) {
  if (!is_bounded_identifier(operation_id)) return refuse_input("operation id blank or too long");
  struct Row {
    sql::Bytes tag;
    sql::Bytes token;
    std::int64_t generation = 0;
  };
  auto row = sql::optional_row(store.connection().query_single_row(
      resumed_link_sql, {root_key.view(), target.item_id, target.scope_id, operation_id, target.revision},
      [](const sql::Row& r) {
        Row out;
        return sql::RowColumns(r)(out.tag)(out.token)(out.generation).finish(std::move(out));
      }));
  if (!row) return std::unexpected(store_row_failure(StoreOperation::load, row.error(), "planned link"));
  if (!*row) return refuse_input("no planned link for the resident bind");
  auto token = LinkToken::from_bytes((*row)->token);
  if ((*row)->tag.size() != 16 || !token || (*row)->generation < 1)
    return broken_stored_data("planned link: registration tag, token or generation");
  PlaceholderResumedLink link{operation_id, {}, *token, (*row)->generation};
  for (std::size_t i = 0; i < link.registration_tag.size(); ++i) link.registration_tag[i] = (*row)->tag[i];
  return link;
}

}  // namespace

Prepared prepare_placeholder_plan_task(StateStore& store, const RootKey& root_key, const PlanTaskRecord& task,
                                       std::string_view plan_id, std::uint64_t plan_generation) {
  if (task.intent != PlanTaskIntent::create_placeholder || task.affected.size() != 1 || !task.payload.create_placeholder())
    return refuse_input("not a create_placeholder task of one item");
  if (!task.expected_revision || !sql::fits_integer(*task.expected_revision))
    return refuse_input("create_placeholder task without a revision in range");
  Target target{task.affected[0], static_cast<std::int64_t>(*task.expected_revision), {}};

  auto scope = sql::optional_row(store.connection().query_single_row(
      live_scope_sql, {root_key.view(), target.item_id, target.revision},
      [](const sql::Row& row) { return row.text(0); }));
  if (!scope) return std::unexpected(store_row_failure(StoreOperation::load, scope.error(), "tree item"));
  if (!*scope) return refuse_input("item not live at the task's revision");
  target.scope_id = std::move(**scope);

  const PlaceholderMaterializationMode mode = task.payload.create_placeholder()->materialization_mode;
  auto definition = operation_definition_from_plan_item(task, plan_generation);
  if (!definition) return refuse_input("create_placeholder task does not form an operation");

  if (std::holds_alternative<PlaceholderMaterializationPayload>(definition->payload())) {
    if (mode == PlaceholderMaterializationMode::create_if_missing)
      // STAND-IN: whether the item's binding already covers the task is the remote
      // tree's to answer, and this build cannot: refuse rather than plan a
      // second placeholder for a covered item.
      return std::unexpected(StoreError::unavailable("placeholder binding coverage"));
    if (mode == PlaceholderMaterializationMode::bind_existing_resident) {
      auto link = resumed_link(store, root_key, target, definition->operation_id());
      if (!link) return std::unexpected(std::move(link.error()));
      return PlaceholderTaskPreparation(std::move(*link));
    }
  }

  auto present = store.connection().query_i64(
      already_present_sql,
      {root_key.view(), target.item_id, target.scope_id, definition->operation_id(), target.revision});
  if (!present) return std::unexpected(store_db_failure(StoreOperation::load, present.error()));
  if (*present != 0) return PlaceholderTaskPreparation(PlaceholderAlreadyPresent{});

  if (!is_bounded_identifier(target.scope_id) || !is_bounded_identifier(target.item_id))
    return refuse_input("scope or item id blank or too long");
  PlannedPlaceholderTask planning{std::string(plan_id), std::move(*definition), target.scope_id, target.item_id,
                                  target.revision};
  auto plan = plan_placeholder_materialization(store, root_key, std::move(planning), store.random());
  if (!plan) return std::unexpected(std::move(plan.error()));
  return PlaceholderTaskPreparation(std::move(*plan));
}

}  // namespace velmora::core
