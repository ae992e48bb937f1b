#include "model/change/remote_item_state.h"

#include <algorithm>
#include <array>

#include "model/word_table.h"

namespace velmora::core {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The stored words, in the order of their enums.
constexpr std::array<std::string_view, 3> content_presence_words = {"online_only", "partially_resident", "resident"};
constexpr std::array<std::string_view, 3> local_mutation_state_words = {"clean", "dirty", "delete_pending"};
constexpr std::array<std::string_view, 10> conflict_state_words = {
    "none", "detected", "preservation_pending", "preserving_local", "local_copy_durable",
    "applying_remote_original", "copy_upload_pending", "recovery_only", "resolved",
    "blocked_preserving_original"};
constexpr std::array<std::string_view, 4> pending_remote_action_words = {"none", "metadata", "content", "tombstone"};
constexpr std::array<std::string_view, 2> remote_lifecycle_words = {"active", "tombstoned"};
constexpr std::array<std::string_view, 2> placeholder_presence_words = {"missing", "present"};
constexpr std::array<std::string_view, 7> remote_apply_effect_words = {
    "create_placeholder", "update_online_only", "invalidate_online_only", "refresh_resident",
    "relocate_same_link", "remove_same_link", "dehydrate_residency"};

RemoteApplyEffect content_effect(ContentPresence presence) noexcept {
  switch (presence) {
    case ContentPresence::online_only: return RemoteApplyEffect::update_online_only;
    case ContentPresence::partially_resident: return RemoteApplyEffect::invalidate_online_only;
    case ContentPresence::resident: return RemoteApplyEffect::refresh_resident;
  }
  return RemoteApplyEffect::update_online_only;
}

RemoteItemChange classify_upsert(const ItemRuntimeFacts& facts, const ManifestItem& item, std::uint64_t revision) {
  RemoteItemChange c;
  c.operation = RemoteItemOperation::upsert;
  // Optional texts compare as a whole: absent against present differs, and
  // two present values differ byte for byte.
  c.placement_changed = facts.stored.parent_item_id != item.parent_item_id || facts.stored.name != item.name;
  c.content_changed = facts.stored.content_hash != item.content_hash;
  c.incoming_kind = item.item_type;
  c.revision = revision;
  return c;
}

RemoteItemUpdate undecided(const ItemRuntimeFacts& facts, std::uint64_t revision) {
  RemoteItemUpdate u;
  u.revision = revision;
  u.applied_revision = facts.applied_revision;
  u.has_link = facts.link.identity_generation != 0;
  u.pending_action = PendingRemoteAction::metadata;
  return u;
}

std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> assemble_facts(std::string&& item_id,
                                                                      ItemRuntimeFactsParts&& parts) {
  if (item_id.empty() || parts.scope_id.empty()) return std::unexpected(ItemRuntimeFactsError::EmptyIdentifier);
  for (const std::uint64_t counter : parts.counters) {
    if (counter == 0) return std::unexpected(ItemRuntimeFactsError::ZeroCounter);
  }
  ItemRuntimeFacts f;
  f.item_id = std::move(item_id);
  f.scope_id = std::move(parts.scope_id);
  f.readiness = parts.readiness;
  f.applied_revision = parts.applied_revision;
  f.next_revision = parts.applied_revision == u64_max ? u64_max : parts.applied_revision + 1;
  f.counters = parts.counters;
  f.context_value = parts.context_value;
  f.link = parts.link;
  f.kind = parts.kind;
  f.placeholder_present = parts.placeholder_present;
  f.active = true;
  f.content_presence = parts.content_presence;
  f.local_mutation_state = parts.local_mutation_state;
  f.hold_state = parts.hold_state;
  f.conflict_state = parts.conflict_state;
  f.stored = std::move(parts.stored);
  return f;
}

}  // namespace

std::string_view word(ContentPresence p) noexcept { return word_in(content_presence_words, p); }

std::optional<ContentPresence> content_presence_from_word(std::string_view text) noexcept {
  return find_word<ContentPresence>(content_presence_words, text);
}

std::string_view word(LocalMutationState s) noexcept { return word_in(local_mutation_state_words, s); }

std::optional<LocalMutationState> local_mutation_state_from_word(std::string_view text) noexcept {
  return find_word<LocalMutationState>(local_mutation_state_words, text);
}

std::string_view word(ConflictState s) noexcept { return word_in(conflict_state_words, s); }

std::optional<ConflictState> conflict_state_from_word(std::string_view text) noexcept {
  return find_word<ConflictState>(conflict_state_words, text);
}

std::string_view word(PendingRemoteAction a) noexcept { return word_in(pending_remote_action_words, a); }

