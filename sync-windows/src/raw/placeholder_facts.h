#pragma once

// The facts a check of one placeholder found: the values handle operations
// pass through, apart from the probe that gathers them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/item_state/identity.h"

namespace velmora::windows {

struct ParentLink {
  core::PlatformKey parent_key;
  std::string name;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t size = 0;
  std::uint64_t journal_id = 0;
  std::int64_t parent_created = 0;
  friend bool operator==(const ParentLink&, const ParentLink&) = default;
};

struct ItemInspection {
  std::int64_t usn = 0;
  bool clean = false;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t size = 0;
  std::vector<std::uint8_t> identity;
  core::PlatformKey key;
  std::optional<ParentLink> parent_link;
  bool directory = false;
  std::uint8_t residency = 0;  // 0 none on disk, 1 partly, 2 fully
};

enum class InspectionOutcomeCode : std::uint8_t { Inspected = 1, Absent = 2, NotPlaceholder = 3, Mismatch = 5, Unavailable = 6 };

struct InspectionOutcome {
  InspectionOutcomeCode code = InspectionOutcomeCode::Mismatch;
  std::optional<ItemInspection> inspection;  // Inspected only
};

}  // namespace velmora::windows
