#pragma once

// A change of the remote change feed turned into what the tree store records
// for it and into the decision about the item's placeholder: which remote
// action the item now has pending and which remote-apply effect, if any, to
// perform. Also the consistency rules of a stored runtime state row. Pure
// computation on values.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/item_state/resident_range.h"
#include "model/manifest/manifest_item.h"

namespace velmora::core {

// ---- the words of an item's runtime state ----

// Each word() below and its from_word() read one word table; from_word() is
// none for a text outside it.

enum class ContentPresence : std::uint8_t { online_only = 0, partially_resident = 1, resident = 2 };
std::string_view word(ContentPresence p) noexcept;
std::optional<ContentPresence> content_presence_from_word(std::string_view text) noexcept;

enum class LocalMutationState : std::uint8_t { clean = 0, dirty = 1, delete_pending = 2 };
std::string_view word(LocalMutationState s) noexcept;
std::optional<LocalMutationState> local_mutation_state_from_word(std::string_view text) noexcept;

enum class ConflictState : std::uint8_t {
  none = 0,
  detected = 1,
  preservation_pending = 2,
  preserving_local = 3,
  local_copy_durable = 4,
  applying_remote_original = 5,
  copy_upload_pending = 6,
  recovery_only = 7,
  resolved = 8,
  blocked_preserving_original = 9,
};
std::string_view word(ConflictState s) noexcept;
std::optional<ConflictState> conflict_state_from_word(std::string_view text) noexcept;

enum class PendingRemoteAction : std::uint8_t { none = 0, metadata = 1, content = 2, tombstone = 3 };
std::string_view word(PendingRemoteAction a) noexcept;
std::optional<PendingRemoteAction> pending_remote_action_from_word(std::string_view text) noexcept;

enum class RemoteLifecycle : std::uint8_t { active = 0, tombstoned = 1 };
std::string_view word(RemoteLifecycle l) noexcept;
std::optional<RemoteLifecycle> remote_lifecycle_from_word(std::string_view text) noexcept;

enum class PlaceholderPresence : std::uint8_t { missing = 0, present = 1 };
std::string_view word(PlaceholderPresence p) noexcept;
std::optional<PlaceholderPresence> placeholder_presence_from_word(std::string_view text) noexcept;

enum class PinIntent : std::uint8_t { unspecified = 0, unpinned = 1, pinned = 2 };
std::string_view word(PinIntent p) noexcept;

// What the engine does to an item's placeholder; the words are the stored ones.
enum class RemoteApplyEffect : std::uint8_t {
  create_placeholder = 0,
  update_online_only = 1,
  invalidate_online_only = 2,
  refresh_resident = 3,
  relocate_same_link = 4,
  remove_same_link = 5,
  dehydrate_residency = 6,
};
std::string_view word(RemoteApplyEffect e) noexcept;
std::optional<RemoteApplyEffect> remote_apply_effect_from_word(std::string_view text) noexcept;

// ---- the change record ----

enum class RemoteChangeOperation : std::uint8_t { upsert = 0, tombstone = 1, subtree_resync = 2 };
// "upsert", "tombstone", "subtree_resync": the feed's "operation" words.
std::string_view word(RemoteChangeOperation op) noexcept;
std::optional<RemoteChangeOperation> remote_change_operation_from_word(std::string_view w) noexcept;

// One decoded entry of the change feed. The feed decoder checks the lengths
// and characters of the optional texts; the builders here only assemble.
struct RemoteChange {
  RemoteChangeOperation operation = RemoteChangeOperation::upsert;
  std::string item_id;
  std::uint64_t revision = 0;
  std::uint64_t position = 0;
  std::optional<ManifestItem> item;
  std::optional<std::string> scope_id;
  std::optional<std::string> mutation_id;
  std::optional<std::string> manifest_id;
  std::optional<std::string> extra_text;
  bool recursive = false;  // a tombstone of the whole subtree; false for the other operations

  friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
};

// An upsert of `item`: item id and revision come from the item.
RemoteChange new_upsert_change(ManifestItem item, std::optional<std::string> scope_id, std::uint64_t position);
// Sets the echoed mutation id; `recursive` only sticks on a tombstone.
void set_change_mutation_id(RemoteChange& change, std::string mutation_id, bool recursive);
void set_change_manifest_id(RemoteChange& change, std::string manifest_id);
void set_change_extra_text(RemoteChange& change, std::string extra_text);

// ---- what the tree store records ----

struct RemoteItemState {
  struct Upsert {
    ManifestItem item;
    std::optional<std::string> scope_id;
    friend bool operator==(const Upsert&, const Upsert&) = default;
  };
  struct Tombstone {
    std::string item_id;
    std::uint64_t revision = 0;
    friend bool operator==(const Tombstone&, const Tombstone&) = default;
  };
  struct RecursiveTombstone {
    std::string item_id;
    std::uint64_t revision = 0;
    friend bool operator==(const RecursiveTombstone&, const RecursiveTombstone&) = default;
  };
  struct SubtreeResync {
    std::string item_id;
    std::uint64_t revision = 0;
    friend bool operator==(const SubtreeResync&, const SubtreeResync&) = default;
  };