std::optional<PendingRemoteAction> pending_remote_action_from_word(std::string_view text) noexcept {
  return find_word<PendingRemoteAction>(pending_remote_action_words, text);
}

std::string_view word(RemoteLifecycle l) noexcept { return word_in(remote_lifecycle_words, l); }

std::optional<RemoteLifecycle> remote_lifecycle_from_word(std::string_view text) noexcept {
  return find_word<RemoteLifecycle>(remote_lifecycle_words, text);
}

std::string_view word(PlaceholderPresence p) noexcept { return word_in(placeholder_presence_words, p); }

std::optional<PlaceholderPresence> placeholder_presence_from_word(std::string_view text) noexcept {
  return find_word<PlaceholderPresence>(placeholder_presence_words, text);
}

std::string_view word(PinIntent p) noexcept {
  switch (p) {
    case PinIntent::unspecified: return "unspecified";
    case PinIntent::unpinned: return "unpinned";
    case PinIntent::pinned: return "pinned";
  }
  return "unknown";
}

std::string_view word(RemoteApplyEffect e) noexcept { return word_in(remote_apply_effect_words, e); }

std::optional<RemoteApplyEffect> remote_apply_effect_from_word(std::string_view text) noexcept {
  return find_word<RemoteApplyEffect>(remote_apply_effect_words, text);
}

std::string_view word(RemoteChangeOperation op) noexcept {
  switch (op) {
    case RemoteChangeOperation::upsert: return "upsert";
    case RemoteChangeOperation::tombstone: return "tombstone";
    case RemoteChangeOperation::subtree_resync: return "subtree_resync";
  }
  return "unknown";
}

std::optional<RemoteChangeOperation> remote_change_operation_from_word(std::string_view w) noexcept {
  if (w == "upsert") return RemoteChangeOperation::upsert;
  if (w == "tombstone") return RemoteChangeOperation::tombstone;
  if (w == "subtree_resync") return RemoteChangeOperation::subtree_resync;
  return std::nullopt;
}

std::string_view word(RemoteItemStateError e) noexcept {
  switch (e) {
    case RemoteItemStateError::MissingUpsertItem: return "missing_upsert_item";
    case RemoteItemStateError::UpsertItemMismatch: return "upsert_item_mismatch";
  }
  return "unknown";
}

std::string_view word(ItemRuntimeFactsError e) noexcept {
  switch (e) {
    case ItemRuntimeFactsError::EmptyIdentifier: return "empty_identifier";
    case ItemRuntimeFactsError::ZeroCounter: return "zero_counter";
  }
  return "unknown";
}

std::string_view word(RemotePageErrorKind k) noexcept {
  switch (k) {
    case RemotePageErrorKind::PageTooLarge: return "page_too_large";
    case RemotePageErrorKind::PositionGap: return "position_gap";
    case RemotePageErrorKind::PositionOverflow: return "position_overflow";
    case RemotePageErrorKind::ConversionFailed: return "conversion_failed";
  }
  return "unknown";
}

std::string_view word(ItemRuntimeStateError e) noexcept {
  switch (e) {
    case ItemRuntimeStateError::FingerprintMismatch: return "fingerprint_mismatch";
    case ItemRuntimeStateError::PresenceWithoutPlaceholder: return "presence_without_placeholder";
    case ItemRuntimeStateError::ResidentWithoutContentVersion: return "resident_without_content_version";
    case ItemRuntimeStateError::PartialWithoutRanges: return "partial_without_ranges";
    case ItemRuntimeStateError::OnlineOnlyWithContentVersion: return "online_only_with_content_version";
    case ItemRuntimeStateError::DirtyWithoutBaseRevision: return "dirty_without_base_revision";
    case ItemRuntimeStateError::DirtyWithoutChangeSequence: return "dirty_without_change_sequence";
    case ItemRuntimeStateError::ConflictWithoutPendingRevision: return "conflict_without_pending_revision";
    case ItemRuntimeStateError::ConflictWithoutPendingAction: return "conflict_without_pending_action";
    case ItemRuntimeStateError::TombstonedContentPending: return "tombstoned_content_pending";
    case ItemRuntimeStateError::ResolvedWithPendingWork: return "resolved_with_pending_work";
    case ItemRuntimeStateError::RangesWhileOnlineOnly: return "ranges_while_online_only";
    case ItemRuntimeStateError::RangeVersionMismatch: return "range_version_mismatch";
    case ItemRuntimeStateError::EmptyResidentRange: return "empty_resident_range";
    case ItemRuntimeStateError::OverlappingResidentRanges: return "overlapping_resident_ranges";
  }
  return "unknown";
}

