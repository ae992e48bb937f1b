#pragma once

// An identity bound to the path it was seen at, relative to the sync root,
// and to the root's own identity: a plain value scanners report and status
// lists keep, and the small identity tests scanners apply to an entry.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "raw/file_identity.h"

namespace velmora::windows {

struct FileIdentitySnapshot {
  FileIdentity identity;
  std::string relative_path;
  core::PlatformKey root_key;
  std::int64_t root_created = 0;

  // Nothing when the path is empty, absolute, has a drive, share, device or
  // verbatim prefix, a root separator or a ".." component.
  static std::optional<FileIdentitySnapshot> with_path(const RootAnchor& root, std::string_view relative_path,
                                                       const FileIdentity& identity);
  // The same file at the same place under the same root; the times, size,
  // USN and placeholder facts are not compared.
  static bool same_file_and_path(const FileIdentitySnapshot& a, const FileIdentitySnapshot& b);
};

// Equal as paths: "/" and "\" both separate, repeated separators, "." after
// the first component and a trailing separator do not count; names compare
// byte for byte.
bool relative_paths_equal(std::string_view a, std::string_view b);

// Why a placeholder may not serve as an upload source.
struct IdentityClassReasons {
  bool usn_missing = false;
  bool in_sync = false;
  bool validated_size_missing = false;
  bool validated_size_differs = false;
  bool modified_size_missing = false;
  bool on_disk_size_missing = false;
  bool on_disk_size_differs = false;
  bool sizes_do_not_add_up = false;
  friend bool operator==(const IdentityClassReasons&, const IdentityClassReasons&) = default;
};

// Eligible (nothing) or the reasons it is not.
std::optional<IdentityClassReasons> identity_class(const FileIdentity& identity);
// An in-sync placeholder file with no local content.
bool preservation_kind(const FileIdentity& identity);

std::expected<std::pair<FileIdentity, std::string>, IdentityFailure> inspect_child_identity(
    const RootAnchor& root, std::string_view relative_path);
std::expected<FileIdentity, IdentityFailure> inspect_relative_identity(const RootAnchor& root,
                                                                       std::string_view relative_path);

}  // namespace velmora::windows
