#pragma once

// The identity of a local file or folder as read from an open handle: its
// volume and file id, kind, times, size, place in the change journal,
// placeholder facts and final path. Paths are opened for identity in one
// way only (never following a reparse point), and facts are read in one way
// only, so every higher check compares like with like.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/item_state/identity.h"
#include "raw/api/base.h"

namespace velmora::windows {

enum class IdentityFailure : std::uint8_t {
  invalid_relative_path = 0,
  access_denied = 1,
  in_use = 2,
  disappeared = 3,
  unsupported = 4,
  reparse = 5,
  ambiguous_hardlink = 6,
  containment = 7,
  mismatch = 8,
};
// The category word logs and counts use; in_use reports as "access_denied".
std::string_view category_word(IdentityFailure failure) noexcept;
IdentityFailure identity_failure_of_hresult(win::HRESULT result) noexcept;

struct UsnFacts {
  std::array<std::uint8_t, 8> journal_id{};  // big-endian, never all zero
  std::int64_t usn = 0;
  friend bool operator==(const UsnFacts&, const UsnFacts&) = default;
};

struct PlaceholderFacts {
  std::optional<std::int64_t> validated_size;
  std::optional<std::int64_t> modified_size;
  std::optional<std::int64_t> on_disk_size;
  std::optional<std::uint32_t> reparse_tag;
  std::optional<std::uint32_t> placeholder_state;
  bool in_sync = false;
  friend bool operator==(const PlaceholderFacts&, const PlaceholderFacts&) = default;
};

struct FileIdentity {
  core::PlatformKey key;
  std::int64_t created = 0;
  std::int64_t modified = 0;
  std::int64_t size = 0;
  core::PlatformKey stable_parent_key;
  std::int64_t stable_parent_created = 0;
  bool stable_parent_is_directory = true;
  std::optional<UsnFacts> usn;
  std::optional<PlaceholderFacts> placeholder;
};

// A handle this code owns; closed once when it ends, a failed close ignored.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(win::HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  win::HANDLE get() const { return handle_; }
  void reset();

 private:
  win::HANDLE handle_ = nullptr;
};

void close_handle(win::HANDLE handle);
void close_handle_if_owned(bool owned, win::HANDLE handle);

struct OpenOptions {
  bool read_data = false;
  bool no_recall = false;
  bool exclusive_delete = false;
  bool deny_delete_sharing = false;
};

std::expected<OwnedHandle, IdentityFailure> open_path_for_identity(std::string_view path, OpenOptions options);
std::expected<OwnedHandle, IdentityFailure> open_path_for_identity_default(std::string_view path, bool read_data);
std::expected<OwnedHandle, IdentityFailure> open_path_for_identity_with(std::string_view path, bool read_data,
                                                                         bool no_recall, bool deny_delete_sharing);

std::expected<FileIdentity, IdentityFailure> query_file_identity(win::HANDLE handle, bool expect_inside_root,
                                                                 bool with_usn, win::HANDLE volume_handle,
                                                                 bool allow_delete_pending);
std::expected<FileIdentity, IdentityFailure> query_file_identity_default(win::HANDLE handle, bool expect_inside_root,
                                                                         bool with_usn, win::HANDLE volume_handle);

// Absent unless proven: the record must name this file and the journal must
// be the same one before and after it.
std::optional<UsnFacts> query_usn_facts(win::HANDLE volume_handle, win::HANDLE file_handle,
                                        const std::array<std::uint8_t, 16>& file_id);

using PathComponentList = std::vector<std::string>;
// The prefix ("\\?\C:" or "\\?\UNC\srv\share") as one text, then each name.
std::optional<PathComponentList> final_path_of_handle(win::HANDLE handle);
bool components_equal(const PathComponentList& a, const PathComponentList& b);
// Compared ignoring ASCII case only.
bool components_start_with(const PathComponentList& prefix, const PathComponentList& path);
bool components_direct_child(const PathComponentList& parent, const PathComponentList& path);

struct RootAnchor {
  std::optional<PlaceholderFacts> placeholder;
  PathComponentList components;
  OwnedHandle handle;
  core::PlatformKey key;
  std::int64_t created = 0;
  std::string path;
};

std::optional<RootAnchor> inspect_path_identity(std::string_view path, bool no_recall);
std::optional<RootAnchor> open_root_anchor(std::string_view path);

// The first identity with this key and creation time; the held entry (at
// most one read ahead) is looked at first and dropped when it does not match.
std::optional<FileIdentity> find_identity_by_key(const std::function<std::optional<FileIdentity>()>& next,
                                                 std::optional<FileIdentity>& held, const core::PlatformKey& key,
                                                 std::int64_t created);

// What the run's binding to the Cloud Files provider records of its sync root
// and reads here (the provider host keeps the rest of the binding beside it):
// the sync-root text as recorded and the root folder's key.
struct ProviderBinding {
  std::string recorded_text;
  core::PlatformKey root_key;

  // Whether a callback's sync root is this binding's: the same text byte for
  // byte, a folder key, and the platform's 64-bit id of the root folder equal
  // to the first eight bytes of the key's file id read little-endian (the
  // platform's own order of those bytes).
  bool matches_identity(std::uint64_t root_file_id, std::string_view text) const;
};

}  // namespace velmora::windows
