#include "store/operation_tasks/store_values.h"

#include <limits>

#include "model/operation/identifier.h"

namespace velmora::core {

namespace {

StoreError broken_base(std::string detail) {
  auto e = StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return e;
}

// The decimal number after the prefix: digits with at most one leading "+",
// within 64 bits. Leading zeros are allowed.
std::optional<std::uint64_t> change_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<std::optional<ConflictBaseContent>, StoreError> conflict_base_content(const ConflictRecord& record) {
  if (!record.base_fingerprint) {
    if (!record.base_revision && !record.base_content_version) return std::nullopt;
    return std::unexpected(broken_base("conflict base without a fingerprint"));
  }
  if (!record.base_revision || !record.base_content_version || *record.base_revision < 0 ||
      *record.base_content_version <= 0) {
    return std::unexpected(broken_base("conflict base incomplete"));
  }
  if (!is_bounded_identifier(*record.base_fingerprint)) {
    return std::unexpected(broken_base("conflict base fingerprint unbounded"));
  }
  return ConflictBaseContent{*record.base_fingerprint, *record.base_revision, *record.base_content_version};
}

bool task_outside_remote_changes(std::string_view task_id, std::span<const std::string> source_event_ids,
                                 const std::set<std::uint64_t>& first_changes,
                                 const std::set<std::uint64_t>& second_changes,
                                 std::span<const RemoteEntryMark> remote_entries) {
  constexpr std::string_view change_prefix = "remote-change:";
  for (const std::string& id : source_event_ids) {
    if (!std::string_view(id).starts_with(change_prefix)) continue;
    const auto n = change_number(std::string_view(id).substr(change_prefix.size()));
    if (n && (first_changes.contains(*n) || second_changes.contains(*n))) return false;
  }
  for (const RemoteEntryMark& entry : remote_entries) {
    if (!entry.flagged) continue;
    const std::string head = "remote-apply:" + std::to_string(entry.change_sequence) + ":";
    const std::string tail = ":" + std::string(entry.item_id);
    if (task_id.starts_with(head) && task_id.ends_with(tail)) return false;
  }
  return true;
}

}  // namespace velmora::core
