#pragma once

// The remote service's description of its items and sync scopes, as the
// manifest record stream and the change feed carry them, after validation.
// The readers live in model/manifest/manifest_record.h; these are plain values so
// that the tree store and the change classifier can hold them cheaply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "model/json/shape.h"
#include "model/word_table.h"

namespace velmora::core {

enum class RemoteItemKind : std::uint8_t { file = 0, folder = 1 };

constexpr auto json_shape(std::type_identity<RemoteItemKind>) {
  return json::unit_enum<RemoteItemKind>("RemoteItemKind", "file", "folder");
}

// "file" or "folder", as the remote service and the tree store write them:
// the JSON names are the one word table.
constexpr std::string_view word(RemoteItemKind kind) noexcept {
  return word_in(json::shape_of<RemoteItemKind>.names, kind);
}
constexpr std::optional<RemoteItemKind> remote_item_kind_from_word(std::string_view text) noexcept {
  return find_word<RemoteItemKind>(json::shape_of<RemoteItemKind>.names, text);
}

// The account's access to a scope. The state database keeps the same words.
enum class ScopeRole : std::uint8_t { owner = 0, collaborator = 1, reader = 2 };

// "owner", "collaborator", "reader".
std::string_view word(ScopeRole role) noexcept;
// Exact bytes only: "Owner" is not a role.
std::optional<ScopeRole> scope_role_from_word(std::string_view w) noexcept;

constexpr auto json_shape(std::type_identity<ScopeRole>) {
  return json::unit_enum<ScopeRole>("ScopeRole", "owner", "collaborator", "reader");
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

// The ten-key form written by `serialize_manifest_item`; absent values are
// written as null, never left out.
constexpr auto json_shape(std::type_identity<ManifestItem>) {
  return json::record<ManifestItem>(
      "ManifestItem", json::field<&ManifestItem::owner_id>("owner_id"), json::field<&ManifestItem::item_id>("item_id"),
      json::field<&ManifestItem::parent_item_id>("parent_item_id"), json::field<&ManifestItem::name>("name"),
      json::field<&ManifestItem::item_type>("item_type"), json::field<&ManifestItem::revision>("revision"),
      json::field<&ManifestItem::modified_unix_ms>("modified_unix_ms"), json::field<&ManifestItem::deleted>("deleted"),
      json::field<&ManifestItem::size>("size"), json::field<&ManifestItem::content_hash>("content_hash"));
}

// A sync scope of the account: where it appears under the root and the
// account's role in it. The texts are kept as given (not trimmed).
struct ManifestScope {
  std::string scope_id;
  std::string virtual_path;
  ScopeRole role = ScopeRole::owner;

  friend bool operator==(const ManifestScope&, const ManifestScope&) = default;
};

// An item of a manifest together with the scope it was listed under.
struct ScopedManifestItem {
  std::string scope_id;
  ManifestItem item;

  friend bool operator==(const ScopedManifestItem&, const ScopedManifestItem&) = default;
};

}  // namespace velmora::core
