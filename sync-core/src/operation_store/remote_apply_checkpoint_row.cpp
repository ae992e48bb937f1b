#include "operation_store/remote_apply_checkpoint_row.h"

#include <cstdint>
#include <string>
#include <utility>

#include "operation/identifier.h"
#include "store/echo/remote_apply_reads.h"
#include "store/observations/content_presence.h"
#include "store/roots/remote_apply_phase.h"

namespace velmora::core {
namespace {

constexpr auto load_checkpoint_text = "SELECT " + remote_apply_checkpoint_columns +
                                      " FROM remote_apply_checkpoints AS checkpoint"
                                      " WHERE checkpoint.root_key=?1 AND checkpoint.operation_id=?2";
constexpr std::string_view load_checkpoint_sql = load_checkpoint_text;

}  // namespace

RowRead<RemoteApplyCheckpointRecord> read_remote_apply_checkpoint(const sql::Row& row) {
  using R = sql::Row;
  std::int64_t attempt = 0, revision = 0, generation = 0;
  sql::Bytes token;
  RemoteApplyCheckpointRecord values;
  ColumnReader read(row);
  read(values.operation_id, &R::text);
  read(values.idempotency_key, &R::text);
  read(attempt, &R::i64);
  read(values.item_id, &R::text);
  read(revision, &R::i64);
  read(token, &R::blob);
  read(generation, &R::i64);
  read.word(values.effect, parse_remote_apply_effect);
  read.word(values.expected_prior_presence, parse_content_presence);
  read.word(values.phase, parse_remote_apply_phase);
  if (auto failure = read.failure()) return std::unexpected(std::move(*failure));

  auto broken = [](std::string detail) {
    return std::unexpected(RowFailure(StoreError::invalid_stored_data("remote-apply checkpoint " + std::move(detail))));
  };
  if (attempt < 0 || revision < 0) return broken("number is negative");
  if (generation < 1) return broken("identity generation is below 1");
  auto link_token = LinkToken::from_bytes(token);
  if (!link_token) return broken("link token");
  values.attempt_number = static_cast<std::uint64_t>(attempt);
  values.revision = static_cast<std::uint64_t>(revision);
  values.identity_generation = static_cast<std::uint64_t>(generation);
  values.link_token = *link_token;
  auto record = build_remote_apply_checkpoint(std::move(values));
  if (!record) return broken("does not form a record");
  return std::move(*record);
}

std::expected<std::vector<RemoteApplyCheckpointRecord>, StoreError> read_remote_apply_checkpoints(
    StateStore& store, std::string_view select_sql, sql::Params params) {
  return query_records(store.connection(), StoreOperation::load, select_sql, params, read_remote_apply_checkpoint);
}

std::vector<sql::Param> remote_apply_checkpoint_key(std::string_view root_key,
                                                    const RemoteApplyCheckpointRecord& checkpoint) {
  const auto& c = checkpoint;
  return {root_key,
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
    StateStore& store, std::string_view root_key, std::string_view operation_id) {
  if (!is_bounded_identifier(root_key) || !is_bounded_identifier(operation_id))
    return std::unexpected(StoreError::invalid_input("checkpoint lookup arguments"));
  return query_first_record(store.connection(), StoreOperation::load, load_checkpoint_sql, {root_key, operation_id},
                            read_remote_apply_checkpoint);
}

}  // namespace velmora::core
