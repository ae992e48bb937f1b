#include "store/operation_tasks/replacement_bind_obligation_read.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "model/operation/identifier.h"
#include "store/db/row_columns.h"
#include "model/word_table.h"

namespace velmora::core {
namespace {

constexpr std::array<std::string_view, 4> state_words = {"pending", "blocked", "completed", "superseded"};

constexpr std::string_view obligations_sql =
    "SELECT item_id, scope_id, file_update_operation_id, echo_revision, authority_generation, old_local_object_id,"
    " old_platform_key, old_identity_generation, old_validated_usn, new_local_object_id, new_platform_key,"
    " new_identity_generation, creation_evidence, local_sequence, journal_id, expected_usn, logical_size,"
    " fingerprint, state, attempt_count"
    " FROM local_replacement_bind_obligations"
    " WHERE root_key=?1 AND state IN ('pending', 'blocked') AND (?2 IS NULL OR item_id>?2)"
    " AND (?3 IS NULL OR item_id=?3) ORDER BY item_id LIMIT ?4";

struct RawObligation {
  ReplacementBindObligation typed;
  sql::Bytes old_object, old_key, new_object, new_key, journal_id, fingerprint;
};

sql::Result<RawObligation> read_row(const sql::Row& row) {
  RawObligation r;
  ReplacementBindObligation& o = r.typed;
  return sql::RowColumns(row)(o.item_id)(o.scope_id)(o.file_update_operation_id)(o.echo_revision)(
             o.authority_generation)(r.old_object)(r.old_key)(o.old_identity_generation)(o.old_validated_usn)(
             r.new_object)(r.new_key)(o.new_identity_generation)(o.creation_evidence)(o.local_sequence)(r.journal_id)(
             o.expected_usn)(o.logical_size)(r.fingerprint)
      .word(o.state, replacement_bind_state_from_word)(o.attempt_count)
      .finish(std::move(r));
}

template <std::size_t N>
bool copy_exact(const sql::Bytes& from, std::array<std::uint8_t, N>& to) {
  if (from.size() != N) return false;
  std::copy(from.begin(), from.end(), to.begin());
  return true;
}

std::expected<ReplacementBindObligation, StoreError> typed(RawObligation raw) {
  ReplacementBindObligation o = std::move(raw.typed);
  auto old_object = LocalObjectId::from_bytes(raw.old_object);
  auto old_key = PlatformKey::from_bytes(raw.old_key);
  auto new_object = LocalObjectId::from_bytes(raw.new_object);
  auto new_key = PlatformKey::from_bytes(raw.new_key);
  if (!old_object || !old_key || !new_object || !new_key || !copy_exact(raw.journal_id, o.journal_id) ||
      !copy_exact(raw.fingerprint, o.fingerprint))
    return std::unexpected(invalid_stored_data_at_load("replacement bind obligation with a malformed identity"));
  o.old_local_object_id = *old_object;
  o.old_platform_key = *old_key;
  o.new_local_object_id = *new_object;
  o.new_platform_key = *new_key;
  const std::int64_t numbers[] = {o.echo_revision,    o.authority_generation, o.old_identity_generation,
                                  o.old_validated_usn, o.new_identity_generation, o.creation_evidence,
                                  o.local_sequence,   o.expected_usn,          o.logical_size,
                                  o.attempt_count};
  if (std::any_of(std::begin(numbers), std::end(numbers), [](std::int64_t n) { return n < 0; }))
    return std::unexpected(invalid_stored_data_at_load("replacement bind obligation with a negative number"));
  return o;
}

}  // namespace

std::string_view word(ReplacementBindState state) noexcept { return word_in(state_words, state); }
std::optional<ReplacementBindState> replacement_bind_state_from_word(std::string_view word) noexcept {
  return find_word<ReplacementBindState>(state_words, word);
}

std::expected<std::vector<ReplacementBindObligation>, StoreError> read_replacement_bind_obligation(
    StateStore& store, const RootKey& root_key, const std::optional<std::string>& after_item_id,
    const std::optional<std::string>& item_id, std::size_t limit) {
  const auto sized = [](const std::optional<std::string>& t) { return !t || is_sized_text(*t); };
  if (!sized(after_item_id) || !sized(item_id) || limit == 0 || limit > max_bind_obligation_page)
    return std::unexpected(invalid_stored_data_at_load("replacement bind obligation read out of bounds"));
  auto rows = store.connection().query_rows(
      obligations_sql, {root_key.view(), after_item_id, item_id, static_cast<std::int64_t>(limit)}, &read_row);
  if (!rows) {
    if (is_malformed_column(rows.error()))
      return std::unexpected(invalid_stored_data_at_load("replacement bind obligation row"));
    return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  }
  std::vector<ReplacementBindObligation> out;
  out.reserve(rows->size());
  for (RawObligation& raw : *rows) {
    auto o = typed(std::move(raw));
    if (!o) return std::unexpected(std::move(o.error()));
    out.push_back(std::move(*o));
  }
  return out;
}

}  // namespace velmora::core
