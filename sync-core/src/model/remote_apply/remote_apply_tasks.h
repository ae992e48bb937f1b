#pragma once

// Planned remote-apply tasks: which local effects a classified remote change
// calls for, and the tasks that carry them out (zero, one, or a relocation
// followed by the content task that depends on it). Pure functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/change/remote_item_state.h"
#include "model/operation/plan_task.h"

namespace velmora::core {

// The task ids of removals planned after a completed bootstrap start with this
// text; the store recognises those removals by it.
inline constexpr std::string_view bootstrap_absence_task_prefix = "bootstrap-absence:";

// Where a remote-apply task comes from.
struct FeedApplySource {
  std::uint64_t position = 0;  // the change's feed position

  friend bool operator==(const FeedApplySource&, const FeedApplySource&) = default;
};
struct BootstrapApplySource {
  std::string label;  // "generation:<n>" when a bootstrap completes
  std::uint64_t generation = 0;

  friend bool operator==(const BootstrapApplySource&, const BootstrapApplySource&) = default;
};
using RemoteApplySource = std::variant<FeedApplySource, BootstrapApplySource>;

// The source a completing bootstrap hands over: label "generation:<n>".
BootstrapApplySource completed_bootstrap_source(std::uint64_t generation);

// The task that carries out an effect; none for create_placeholder and
// dehydrate_residency, which no remote-apply task is planned for.
struct RemoteApplyTaskMapping {
  std::string_view kind_word;  // "metadata", "invalidate", "refresh", "placement", "tombstone"
  RemoteApplyTaskEffect task_effect;
  PlanTaskIntent intent;
};
std::optional<RemoteApplyTaskMapping> remote_apply_task_mapping(RemoteApplyEffect effect) noexcept;

// The decision of `remote_item_update_fields`, except that a change whose
// revision is not the next one the item expects is never applied: it leaves
// the pending action only (tombstone, content or metadata).
RemoteItemUpdate decide_remote_apply_effects(const ItemRuntimeFacts& facts, const RemoteItemChange& change);

// The tasks for `effect` and then `follow_up_effect`, skipping effects that
// map to no task; each task after the first depends on the one before it.
// The relocation size is the logical size of a relocate_same_link task, the
// content size that of every other task.
std::vector<PlanTaskRecord> build_remote_apply_task(std::string_view item_id, const RemoteApplySource& source,
                                                    std::uint64_t revision, std::optional<RemoteApplyEffect> effect,
                                                    std::optional<RemoteApplyEffect> follow_up_effect,
                                                    std::uint64_t relocation_size, std::uint64_t content_size,
                                                    std::uint64_t modified_unix_ms);

// The tasks of one change-feed change and its decision. The content size is
// the item's size when the change carries an item with a size, else
// `fallback_size`, which is also the relocation size.
std::expected<std::vector<PlanTaskRecord>, RemoteItemStateError> plan_remote_apply_for_change(
    const RemoteChange& change, const RemoteItemUpdate& update, std::uint64_t fallback_size);

// The removal of an item that a completed bootstrap no longer lists.
struct AbsentBootstrapItem {
  std::string item_id;
  std::uint64_t revision = 0;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_unix_ms = 0;
};
PlanTaskRecord build_bootstrap_absence_removal_task(const AbsentBootstrapItem& item, std::string_view label,
                                                    std::uint64_t generation);

}  // namespace velmora::core
