#pragma once

// A local file the collision handling met as a possible local conflict, as
// it asks the stores whether the remote files of its name need registering.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "model/item_state/identity.h"

namespace velmora::core {

// The caller's 32-byte value the checks and the registration receive as
// they are.
using WitnessContext = std::array<std::uint8_t, 32>;

// The identity the scan established for the candidate's file.
struct WitnessedIdentityFacts {
  PlatformKey platform_key;
  std::int64_t identity_generation = 0;
  std::int64_t creation_evidence = 0;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;
  std::array<std::uint8_t, 8> journal_id{};
  std::int64_t usn = 0;
};

struct WitnessedCandidate {
  bool excluded = false;  // the collision handling set it aside
  std::optional<WitnessedIdentityFacts> identity;
  std::string placement;      // the stored placement document
  std::string relative_path;  // as the scan met it, "/" or "\" separated
};

}  // namespace velmora::core