RemoteChange new_upsert_change(ManifestItem item, std::optional<std::string> scope_id, std::uint64_t position) {
  RemoteChange c;
  c.operation = RemoteChangeOperation::upsert;
  c.item_id = item.item_id;
  c.revision = item.revision;
  c.position = position;
  c.item = std::move(item);
  c.scope_id = std::move(scope_id);
  return c;
}

void set_change_mutation_id(RemoteChange& change, std::string mutation_id, bool recursive) {
  change.mutation_id = std::move(mutation_id);
  change.recursive = change.operation == RemoteChangeOperation::tombstone && recursive;
}

void set_change_manifest_id(RemoteChange& change, std::string manifest_id) {
  change.manifest_id = std::move(manifest_id);
}

void set_change_extra_text(RemoteChange& change, std::string extra_text) { change.extra_text = std::move(extra_text); }

std::expected<RemoteItemState, RemoteItemStateError> item_state_from_remote_record(const RemoteChange& change) {
  switch (change.operation) {
    case RemoteChangeOperation::tombstone:
      if (change.recursive) return RemoteItemState{RemoteItemState::RecursiveTombstone{change.item_id, change.revision}};
      return RemoteItemState{RemoteItemState::Tombstone{change.item_id, change.revision}};
    case RemoteChangeOperation::subtree_resync:
      return RemoteItemState{RemoteItemState::SubtreeResync{change.item_id, change.revision}};
    case RemoteChangeOperation::upsert: break;
  }
  if (!change.item) return std::unexpected(RemoteItemStateError::MissingUpsertItem);
  if (change.item->item_id != change.item_id || change.item->revision != change.revision) {
    return std::unexpected(RemoteItemStateError::UpsertItemMismatch);
  }
  return RemoteItemState{RemoteItemState::Upsert{*change.item, change.scope_id}};
}

std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> build_item_runtime_facts(std::string_view item_id,
                                                                                ItemRuntimeFactsParts parts) {
  return assemble_facts(std::string(item_id), std::move(parts));
}

std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> build_item_runtime_facts_owned(std::string&& item_id,
                                                                                      ItemRuntimeFactsParts parts) {
  return assemble_facts(std::move(item_id), std::move(parts));
}

std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> build_item_runtime_facts_from_bytes(
    std::span<const std::uint8_t> item_id, ItemRuntimeFactsParts parts) {
  return assemble_facts(std::string(item_id.begin(), item_id.end()), std::move(parts));
}

RemoteItemUpdate remote_item_update_fields(const ItemRuntimeFacts& facts, const RemoteItemChange& change) {
  RemoteItemUpdate u;
  u.revision = change.revision;
  u.applied_revision = facts.applied_revision;
  u.has_link = facts.link.identity_generation != 0;
  u.pending_action = change.content_changed ? PendingRemoteAction::content : PendingRemoteAction::metadata;

  const bool tombstone = change.operation == RemoteItemOperation::tombstone;
  const bool blocked = facts.local_mutation_state != LocalMutationState::clean || facts.hold_state == 2 ||
                       !facts.active || facts.conflict_state != ConflictState::none || !facts.readiness.open();
  if (blocked) {
    // The tombstone is remembered even while the item is held, so it is not
    // lost once the local work settles.
    if (tombstone) u.pending_action = PendingRemoteAction::tombstone;
    return u;
  }
  if (tombstone) {
    u.pending_action = PendingRemoteAction::tombstone;
    if (facts.placeholder_present) u.effect = RemoteApplyEffect::remove_same_link;
  } else if (facts.kind != change.incoming_kind) {
    // A file that became a folder (or back) cannot be patched in place.
  } else if (!facts.placeholder_present) {
    u.effect = RemoteApplyEffect::create_placeholder;
  } else if (change.placement_changed) {
    u.effect = RemoteApplyEffect::relocate_same_link;
    if (change.content_changed) u.follow_up_effect = content_effect(facts.content_presence);
  } else {
    u.effect = change.content_changed ? content_effect(facts.content_presence) : RemoteApplyEffect::update_online_only;
  }
  u.apply = u.effect.has_value();
  return u;
}

RemoteItemUpdate remote_item_change_kind(const ItemRuntimeFacts& facts, const ManifestItem& item) {
  return remote_item_update_fields(facts, classify_upsert(facts, item, item.revision));
}

