#pragma once

// The enum vocabularies of the JSON documents the store keeps in text
// columns. Each list is in declaration order, which is also the enum's
// numbering; a writer produces exactly these words and a reader accepts a
// word as a string or as a one-key object {"word": null}, nothing else. SQL
// statements compare stored words directly, so the words are a storage
// contract.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/json/shape.h"
#include "model/operation/vocabulary.h"
#include "model/remote_apply/vocabulary.h"

namespace velmora::core {

// How an upload's checksums were computed. Stored as the "contract" member of
// the contract object (the object's other members are the contract's fields).
enum class UploadChecksumContractKind : std::uint8_t { ordered_multipart_md5_v1 };
constexpr auto json_shape(std::type_identity<UploadChecksumContractKind>) {
  return json::unit_enum<UploadChecksumContractKind>("UploadChecksumContract", "ordered_multipart_md5_v1");
}
inline constexpr std::string_view upload_checksum_contract_tag = "contract";
// The kind of a contract given as an object (its "contract" member) or as an
// array (its first element); only a string names it.
json::Result<UploadChecksumContractKind> read_upload_checksum_contract_kind(const json::Value& contract);

enum class ItemKind : std::uint8_t { file, folder };
constexpr auto json_shape(std::type_identity<ItemKind>) {
  return json::unit_enum<ItemKind>("ItemKind", "file", "folder");
}

enum class DirectoryDeleteParentProof : std::uint8_t { native_completion_and_rooted_parent_absence };
constexpr auto json_shape(std::type_identity<DirectoryDeleteParentProof>) {
  return json::unit_enum<DirectoryDeleteParentProof>("DirectoryDeleteParentProof",
                                                     "NativeCompletionAndRootedParentAbsence");
}

enum class RootPlatformState : std::uint8_t {
  current,
  registration_pending,
  retirement_pending,
  retired,
  disconnect_uncertain,
};
constexpr auto json_shape(std::type_identity<RootPlatformState>) {
  return json::unit_enum<RootPlatformState>("RootPlatformState", "current", "registration_pending",
                                            "retirement_pending", "retired", "disconnect_uncertain");
}

}  // namespace velmora::core