  std::variant<Upsert, Tombstone, RecursiveTombstone, SubtreeResync> value;

  friend bool operator==(const RemoteItemState&, const RemoteItemState&) = default;
};

enum class RemoteItemStateError : std::uint8_t { MissingUpsertItem, UpsertItemMismatch };
std::string_view word(RemoteItemStateError e) noexcept;  // "missing_upsert_item", "upsert_item_mismatch"

std::expected<RemoteItemState, RemoteItemStateError> item_state_from_remote_record(const RemoteChange& change);

// ---- the facts a decision reads ----

// The caller's readiness gate: an effect is chosen only when every check passed.
struct ReadinessGate {
  std::uint64_t value = 0;
  std::array<bool, 3> passed{};

  bool open() const noexcept { return passed[0] && passed[1] && passed[2]; }
  friend bool operator==(const ReadinessGate&, const ReadinessGate&) = default;
};

// The item's platform link; identity generation 0 means the item has none.
struct PlatformLinkFacts {
  std::uint64_t identity_generation = 0;
  std::array<std::uint8_t, 32> link_token{};

  friend bool operator==(const PlatformLinkFacts&, const PlatformLinkFacts&) = default;
};

// The item's tree row values that a change is classified against.
struct StoredTreeValues {
  std::string name;
  std::optional<std::string> parent_item_id;
  std::optional<std::string> content_hash;
  std::optional<std::uint64_t> size;
  std::uint64_t modified_unix_ms = 0;

  friend bool operator==(const StoredTreeValues&, const StoredTreeValues&) = default;
};

// Everything but the item id that facts are built from.
struct ItemRuntimeFactsParts {
  std::string scope_id;
  ReadinessGate readiness;
  std::uint64_t applied_revision = 0;
  std::array<std::uint64_t, 3> counters{};  // each must be non-zero
  std::uint64_t context_value = 0;          // carried through unchanged
  PlatformLinkFacts link;
  RemoteItemKind kind = RemoteItemKind::file;
  bool placeholder_present = false;
  ContentPresence content_presence = ContentPresence::online_only;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  std::uint8_t hold_state = 0;  // 2 holds the item like a local edit
  ConflictState conflict_state = ConflictState::none;
  StoredTreeValues stored;
};

struct ItemRuntimeFacts {
  std::string item_id;
  std::string scope_id;
  ReadinessGate readiness;
  std::uint64_t applied_revision = 0;
  std::uint64_t next_revision = 0;  // applied_revision + 1, saturating
  std::array<std::uint64_t, 3> counters{};
  std::uint64_t context_value = 0;
  PlatformLinkFacts link;
  RemoteItemKind kind = RemoteItemKind::file;
  bool placeholder_present = false;
  bool active = true;
  ContentPresence content_presence = ContentPresence::online_only;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  std::uint8_t hold_state = 0;
  ConflictState conflict_state = ConflictState::none;
  StoredTreeValues stored;

  friend bool operator==(const ItemRuntimeFacts&, const ItemRuntimeFacts&) = default;
};

enum class ItemRuntimeFactsError : std::uint8_t { EmptyIdentifier, ZeroCounter };
std::string_view word(ItemRuntimeFactsError e) noexcept;  // "empty_identifier", "zero_counter"

// Checks, in order: item id, scope id (both non-empty), then the counters.
std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> build_item_runtime_facts(std::string_view item_id,
                                                                                ItemRuntimeFactsParts parts);
std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> build_item_runtime_facts_owned(std::string&& item_id,
                                                                                      ItemRuntimeFactsParts parts);
std::expected<ItemRuntimeFacts, ItemRuntimeFactsError> build_item_runtime_facts_from_bytes(
    std::span<const std::uint8_t> item_id, ItemRuntimeFactsParts parts);

// ---- classification and decision ----

enum class RemoteItemOperation : std::uint8_t { upsert = 0, tombstone = 1 };

struct RemoteItemChange {
  RemoteItemOperation operation = RemoteItemOperation::upsert;
  bool placement_changed = false;
  RemoteItemKind incoming_kind = RemoteItemKind::file;
  bool content_changed = false;
  std::uint64_t revision = 0;

  friend bool operator==(const RemoteItemChange&, const RemoteItemChange&) = default;
};

struct RemoteItemUpdate {
  std::uint64_t revision = 0;
  std::uint64_t applied_revision = 0;
  bool has_link = false;
  bool apply = false;  // exactly when `effect` is set
  PendingRemoteAction pending_action = PendingRemoteAction::metadata;
  std::optional<RemoteApplyEffect> effect;
  std::optional<RemoteApplyEffect> follow_up_effect;  // a content effect after a relocation