RemoteItemUpdate remote_record_item_update(const ItemRuntimeFacts& facts, const RemoteChange& change) {
  switch (change.operation) {
    case RemoteChangeOperation::tombstone: {
      RemoteItemChange c;
      c.operation = RemoteItemOperation::tombstone;
      c.incoming_kind = facts.kind;
      c.revision = change.revision;
      return remote_item_update_fields(facts, c);
    }
    case RemoteChangeOperation::upsert:
      if (change.item) return remote_item_update_fields(facts, classify_upsert(facts, *change.item, change.revision));
      break;
    case RemoteChangeOperation::subtree_resync: break;
  }
  return undecided(facts, change.revision);
}

std::expected<void, RemotePageError> check_remote_change_page(const RemotePageCursor& cursor,
                                                              std::span<const RemoteChange> changes) {
  if (changes.size() > max_remote_page_changes) {
    return std::unexpected(RemotePageError{RemotePageErrorKind::PageTooLarge, 0, 0, std::nullopt});
  }
  bool has_previous = cursor.has_position;
  std::uint64_t previous = cursor.last_position;
  for (const RemoteChange& change : changes) {
    if (has_previous) {
      if (previous == u64_max) {
        return std::unexpected(RemotePageError{RemotePageErrorKind::PositionOverflow, 0, 0, std::nullopt});
      }
      if (change.position != previous + 1) {
        return std::unexpected(
            RemotePageError{RemotePageErrorKind::PositionGap, previous + 1, change.position, std::nullopt});
      }
    }
    has_previous = true;
    previous = change.position;
  }
  return {};
}

std::expected<ItemRuntimeStateRecord, ItemRuntimeStateError> validate_item_runtime_state(
    ItemRuntimeStateRecord record) {
  using E = ItemRuntimeStateError;
  const auto& r = record;
  const bool online_only = r.content_presence == ContentPresence::online_only;
  const bool clean = r.local_mutation_state == LocalMutationState::clean;
  const bool resolved = r.conflict_state == ConflictState::resolved;
  const bool open_conflict = r.conflict_state != ConflictState::none && !resolved;

  if (r.content_version.has_value() != r.content_fingerprint.has_value()) return std::unexpected(E::FingerprintMismatch);
  if (r.content_fingerprint && (r.content_fingerprint->empty() || r.content_fingerprint->size() > 1024)) {
    return std::unexpected(E::FingerprintMismatch);
  }
  if (!online_only && r.placeholder_presence != PlaceholderPresence::present) {
    return std::unexpected(E::PresenceWithoutPlaceholder);
  }
  if (!online_only && !r.content_version) return std::unexpected(E::ResidentWithoutContentVersion);
  if (r.content_presence == ContentPresence::partially_resident && r.resident_ranges.empty()) {
    return std::unexpected(E::PartialWithoutRanges);
  }
  if (online_only && r.content_version) return std::unexpected(E::OnlineOnlyWithContentVersion);
  if (!clean && !r.base_revision) return std::unexpected(E::DirtyWithoutBaseRevision);
  if (!clean && !r.local_change_sequence) return std::unexpected(E::DirtyWithoutChangeSequence);
  if (open_conflict && !r.pending_revision) return std::unexpected(E::ConflictWithoutPendingRevision);
  if (open_conflict && r.pending_remote_action == PendingRemoteAction::none) {
    return std::unexpected(E::ConflictWithoutPendingAction);
  }
  if (!resolved && clean && r.remote_lifecycle == RemoteLifecycle::tombstoned &&
      r.pending_remote_action == PendingRemoteAction::content) {
    return std::unexpected(E::TombstonedContentPending);
  }
  if (resolved && (r.pending_revision || r.pending_remote_action != PendingRemoteAction::none)) {
    return std::unexpected(E::ResolvedWithPendingWork);
  }
  if (online_only && !r.resident_ranges.empty()) return std::unexpected(E::RangesWhileOnlineOnly);
  if (!r.content_version && !r.resident_ranges.empty()) return std::unexpected(E::RangeVersionMismatch);

  std::sort(record.resident_ranges.begin(), record.resident_ranges.end(),
            [](const ResidentRange& a, const ResidentRange& b) {
              if (a.range_start != b.range_start) return a.range_start < b.range_start;
              return a.range_end_exclusive < b.range_end_exclusive;
            });
  const ResidentRange* before = nullptr;
  for (const ResidentRange& range : record.resident_ranges) {
    if (range.range_start >= range.range_end_exclusive) return std::unexpected(E::EmptyResidentRange);
    if (range.content_revision != *record.content_version) return std::unexpected(E::RangeVersionMismatch);
    if (before && range.range_start < before->range_end_exclusive) {
      return std::unexpected(E::OverlappingResidentRanges);
    }
    before = &range;
  }
  return record;
}

}  // namespace velmora::core
