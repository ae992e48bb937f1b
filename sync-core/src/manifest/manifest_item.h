#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

enum class RemoteItemKind : std::uint8_t { file = 0, folder = 1 };

// "file" or "folder", as the remote service and the tree store write them.
constexpr std::string_view word(RemoteItemKind kind) noexcept {
  return kind == RemoteItemKind::folder ? "folder" : "file";
}

// One remote item as the manifest or an upsert of the change feed describes
// it, after validation: the item id is not blank and the kind is resolved.
struct ManifestItem {
  std::uint64_t owner_id = 0;
  std::string item_id;
  std::optional<std::string> parent_item_id;
  std::string name;
  RemoteItemKind item_type = RemoteItemKind::file;
  std::uint64_t revision = 0;
  std::uint64_t modified_unix_ms = 0;
  bool deleted = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_hash;

  friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};

}  // namespace velmora::core