  friend bool operator==(const RemoteItemUpdate&, const RemoteItemUpdate&) = default;
};

// The decision table.
RemoteItemUpdate remote_item_update_fields(const ItemRuntimeFacts& facts, const RemoteItemChange& change);

// Classifies `item` as an upsert at the item's own revision and decides.
RemoteItemUpdate remote_item_change_kind(const ItemRuntimeFacts& facts, const ManifestItem& item);

// Classifies a feed change and decides; a subtree resync or an upsert without
// item is not decided and leaves metadata pending.
RemoteItemUpdate remote_record_item_update(const ItemRuntimeFacts& facts, const RemoteChange& change);

// ---- pages of the change feed ----

struct RemotePageCursor {
  bool has_position = false;
  std::uint64_t last_position = 0;
  std::uint64_t pages_accepted = 0;

  friend bool operator==(const RemotePageCursor&, const RemotePageCursor&) = default;
};

inline constexpr std::size_t max_remote_page_changes = 500;

enum class RemotePageErrorKind : std::uint8_t { PageTooLarge, PositionGap, PositionOverflow, ConversionFailed };
std::string_view word(RemotePageErrorKind k) noexcept;

struct RemotePageError {
  RemotePageErrorKind kind = RemotePageErrorKind::PageTooLarge;
  std::uint64_t expected_position = 0;            // PositionGap
  std::uint64_t found_position = 0;               // PositionGap
  std::optional<RemoteItemStateError> conversion;  // ConversionFailed

  friend bool operator==(const RemotePageError&, const RemotePageError&) = default;
};

// The size and position checks of a page against the cursor; changes nothing.
std::expected<void, RemotePageError> check_remote_change_page(const RemotePageCursor& cursor,
                                                              std::span<const RemoteChange> changes);

template <class Entry>
struct AcceptedRemotePage {
  std::vector<Entry> entries;
  std::uint64_t page_number = 0;  // the cursor's page count before this page
};

// Checks a page, converts its changes in order with `convert` (a callable
// RemoteChange -> std::expected<Entry, RemoteItemStateError>), appends the
// caller's entries, and advances the cursor. Any failure leaves the cursor as
// it was.
template <class Entry, class Convert>
std::expected<AcceptedRemotePage<Entry>, RemotePageError> accept_remote_change_page(
    RemotePageCursor& cursor, std::span<const RemoteChange> changes, std::vector<Entry> caller_entries,
    Convert&& convert) {
  if (auto checked = check_remote_change_page(cursor, changes); !checked) return std::unexpected(checked.error());

  AcceptedRemotePage<Entry> page;
  page.entries.reserve(changes.size() + caller_entries.size());
  for (const RemoteChange& change : changes) {
    std::expected<Entry, RemoteItemStateError> entry = convert(change);
    if (!entry) {
      return std::unexpected(RemotePageError{RemotePageErrorKind::ConversionFailed, 0, 0, entry.error()});
    }
    page.entries.push_back(std::move(*entry));
  }
  for (Entry& e : caller_entries) page.entries.push_back(std::move(e));

  page.page_number = cursor.pages_accepted;
  if (cursor.pages_accepted != std::numeric_limits<std::uint64_t>::max()) ++cursor.pages_accepted;
  if (!changes.empty()) {
    cursor.has_position = true;
    cursor.last_position = changes.back().position;
  }
  return page;
}

// ---- consistency of a stored runtime state row ----

// One item_runtime_states row with the item's resident ranges, as far as the
// consistency rules read it.
struct ItemRuntimeStateRecord {
  std::optional<std::uint64_t> content_version;
  std::optional<std::string> content_fingerprint;
  RemoteLifecycle remote_lifecycle = RemoteLifecycle::active;
  PlaceholderPresence placeholder_presence = PlaceholderPresence::missing;
  ContentPresence content_presence = ContentPresence::online_only;
  LocalMutationState local_mutation_state = LocalMutationState::clean;
  PendingRemoteAction pending_remote_action = PendingRemoteAction::none;
  ConflictState conflict_state = ConflictState::none;
  PinIntent pin_intent = PinIntent::unspecified;
  std::optional<std::uint64_t> base_revision;
  std::optional<std::uint64_t> pending_revision;
  std::optional<std::uint64_t> local_change_sequence;
  std::optional<std::uint64_t> platform_identity_generation;
  std::vector<ResidentRange> resident_ranges;

  friend bool operator==(const ItemRuntimeStateRecord&, const ItemRuntimeStateRecord&) = default;
};

enum class ItemRuntimeStateError : std::uint8_t {
  FingerprintMismatch,
  PresenceWithoutPlaceholder,
  ResidentWithoutContentVersion,
  PartialWithoutRanges,
  OnlineOnlyWithContentVersion,
  DirtyWithoutBaseRevision,
  DirtyWithoutChangeSequence,
  ConflictWithoutPendingRevision,
  ConflictWithoutPendingAction,
  TombstonedContentPending,
  ResolvedWithPendingWork,
  RangesWhileOnlineOnly,
  RangeVersionMismatch,
  EmptyResidentRange,
  OverlappingResidentRanges,
};
std::string_view word(ItemRuntimeStateError e) noexcept;

// Returns the record, its resident ranges ordered by start and then end, or
// the first rule it breaks.
std::expected<ItemRuntimeStateRecord, ItemRuntimeStateError> validate_item_runtime_state(
    ItemRuntimeStateRecord record);

}  // namespace velmora::core
