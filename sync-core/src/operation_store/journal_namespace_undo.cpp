#include "operation_store/journal_namespace_undo.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "operation/identifier.h"
#include "operation_store/journal_error.h"

namespace velmora::core {
namespace {

constexpr std::string_view snapshot_tag = "sync-client/selected-namespace-undo-snapshot/v1";
constexpr std::string_view checksum_prefix = "sha256:";

ScopeRole role_of(const UndoScopeFacts& scope) {
  return scope.collaborator ? ScopeRole::collaborator : ScopeRole::owner;
}

// Ancestor folders are touched by every change below them; their time moves
// without the chain changing.
bool entry_matches(const ManifestItem& entry, const ManifestItem& record, bool ancestor_folder) {
  if (entry == record) return true;
  if (!ancestor_folder) return false;
  ManifestItem same_time = record;
  same_time.modified_unix_ms = entry.modified_unix_ms;
  return entry == same_time;
}

UndoSnapshotCheck verify_item(NamespaceUndoCandidate& c, const ManifestItem& item) {
  if (c.record_count == std::numeric_limits<std::uint64_t>::max()) return UndoSnapshotCheck::refuse;
  ++c.record_count;
  const auto entry = std::find_if(c.chain.begin(), c.chain.end(),
                                  [&](const ManifestItem& e) { return e.item_id == item.item_id; });
  if (entry == c.chain.end()) return UndoSnapshotCheck::proceed;
  const bool ancestor_folder = entry != c.chain.begin() && entry->item_type == RemoteItemKind::folder;
  if (!entry_matches(*entry, item, ancestor_folder)) return UndoSnapshotCheck::refuse;
  if (!c.verified.insert(item.item_id).second) return UndoSnapshotCheck::refuse;
  return UndoSnapshotCheck::proceed;
}

bool checksum_is_sha256(std::string_view checksum) {
  if (checksum.size() != checksum_prefix.size() + 64 || !checksum.starts_with(checksum_prefix)) return false;
  return std::all_of(checksum.begin() + checksum_prefix.size(), checksum.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
  });
}

bool snapshot_complete(const NamespaceUndoCandidate& c, std::uint64_t expected_items) {
  return c.scope_seen && c.record_count == expected_items &&
         std::all_of(c.chain.begin(), c.chain.end(),
                     [&](const ManifestItem& e) { return c.verified.contains(e.item_id); });
}

}  // namespace

UndoSnapshotCheck verify_undo_snapshot_record(NamespaceUndoCandidate& candidate, const ManifestRecord& record) {
  if (const auto* scope = std::get_if<ManifestScope>(&record)) {
    if (scope->scope_id != candidate.scope.scope_id) return UndoSnapshotCheck::proceed;
    if (candidate.scope_seen || scope->virtual_path != candidate.scope.virtual_path ||
        scope->role != role_of(candidate.scope)) {
      return UndoSnapshotCheck::refuse;
    }
    candidate.scope_seen = true;
    return UndoSnapshotCheck::proceed;
  }
  if (const auto* item = std::get_if<ScopedManifestItem>(&record)) return verify_item(candidate, item->item);
  return UndoSnapshotCheck::proceed;
}

std::expected<NamespaceUndoCandidate, StoreError> namespace_undo_snapshot_digest(
    NamespaceUndoCandidate candidate, std::string_view first_id, std::string_view second_id,
    std::string_view third_id, std::string_view checksum, std::uint64_t expected_items) {
  if (!is_bounded_identifier(first_id) || !is_bounded_identifier(second_id) || !is_bounded_identifier(third_id) ||
      first_id == second_id) {
    return journal_refusal(journal_invalid_operation, "snapshot identifiers");
  }
  if (!snapshot_complete(candidate, expected_items)) {
    return journal_refusal(journal_invalid_operation, "the snapshot does not cover the undo's chain");
  }
  if (!checksum_is_sha256(checksum)) return journal_refusal(journal_invalid_operation, "snapshot checksum");
  Sha256Writer w;
  w.tag(snapshot_tag).zero().bytes(candidate.selection_digest);
  w.framed_le(first_id).framed_le(second_id).framed_le(third_id).framed_le(checksum);
  candidate.undo_snapshot_digest = w.finish();
  return candidate;
}

}  // namespace velmora::core
