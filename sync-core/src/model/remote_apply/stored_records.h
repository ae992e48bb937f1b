#pragma once

// Small tagged records kept inside larger stored documents: how a case-only
// rename is carried out and how far it has got, and how the destination
// parent of a prepared remote apply is identified. Their bodies are read as
// buffered records: the tag "kind" may stand anywhere, unknown keys are
// refused, every field is required, and nothing is defaulted, trimmed or
// normalised. Written compact with "kind" first and the fields in
// declaration order; an absent record in its document is written as null.
//
// Also the readers of single buffered values that these records share with
// the remote manifest item.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/digest.h"
#include "model/item_state/content_checksum.h"
#include "model/json/buffered_records.h"
#include "model/json/shape.h"
#include "model/manifest/manifest_item.h"
#include "model/remote_apply/lease_facts.h"

namespace velmora::core {

// The stage of a case-only rename recipe (not the checkpoint row's phase).
enum class RemoteApplyCheckpointPhase : std::uint8_t {
  before_first_effect,     // no effect made yet
  after_temporary_effect,  // the temporary name has been applied
  after_final_effect,      // the final name has been applied
  receipt_pending,         // the effects are done and the receipt is outstanding
};
constexpr auto json_shape(std::type_identity<RemoteApplyCheckpointPhase>) {
  return json::buffered_unit_enum<RemoteApplyCheckpointPhase>("RemoteApplyCheckpointPhase", "before_first_effect",
                                                              "after_temporary_effect", "after_final_effect",
                                                              "receipt_pending");
}

// ---- case-only rename recipe ----

struct DirectCaseOnlyRename {
  RemoteApplyCheckpointPhase stage = RemoteApplyCheckpointPhase::before_first_effect;

  friend bool operator==(const DirectCaseOnlyRename&, const DirectCaseOnlyRename&) = default;
};
constexpr auto json_shape(std::type_identity<DirectCaseOnlyRename>) {
  using T = DirectCaseOnlyRename;
  return json::variant_record<T>("StoredCaseOnlyRenameRecipe::Direct", json::field<&T::stage>("stage")).strict();
}

// Case-insensitive volumes cannot rename "a" to "A" in one step; the item
// passes through a temporary name.
struct TemporaryCaseOnlyRename {
  std::string temporary_component;
  RemoteApplyCheckpointPhase stage = RemoteApplyCheckpointPhase::before_first_effect;

  friend bool operator==(const TemporaryCaseOnlyRename&, const TemporaryCaseOnlyRename&) = default;
};
constexpr auto json_shape(std::type_identity<TemporaryCaseOnlyRename>) {
  using T = TemporaryCaseOnlyRename;
  return json::variant_record<T>("StoredCaseOnlyRenameRecipe::TemporaryRequired",
                                 json::field<&T::temporary_component>("temporary_component"),
                                 json::field<&T::stage>("stage"))
      .strict();
}

struct StoredCaseOnlyRenameRecipe : std::variant<DirectCaseOnlyRename, TemporaryCaseOnlyRename> {
  using variant::variant;

  friend bool operator==(const StoredCaseOnlyRenameRecipe&, const StoredCaseOnlyRenameRecipe&) = default;
};
constexpr auto json_shape(std::type_identity<StoredCaseOnlyRenameRecipe>) {
  return json::buffered_internally_tagged<StoredCaseOnlyRenameRecipe>(
      "StoredCaseOnlyRenameRecipe", "kind", json::struct_variant("direct"), json::struct_variant("temporary_required"));
}

// ---- destination parent of a prepared remote apply ----

struct StoredScopeRootRelativeParent {
  std::string relative_path;  // relative to the root of the parent's sync scope

  friend bool operator==(const StoredScopeRootRelativeParent&, const StoredScopeRootRelativeParent&) = default;
};
constexpr auto json_shape(std::type_identity<StoredScopeRootRelativeParent>) {
  using T = StoredScopeRootRelativeParent;
  return json::variant_record<T>("StoredPreparedPlaceholderParent::ScopeRootRelative",
                                 json::field<&T::relative_path>("relative_path"))
      .strict();
}

// Byte strings of any length here; their lengths are checked by the code that
// uses them.
struct StoredPlatformLocalIdentityParent {
  std::vector<std::uint8_t> platform_local_identity;  // the parent folder's platform key
  std::vector<std::uint8_t> expected_file_identity;   // the identity the parent is expected to carry

  friend bool operator==(const StoredPlatformLocalIdentityParent&, const StoredPlatformLocalIdentityParent&) = default;
};
constexpr auto json_shape(std::type_identity<StoredPlatformLocalIdentityParent>) {
  using T = StoredPlatformLocalIdentityParent;
  return json::variant_record<T>("StoredPreparedPlaceholderParent::PlatformLocalIdentity",
                                 json::field<&T::platform_local_identity>("platform_local_identity"),
                                 json::field<&T::expected_file_identity>("expected_file_identity"))
      .strict();
}

struct StoredPreparedPlaceholderParent
    : std::variant<StoredScopeRootRelativeParent, StoredPlatformLocalIdentityParent> {
  using variant::variant;

  friend bool operator==(const StoredPreparedPlaceholderParent&, const StoredPreparedPlaceholderParent&) = default;
};
constexpr auto json_shape(std::type_identity<StoredPreparedPlaceholderParent>) {
  return json::buffered_internally_tagged<StoredPreparedPlaceholderParent>(
      "StoredPreparedPlaceholderParent", "kind", json::struct_variant("scope_root_relative"),
      json::struct_variant("platform_local_identity"));
}
extern template struct json::ShapeCodec<StoredPreparedPlaceholderParent>;

// The parent as lease facts hold it, and back: a platform identity needs a
// 32-byte key and a 64-byte expected identity, else it is none.
StoredPreparedPlaceholderParent stored_prepared_parent(const PreparedDestinationParent& parent);
std::optional<PreparedDestinationParent> prepared_parent_from_stored(const StoredPreparedPlaceholderParent& stored);

// ---- checksum contract body ----

// The body of an upload checksum contract once its "contract" tag has been
// taken off: an object of exactly the five fields, or an array of them.
json::Result<OrderedMultipartMd5V1> read_upload_checksum_contract_body(const json::Value& body);

// ---- single buffered values ----

namespace buffered_value {
json::Result<std::string> text(const json::Value& v);
json::Result<std::optional<std::string>> optional_text(const json::Value& v);
json::Result<std::optional<bool>> optional_boolean(const json::Value& v);
// "file" or "folder", as a word or a one-key object holding null or {}.
json::Result<RemoteItemKind> item_kind(const json::Value& v);
json::Result<std::optional<RemoteItemKind>> optional_item_kind(const json::Value& v);
json::Result<RemoteApplyCheckpointPhase> stage(const json::Value& v);
json::Result<std::vector<std::uint8_t>> byte_sequence(const json::Value& v);
json::Result<Digest16> bytes16(const json::Value& v);
json::Result<Digest32> bytes32(const json::Value& v);
json::Result<std::uint8_t> byte_value(const json::Value& v);
json::Result<std::uint64_t> u64(const json::Value& v);
json::Result<std::uint32_t> u32(const json::Value& v);
}  // namespace buffered_value

}  // namespace velmora::core
