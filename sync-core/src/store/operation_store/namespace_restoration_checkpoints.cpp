#include "store/operation_store/namespace_restoration_checkpoints.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/change/remote_item_state.h"
#include "store/item_runtime/prepared_context.h"
#include "model/json/codec.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_restoration_context.h"
#include "model/remote_apply/lease_facts.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

// A payload that is not JSON fails the statement, and with it the open.
constexpr std::string_view restoration_checkpoints_sql =
    "SELECT checkpoint.operation_id,checkpoint.idempotency_key,checkpoint.effect,"
    "checkpoint.phase,checkpoint.prepared_context_json,task.payload "
    "FROM remote_apply_checkpoints AS checkpoint JOIN operation_tasks AS task "
    "ON task.root_key=checkpoint.root_key AND task.operation_id=checkpoint.operation_id "
    "WHERE json_type(task.payload,'$.payload.NamespaceRestorationV1')='object'";

// Words that name no effect or phase read as none: such a row is not sound.
struct RestorationCheckpointRow {
  std::string operation_id;
  std::string idempotency_key;
  std::optional<RemoteApplyEffect> effect;
  std::optional<RemoteApplyPhase> phase;
  std::optional<std::string> prepared_context;
  std::string payload;
};

sql::Result<RestorationCheckpointRow> read_row(const sql::Row& r) {
  RestorationCheckpointRow row;
  sql::RowColumns columns(r);
  columns(row.operation_id)(row.idempotency_key)
      .known_word(row.effect, remote_apply_effect_from_word)
      .known_word(row.phase, remote_apply_phase_from_word);
  columns(row.prepared_context)(row.payload);
  return columns.finish(std::move(row));
}

bool context_is_sound(const NamespaceRestorationV1& restoration, const std::string& stored) {
  auto context = json::read<StoredNamespaceRestorationContext>(stored);
  if (!context) return false;
  const StoredNamespaceRestorationContext& c = *context;
  if (c.version != 1 || c.source_facts_digest != restoration.canonical_facts_digest) return false;
  if (c.provider_generation == 0 || c.session_generation == 0 || c.plan_generation == 0) return false;
  if (c.root_authority_generation != restoration.root_authority_generation) return false;
  if (!restore_name_matches(restoration.restoration_kind, c.case_only_recipe, c.source_facts_digest)) return false;
  return json::write(c) == stored;
}

bool checkpoint_is_sound(const RestorationCheckpointRow& row) {
  auto document = json::read<StoredOperationPayloadDocument>(row.payload);
  if (!document) return false;
  const auto* restoration = std::get_if<NamespaceRestorationV1>(&document->payload);
  if (restoration == nullptr) return false;
  if (row.idempotency_key != row.operation_id) return false;
  if (row.effect != RemoteApplyEffect::relocate_same_link) return false;
  if (row.phase == RemoteApplyPhase::writer_committed) return !row.prepared_context;
  if (row.phase != RemoteApplyPhase::running_lease || !row.prepared_context) return false;
  return context_is_sound(*restoration, *row.prepared_context);
}

}  // namespace

std::expected<void, StoreError> validate_namespace_restoration_checkpoints(sql::Connection& conn) {
  bool sound = true;
  auto rows = conn.query_rows(
      restoration_checkpoints_sql, {},
      [&](const sql::Row& r) -> sql::Result<bool> {
        if (!sound) return true;  // the first broken row decides; later ones are not read
        auto row = read_row(r);
        if (!row) return std::unexpected(std::move(row.error()));
        sound = checkpoint_is_sound(*row);
        return true;
      },
      sql::Caching::uncached);
  if (!rows) return std::unexpected(store_error_at(StoreOperation::migration, rows.error()));
  if (!sound) return std::unexpected(StoreError::db(StoreOperation::migration, StoreErrorKind::incompatible_schema));
  return {};
}

}  // namespace velmora::core
