#include "store/operation_store/operation_task_match.h"

#include <optional>
#include <utility>

#include "model/json/codec.h"
#include "model/operation/vocabulary.h"
#include "model/remote_apply/remote_apply_tasks.h"
#include "store/db/row_columns.h"

namespace velmora::core {
namespace {

constexpr auto stored_task_text = "SELECT " + stored_task_facts_columns +
                                  " FROM operation_tasks AS task"
                                  " WHERE task.root_key=?1 AND task.operation_id=?2 AND task.expected_revision=?3";
constexpr std::string_view stored_task_sql = stored_task_text;

}  // namespace

sql::Result<StoredTaskFacts> read_stored_task_facts(const sql::Row& row) {
  StoredTaskFacts r;
  sql::RowColumns columns(row);
  columns(r.plan_id)(r.generation)(r.source_event_ids)(r.affected_identities)(r.idempotency_key)
      .known_word(r.intent, operation_intent_from_word);
  columns(r.payload);
  return columns.finish(std::move(r));
}

std::string bootstrap_absence_key(std::string_view plan_id, std::int64_t generation, std::string_view item_id,
                                  std::int64_t revision) {
  std::string key(bootstrap_absence_task_prefix);
  key += plan_id;
  key += ':';
  key += std::to_string(generation);
  key += ':';
  key += item_id;
  key += ':';
  key += std::to_string(revision);
  return key;
}

bool is_same_link_removal_payload(const OperationPayload& payload) noexcept {
  const auto* metadata = std::get_if<MetadataPayload>(&payload);
  if (metadata == nullptr) return false;
  const RemoteApplyTask* task = metadata->task.remote_apply();
  return task != nullptr && task->effect == RemoteApplyTaskEffect::remove_same_link &&
         !task->depends_on_operation_id.has_value();
}

std::expected<bool, StoreError> is_bootstrap_absence_removal(const StoredTaskFacts& task, std::string_view item_id,
                                                             const OperationId& operation_id,
                                                             std::int64_t expected_revision) {
  const std::string key = bootstrap_absence_key(task.plan_id, task.generation, item_id, expected_revision);

  // Every document is decoded before any comparison: a column that does not
  // read is broken data whatever the other columns say.
  auto sources = json::read<std::vector<std::string>>(task.source_event_ids);
  if (!sources) return std::unexpected(StoreError::invalid_stored_data("source_event_ids: " + sources.error().describe()));
  auto affected = json::read<std::vector<std::string>>(task.affected_identities);
  if (!affected)
    return std::unexpected(StoreError::invalid_stored_data("affected_identities: " + affected.error().describe()));
  auto envelope = json::read<PayloadEnvelope>(task.payload);
  if (!envelope) return std::unexpected(StoreError::invalid_stored_data("payload: " + envelope.error().describe()));

  return task.plan_id == "generation:" + std::to_string(task.generation) &&  //
         *sources == std::vector<std::string>{key} &&                         //
         *affected == std::vector<std::string>{std::string(item_id)} &&       //
         operation_id.view() == key + ":tombstone" &&                         //
         task.idempotency_key == operation_id.view() &&                       //
         task.intent == OperationIntent::apply_remote_tombstone &&            //
         is_same_link_removal_payload(envelope->payload);
}

std::expected<bool, StoreError> find_matching_operation_task(StateStore& store, const RootKey& root_key,
                                                             std::string_view item_id, const OperationId& operation_id,
                                                             std::int64_t expected_revision) {
  if (expected_revision < 0)
    return std::unexpected(StoreError::invalid_input("invalid revision " + std::to_string(expected_revision)));

  auto rows = store.connection().query_rows(stored_task_sql, {root_key.view(), operation_id.view(), expected_revision},
                                            read_stored_task_facts, sql::Caching::uncached);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  if (rows->empty()) return false;
  return is_bootstrap_absence_removal(rows->front(), item_id, operation_id, expected_revision);
}

}  // namespace velmora::core
