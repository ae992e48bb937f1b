#pragma once

// Operation ids of the members of a conflict family.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

// The role texts the ids are derived from.
inline constexpr std::string_view conflict_role_preserve = "preserve";
inline constexpr std::string_view conflict_role_apply = "apply-remote-original";
inline constexpr std::string_view conflict_role_upload = "upload-copy";

// "conflict-op-" and 64 lower-case hex digits of SHA-256 over the tag, root
// key, conflict id, frozen local sequence and pending revision (decimal) and
// the role, each as an 8-byte big-endian length and its bytes. Local families
// use their own tags, one of them only for the resolving (apply) role, so a
// local and a remote family never share an id.
std::string derive_conflict_operation_id(std::string_view root_key, std::string_view conflict_id,
                                         std::uint64_t frozen_local_sequence, std::uint64_t pending_revision,
                                         std::string_view role, bool local_family);

}  // namespace velmora::core
