#pragma once

// The fingerprint of a namespace mutation request (create a folder, rename,
// move or delete a remote item). The receipt of the request stores it as
// lower-case hex and later checks compare it with one computed again, so
// the field order and framing are a storage contract.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"

namespace velmora::core {

enum class NamespaceRequestKind : std::uint8_t { create_folder = 0, rename = 1, move = 2, delete_item = 3 };
std::string_view word(NamespaceRequestKind kind) noexcept;  // "create_folder", "rename", "move", "delete"

struct NamespaceRequest {
  std::string operation_id;
  NamespaceRequestKind kind = NamespaceRequestKind::create_folder;
  Digest32 client_mutation_id{};
  std::int64_t sequence = 0;
  std::optional<std::string> expected_item_id;
  std::optional<std::string> expected_parent_item_id;
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> selected_name;
  std::optional<std::string> collision_key;
  std::uint8_t is_folder = 0;         // fed as its value plus one
  std::uint8_t is_folder_delete = 0;  // fed as is
  std::optional<std::vector<std::string>> source_placement;
  std::optional<std::vector<std::string>> target_placement;
};

// SHA-256 over the 20-byte tag "namespace-request-v1" and the fields in
// declaration order; texts carry a presence byte and a big-endian length.
Digest32 namespace_request_digest(const NamespaceRequest& request);

}  // namespace velmora::core
