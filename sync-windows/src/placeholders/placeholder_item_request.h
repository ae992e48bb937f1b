#pragma once

// One item the engine asks to exist under a folder of the sync root, as the
// placeholder layer reads it: its name, kind, how it may come to exist, its
// size, time and identity blob, and, for an item bound where it stands, the
// facts the engine recorded about it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"

namespace velmora::windows {

enum class MaterializationMode : std::uint8_t {
  CreateIfMissing = 0,
  InspectOnly = 1,
  BindExistingResident = 2,
  RestoreExistingExactLink = 3,
};

inline constexpr std::uint8_t item_kind_file = 0;
inline constexpr std::uint8_t item_kind_folder = 1;

// What the engine recorded about an item it expects to find in place.
struct ExpectedItem {
  std::optional<std::uint64_t> usn;  // the minimum, or the exact USN with `equal_usn`
  bool equal_usn = false;
  std::string name;
  core::PlatformKey item_key;
  core::PlatformKey parent_key;
  std::uint64_t size = 0;
  std::uint8_t kind = item_kind_file;
  bool has_content = false;  // a file's content part; absent for a folder
};

struct PlaceholderItemRequest {
  std::string name;  // one component, UTF-8
  std::uint8_t kind = item_kind_file;
  MaterializationMode mode = MaterializationMode::CreateIfMissing;
  std::uint64_t logical_size = 0;
  std::uint64_t modified_ms = 0;  // since 1970, 0 for none
  std::vector<std::uint8_t> identity;  // the 64-byte placeholder identity blob
  bool notify = false;
  std::optional<ExpectedItem> expected;  // present exactly in the bind mode
};

}  // namespace velmora::windows
