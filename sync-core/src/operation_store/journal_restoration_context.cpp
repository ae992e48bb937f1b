#include "operation_store/journal_restoration_context.h"

#include <span>
#include <string_view>
#include <variant>

#include "operation_store/journal_error.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/reservations/restore_staging_name.h"

namespace velmora::core {
namespace {

constexpr sql::ConstText running_attempts_text =
    "SELECT COUNT(*) FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 AND attempt_number=?3 "
    "AND state='running' AND lease_generation=?4";
constexpr std::string_view running_attempts_sql = running_attempts_text;
constexpr auto clean_running_attempts_text = running_attempts_text + " AND failure_category IS NULL";
constexpr std::string_view clean_running_attempts_sql = clean_running_attempts_text;

constexpr std::string_view object_placement_sql =
    "SELECT current_placement FROM local_objects WHERE root_key=?1 AND local_object_id=?2";

std::expected<std::int64_t, StoreError> count_attempts(StateStore& store, std::string_view statement,
                                                      const RootKey& root, const OperationId& operation,
                                                      std::uint64_t attempt_number, std::uint64_t lease) {
  if (!sql::fits_integer(attempt_number) || !sql::fits_integer(lease)) {
    return journal_refusal(journal_invalid_operation, "attempt number or lease out of range");
  }
  auto count = store.connection().query_i64(statement, {root.view(), operation.view(), attempt_number, lease});
  if (!count) return journal_failure(stage_read, count.error());
  return *count;
}

}  // namespace

bool restore_name_matches(NamespaceRestorationKind kind, const std::optional<StoredCaseOnlyRenameRecipe>& recipe,
                          const Digest32& source_facts_digest) {
  const bool exact_link = kind == NamespaceRestorationKind::restore_existing_exact_link;
  if (!recipe) return exact_link;
  if (exact_link) return false;
  if (const auto* direct = std::get_if<DirectCaseOnlyRename>(&*recipe)) {
    return direct->stage != RemoteApplyCheckpointPhase::after_temporary_effect;
  }
  const auto& temporary = std::get<TemporaryCaseOnlyRename>(*recipe);
  return temporary.temporary_component ==
         restore_staging_name(std::span<const std::uint8_t, 12>(source_facts_digest.data(), 12));
}

std::optional<StoredCaseOnlyRenameRecipe> advance_case_only_recipe(const StoredCaseOnlyRenameRecipe& recipe,
                                                                   bool final_step) {
  using Stage = RemoteApplyCheckpointPhase;
  if (const auto* direct = std::get_if<DirectCaseOnlyRename>(&recipe)) {
    if (direct->stage != Stage::before_first_effect || !final_step) return std::nullopt;
    return StoredCaseOnlyRenameRecipe{DirectCaseOnlyRename{Stage::after_final_effect}};
  }
  TemporaryCaseOnlyRename temporary = std::get<TemporaryCaseOnlyRename>(recipe);
  if (temporary.stage == Stage::before_first_effect && !final_step) {
    temporary.stage = Stage::after_temporary_effect;
  } else if (temporary.stage == Stage::after_temporary_effect && final_step) {
    temporary.stage = Stage::after_final_effect;
  } else {
    return std::nullopt;
  }
  return StoredCaseOnlyRenameRecipe{std::move(temporary)};
}

std::expected<std::int64_t, StoreError> count_running_attempts_with_lease(StateStore& store, const RootKey& root_key,
                                                                         const OperationId& operation_id,
                                                                         std::uint64_t attempt_number,
                                                                         std::uint64_t lease_generation) {
  return count_attempts(store, running_attempts_sql, root_key, operation_id, attempt_number, lease_generation);
}

std::expected<std::int64_t, StoreError> count_clean_running_attempts_with_lease(StateStore& store,
                                                                               const RootKey& root_key,
                                                                               const OperationId& operation_id,
                                                                               std::uint64_t attempt_number,
                                                                               std::uint64_t lease_generation) {
  return count_attempts(store, clean_running_attempts_sql, root_key, operation_id, attempt_number,
                        lease_generation);
}

std::expected<std::optional<std::string>, StoreError> read_local_object_placement(StateStore& store,
                                                                                  const RootKey& root_key,
                                                                                  const LocalObjectId& local_object_id) {
  auto placement = sql::optional_row(store.connection().query_single_row(
      object_placement_sql, {root_key.view(), sql::blob(local_object_id.view())},
      [](const sql::Row& row) { return row.text(0); }));
  if (!placement) return journal_failure(stage_read, placement.error());
  return std::move(*placement);
}

}  // namespace velmora::core
