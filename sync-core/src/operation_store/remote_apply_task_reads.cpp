#include "operation_store/remote_apply_task_reads.h"

#include <array>

namespace velmora::core {

namespace {

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto hi = hex_digit(text[2 * i]);
    auto lo = hex_digit(text[2 * i + 1]);
    if (!hi || !lo) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((*hi << 4) | *lo);
  }
  return out;
}

constexpr std::string_view admissible_placeholder_sql =
    "SELECT EXISTS(SELECT 1 FROM operation_tasks AS task"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(a.attempt_number) FROM operation_attempts AS a"
    " WHERE a.root_key=task.root_key AND a.operation_id=task.operation_id)"
    " WHERE task.root_key=?1 AND task.intent='create_placeholder'"
    " AND json_valid(task.affected_identities) AND json_array_length(task.affected_identities)=1"
    " AND (attempt.state IN ('pending','runnable') OR (attempt.state='waiting_retry'"
    " AND attempt.failure_category='interrupted' AND COALESCE(attempt.not_before_unix_ms,0)<=?2)))";

}  // namespace

std::optional<ContentFingerprint> parse_content_hash_hex(std::string_view text) {
  if (text.size() == 32) {
    if (auto d = decode_hex<16>(text)) return ContentFingerprint::md5(*d);
  } else if (text.size() == 64) {
    if (auto d = decode_hex<32>(text)) return ContentFingerprint::sha256(*d);
  }
  return std::nullopt;
}

std::expected<bool, StoreError> has_admissible_placeholder_task(StateStore& store, const RootKey& root_key,
                                                                std::int64_t now_unix_ms) {
  auto r = store.connection().query_i64(admissible_placeholder_sql, {root_key.view(), now_unix_ms});
  if (!r) return std::unexpected(store_error_at(StoreOperation::load, r.error()));
  return *r != 0;
}

}  // namespace velmora::core
