#pragma once

// Whether a file the local scan met is exactly the file a running remote
// apply is updating in place: then the observation is the engine's own
// effect, not a user change. Reads only, inside the caller's transaction.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// What the scanner tells of the parent folder it met the entry under: the
// registration and authority the folder must be linked under.
struct ScannedParentFacts {
  RootTag registration_tag{};
  std::uint64_t authority_generation = 0;
};

// A scanned entry as the scan commit hands it to the store.
struct ScannedEntry {
  static constexpr std::uint8_t file_marker = 1;
  static constexpr std::uint8_t folder_marker = 2;
  // The presence flags the scanner sets for a regular file it fully
  // identified (identity, journal, size and time all read).
  static constexpr std::uint8_t fully_identified_file = 0x0f;

  std::uint8_t kind_marker = file_marker;
  std::uint8_t presence_flags = 0;
  // Facts a fully identified regular file never carries.
  bool has_failure = false;
  bool has_reparse_target = false;
  bool has_hardlink_peer = false;
  std::optional<std::string> placement;
  std::optional<std::array<std::uint8_t, 8>> journal_id;
  std::int64_t usn = 0;
  PlatformKey platform_key;
  std::int64_t creation_evidence = 0;
  std::int64_t identity_generation = 0;
  std::int64_t size = 0;
  std::int64_t modified_100ns = 0;  // since 1601-01-01 (UTC)
  std::optional<ScannedParentFacts> parent;
};

// The 100-ns time as Unix milliseconds, when it is a whole number of
// milliseconds at or after 1970; none otherwise.
std::optional<std::int64_t> whole_unix_ms_of(std::int64_t modified_100ns) noexcept;

// True when the entry is the present, clean object a running remote apply
// (the latest attempt, its effect started or acknowledged by the platform)
// is updating, at the object's own placement, or at one that differs only in
// its collision key under the folder the apply's lease names. A negative
// fact of the entry is {load, invalid_stored_data}; a failed read is {load,
// sqlite}; the parent check's failure passes through.
std::expected<bool, StoreError> scan_entry_matches_running_remote_apply(StateStore& store, const RootKey& root_key,
                                                                        const ScannedEntry& entry);

}  // namespace velmora::core
