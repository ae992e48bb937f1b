#pragma once

// Bounded records that the operation runtime builds before the store keeps
// them: the values of a new remote-apply checkpoint row, the named binding
// record, and the replacement facts that a remote-apply outcome carries for
// the local object that replaces the item's old one. Every constructor checks
// its bounds once and refuses as a whole; a refused input is released, never
// half-kept.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/change/remote_item_state.h"
#include "model/item_state/identity.h"
#include "model/item_state/placement.h"
#include "model/remote_apply/lease_facts.h"

namespace velmora::core {

// ---- remote-apply checkpoints ----

// The checkpoint row's values as the runtime first builds them: the same
// bounds as `build_remote_apply_checkpoint` (operation id and idempotency key
// 8 to 1024 bytes, item id 1 to 1024 bytes, attempt number not 0; the table
// keeps them too), and a new record always starts in "running_lease". The
// texts are taken over, or copied when given as views.
std::expected<RemoteApplyCheckpointRecord, RemoteApplyFactsRefusal> new_remote_apply_checkpoint(
    std::string operation_id, std::string idempotency_key, std::uint64_t attempt_number, std::string item_id,
    std::uint64_t revision, const LinkToken& link_token, std::uint64_t identity_generation, RemoteApplyEffect effect,
    ContentPresence expected_prior_presence);
std::expected<RemoteApplyCheckpointRecord, RemoteApplyFactsRefusal> new_remote_apply_checkpoint(
    std::string_view operation_id, std::string_view idempotency_key, std::uint64_t attempt_number,
    std::string_view item_id, std::uint64_t revision, const LinkToken& link_token, std::uint64_t identity_generation,
    RemoteApplyEffect effect, ContentPresence expected_prior_presence);

// ---- named binding records ----

// A name with two further identifiers, two 32-byte values and four numbers;
// what they stand for is decided by the caller (for example the binding of a
// freshly created remote file to its local object).
struct NamedBindingRecord {
  std::string name;                     // 1 to 1024 bytes of UTF-8, no U+0000, "/" or "\"
  std::string second_id;                // 1 to 1024 bytes
  std::optional<std::string> third_id;  // 1 to 1024 bytes when present
  std::array<std::array<std::uint8_t, 32>, 2> values{};
  std::array<std::uint64_t, 4> numbers{};  // the first, third and fourth are not 0

  friend bool operator==(const NamedBindingRecord&, const NamedBindingRecord&) = default;
};

// Checks the name, then the other two texts, then the three non-zero numbers.
std::expected<NamedBindingRecord, ModelRefusal> build_named_binding_record(NamedBindingRecord record);

// ---- replacement facts of a remote-apply outcome ----

// The applied placement of the new local object as the store builds it from
// its observation of that object.
struct ReplacementPlacementFacts {
  std::uint64_t replacement_number = 0;
  SerializedPlacement placement;

  friend bool operator==(const ReplacementPlacementFacts&, const ReplacementPlacementFacts&) = default;
};

struct ReplacementFacts {
  std::array<std::uint8_t, 32> replacement_key{};
  std::uint64_t replacement_number = 0;
  std::optional<ReplacementPlacementFacts> placement_facts;  // absent until set

  friend bool operator==(const ReplacementFacts&, const ReplacementFacts&) = default;
};

// The least of a remote-apply outcome that replacement facts depend on: the
// operation runtime's full outcome adds the effect facts beside these.
struct RemoteApplyOutcomeRecord {
  std::optional<std::string> operation_id;
  RemoteApplyEffect effect = RemoteApplyEffect::update_online_only;
  bool removal = false;  // a removal outcome carries no content facts
  std::optional<ReplacementFacts> replacement;

  friend bool operator==(const RemoteApplyOutcomeRecord&, const RemoteApplyOutcomeRecord&) = default;
};

// Gives the outcome new replacement facts (the key, the number, no placement),
// replacing earlier ones. Nothing (the outcome is given up) when the key is
// not exactly 32 bytes or the outcome is a removal.
std::optional<RemoteApplyOutcomeRecord> attach_replacement_facts(RemoteApplyOutcomeRecord outcome,
                                                                 std::span<const std::uint8_t> replacement_key,
                                                                 std::uint64_t replacement_number);

// Stores the placement facts of the replacement. Nothing (the outcome is given
// up) unless the outcome carries an operation id, its effect is
// update_online_only, refresh_resident or relocate_same_link, it holds
// replacement facts, and their number is not 0 and equals the number that the
// placement facts carry.
std::optional<RemoteApplyOutcomeRecord> set_replacement_placement(RemoteApplyOutcomeRecord outcome,
                                                                  ReplacementPlacementFacts placement_facts);

}  // namespace velmora::core
