#include "scanner_identity/held_snapshot.h"

#include "path_text.h"
#include "raw/shell_registration/placeholder_info.h"

namespace velmora::windows {

namespace {

bool drive_path(std::string_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && path[2] == '\\';
}

}  // namespace

std::expected<FileIdentity, IdentityFailure> revalidate_snapshot(const HeldFileSnapshot& snapshot, bool relaxed) {
  auto fresh = recheck_opened_source(snapshot.source, !relaxed);
  if (!fresh && !relaxed && snapshot.observer) snapshot.observer(fresh.error());
  return fresh;
}

std::expected<std::string, IdentityFailure> snapshot_current_path(const HeldFileSnapshot& snapshot, bool strict) {
  if (auto fresh = revalidate_snapshot(snapshot, !strict); !fresh) return std::unexpected(fresh.error());
  auto path = final_path_text_of_handle(snapshot.source.handle.get());
  if (!path || path->empty()) return std::unexpected(IdentityFailure::mismatch);
  return *path;
}

std::expected<std::int64_t, IdentityFailure> snapshot_usn(const HeldFileSnapshot& snapshot, bool strict) {
  auto fresh = revalidate_snapshot(snapshot, !strict);
  if (!fresh) return std::unexpected(fresh.error());
  if (!fresh->usn) return std::unexpected(IdentityFailure::mismatch);
  return fresh->usn->usn;
}

SnapshotHandleMatch handle_matches_snapshot(const HeldFileSnapshot& snapshot, win::HANDLE handle) {
  auto facts = query_file_identity_default(handle, false, false, nullptr);
  if (!facts) return {true, false};
  const FileIdentity& held = snapshot.source.identity;
  return {false, facts->key == held.key && facts->created == held.created};
}

std::optional<std::string> display_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.starts_with("\\\\?\\")) {
    const std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && equal_ignoring_ascii_case(rest.substr(0, 4), std::string_view("UNC\\")))
      return "\\\\" + std::string(rest.substr(4));
    if (drive_path(rest)) return std::string(rest);
    return std::nullopt;
  }
  if (drive_path(path) || (path.starts_with("\\\\") && path.size() > 2 && path[2] != '?' && path[2] != '.'))
    return std::string(path);
  return std::nullopt;
}

}  // namespace velmora::windows
