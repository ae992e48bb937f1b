#pragma once

// What one look at a placeholder says about a prepared remote effect: the
// item is as the effect found it (do it), already carries the effect's
// result (do nothing again), still carries the old identity but facts the
// effect relies on moved (stale), or none of these (refuse). Pure rules over
// values; the inspection itself is the port's.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "model/change/remote_item_state.h"
#include "model/item_state/identity.h"
#include "raw/file_handle_port.h"

namespace velmora::windows {

struct ExpectedPlaceholder {
  core::RemoteApplyEffect effect = core::RemoteApplyEffect::update_online_only;
  std::vector<std::uint8_t> prior_blob;
  std::vector<std::uint8_t> target_blob;
  std::uint64_t allowed_kinds = 0;  // bit n: kind n may be found
  std::uint64_t minimum_usn = 0;
  std::int64_t logical_size = 0;
  std::optional<core::PlatformKey> source_key;
  std::uint8_t marker = 0;
  std::uint8_t state = 0;  // the artifact's own state byte
};

struct PresentPlaceholder {
  std::uint8_t kind = 0;
  std::uint64_t usn = 0;
  std::vector<std::uint8_t> identity;
  std::int64_t size = 0;
  std::optional<core::PlatformKey> key;
  std::uint8_t marker = 0;
  bool placeholder = false;
  std::uint8_t pending = 0;
  std::uint8_t state = 0;
};
struct AbsentPlaceholder {};
struct UndeterminedPlaceholder {};
struct FailedInspection {};
using PlaceholderInspection =
    std::variant<PresentPlaceholder, AbsentPlaceholder, UndeterminedPlaceholder, FailedInspection>;

enum class PlaceholderClass : std::uint8_t { before_effect = 0, after_effect = 1, stale_facts = 2, refused = 3 };

// The state byte the inspection must show for the effect.
std::uint8_t expected_state_byte(const ExpectedPlaceholder& expected);
PlaceholderClass classify_placeholder_state(const ExpectedPlaceholder& expected,
                                            const PlaceholderInspection& inspection);

// A refresh needs the whole content on disk: no range for an empty file,
// else exactly one range from 0 over the logical size.
bool fully_resident(std::span<const FileRange> ranges, std::int64_t logical_size);

}  // namespace velmora::windows
