#include "store/operation_store/remote_apply_checkpoint_row.h"

#include <cstdint>
#include <string>
#include <utility>

#include "model/operation/identifier.h"
#include "store/db/row_columns.h"
#include "store/echo/remote_apply_reads.h"
#include "store/observations/content_presence.h"
#include "store/roots/remote_apply_phase.h"

namespace velmora::core {
namespace {

constexpr auto load_checkpoint_text = "SELECT " + remote_apply_checkpoint_columns +
                                      " FROM remote_apply_checkpoints AS checkpoint"
                                      " WHERE checkpoint.root_key=?1 AND checkpoint.operation_id=?2";
constexpr std::string_view load_checkpoint_sql = load_checkpoint_text;

// The columns as stored. The words stay text until the record is made, so
// that a column of another class is told apart from a word outside its
// vocabulary.
struct StoredCheckpoint {
  RemoteApplyCheckpointRecord values;
  std::int64_t attempt_number = 0;
  std::int64_t revision = 0;
  std::int64_t identity_generation = 0;
  sql::Bytes link_token;
  std::string effect;
  std::string presence;
  std::string phase;
};

sql::Result<StoredCheckpoint> apply_checkpoint_of(const sql::Row& row) {
  StoredCheckpoint c;
  sql::RowColumns columns(row);
  columns(c.values.operation_id)(c.values.idempotency_key)(c.attempt_number)(c.values.item_id)(c.revision);
  columns(c.link_token)(c.identity_generation)(c.effect)(c.presence)(c.phase);
  return columns.finish(std::move(c));
}

std::expected<RemoteApplyCheckpointRecord, StoreError> checkpoint_record(StoredCheckpoint c) {
  auto effect = parse_remote_apply_effect(c.effect);
  if (!effect) return std::unexpected(std::move(effect.error()));
  if (*effect == RemoteApplyEffect::create_placeholder) {
    return broken_stored_data("a placeholder creation has no remote-apply checkpoint");
  }
  auto presence = parse_content_presence(c.presence);
  if (!presence) return std::unexpected(std::move(presence.error()));
  auto phase = parse_remote_apply_phase(c.phase);
  if (!phase) return std::unexpected(std::move(phase.error()));
  if (c.attempt_number < 0 || c.revision < 0) return broken_stored_data("remote-apply checkpoint number is negative");
  if (c.identity_generation < 1) return broken_stored_data("remote-apply checkpoint identity generation is below 1");
  auto link_token = LinkToken::from_bytes(c.link_token);
  if (!link_token) return broken_stored_data("remote-apply checkpoint link token");
  c.values.effect = *effect;
  c.values.expected_prior_presence = *presence;
  c.values.phase = *phase;
  c.values.attempt_number = static_cast<std::uint64_t>(c.attempt_number);
  c.values.revision = static_cast<std::uint64_t>(c.revision);
  c.values.identity_generation = static_cast<std::uint64_t>(c.identity_generation);
  c.values.link_token = *link_token;
  auto record = build_remote_apply_checkpoint(std::move(c.values));
  if (!record) return broken_stored_data("remote-apply checkpoint does not form a record");
  return std::move(*record);
}

}  // namespace

std::expected<std::vector<RemoteApplyCheckpointRecord>, StoreError> read_remote_apply_checkpoints(
    StateStore& store, std::string_view select_sql, sql::Params params) {
  auto rows = store.connection().query_rows(select_sql, params, apply_checkpoint_of);
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  std::vector<RemoteApplyCheckpointRecord> records;
  records.reserve(rows->size());
  for (StoredCheckpoint& row : *rows) {
    auto record = checkpoint_record(std::move(row));
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

std::vector<sql::Param> remote_apply_checkpoint_key(const RootKey& root_key,
                                                    const RemoteApplyCheckpointRecord& checkpoint) {
  const auto& c = checkpoint;
  return {root_key.view(),
          std::string_view(c.operation_id),
          std::string_view(c.idempotency_key),
          c.attempt_number,
          std::string_view(c.item_id),
          c.revision,
          sql::blob(c.link_token.view()),
          c.identity_generation,
          word(c.effect),
          word(c.expected_prior_presence)};
}

std::expected<std::optional<RemoteApplyCheckpointRecord>, StoreError> load_remote_apply_checkpoint(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto rows = read_remote_apply_checkpoints(store, load_checkpoint_sql, {root_key.view(), operation_id.view()});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace velmora::core
