#pragma once

// A file the application holds open after proving it under the root, as it
// hands it to the upload-issue marker: re-proven strictly (nothing about the
// file changed) or relaxed (the same file at the same place, its contents
// and journal position free to move), where it is now, and whether another
// handle names the same file. A strict re-proof that fails tells the
// snapshot's observer why.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "scanner_identity/opened_source.h"

namespace velmora::windows {

struct HeldFileSnapshot {
  OpenedSource source;
  std::function<void(IdentityFailure)> observer;  // may be empty
};

// A strict re-proof that fails tells the observer.
std::expected<FileIdentity, IdentityFailure> revalidate_snapshot(const HeldFileSnapshot& snapshot, bool relaxed);
// The final path of the re-proven handle; `mismatch` when it is empty.
std::expected<std::string, IdentityFailure> snapshot_current_path(const HeldFileSnapshot& snapshot, bool strict);
// `mismatch` when the re-proof succeeded without a USN.
std::expected<std::int64_t, IdentityFailure> snapshot_usn(const HeldFileSnapshot& snapshot, bool strict);

struct SnapshotHandleMatch {
  bool failed = false;
  bool same = false;
};
SnapshotHandleMatch handle_matches_snapshot(const HeldFileSnapshot& snapshot, win::HANDLE handle);

// "\\?\C:\a" as "C:\a", "\\?\UNC\srv\s" as "\\srv\s"; ordinary disk and UNC
// paths as they are; nothing for a NUL or any other prefix.
std::optional<std::string> display_path_text(std::string_view path);

}  // namespace velmora::windows
