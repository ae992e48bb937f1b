#pragma once

// Stored vocabularies of planned remote-apply and placeholder tasks.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/json/shape.h"

namespace velmora::core {

enum class PlaceholderMaterializationMode : std::uint8_t {
  create_if_missing,
  inspect_only,
  bind_existing_resident,
  restore_existing_exact_link,
};
constexpr auto json_shape(std::type_identity<PlaceholderMaterializationMode>) {
  return json::unit_enum<PlaceholderMaterializationMode>("PlaceholderMaterializationMode", "CreateIfMissing",
                                                         "InspectOnly", "BindExistingResident",
                                                         "RestoreExistingExactLink");
}

enum class RemoteApplyTaskEffect : std::uint8_t {
  update_online_only,
  invalidate_online_only,
  refresh_resident,
  relocate_same_link,
  remove_same_link,
  dehydrate_residency,
};
constexpr auto json_shape(std::type_identity<RemoteApplyTaskEffect>) {
  return json::unit_enum<RemoteApplyTaskEffect>("RemoteApplyTaskEffect", "UpdateOnlineOnly", "InvalidateOnlineOnly",
                                                "RefreshResident", "RelocateSameLink", "RemoveSameLink",
                                                "DehydrateResidency");
}

enum class PlaceholderItemKind : std::uint8_t { file, folder };
constexpr auto json_shape(std::type_identity<PlaceholderItemKind>) {
  return json::unit_enum<PlaceholderItemKind>("PlaceholderItemKind", "File", "Folder");
}

// The guards of a remote-apply task; only ExpectedRevision carries a value.
namespace precondition {
struct ItemActive {
  friend bool operator==(const ItemActive&, const ItemActive&) = default;
};
struct ExpectedRevision {
  std::uint64_t revision = 0;
  friend bool operator==(const ExpectedRevision&, const ExpectedRevision&) = default;
};
struct ParentPlacementResolvable {
  friend bool operator==(const ParentPlacementResolvable&, const ParentPlacementResolvable&) = default;
};
struct NoDurableLink {
  friend bool operator==(const NoDurableLink&, const NoDurableLink&) = default;
};
struct TargetVacant {
  friend bool operator==(const TargetVacant&, const TargetVacant&) = default;
};
struct CanonicalTargetInspection {
  friend bool operator==(const CanonicalTargetInspection&, const CanonicalTargetInspection&) = default;
};
}  // namespace precondition

struct RemoteApplyPrecondition
    : std::variant<precondition::ItemActive, precondition::ExpectedRevision, precondition::ParentPlacementResolvable,
                   precondition::NoDurableLink, precondition::TargetVacant, precondition::CanonicalTargetInspection> {
  using variant::variant;
  friend bool operator==(const RemoteApplyPrecondition&, const RemoteApplyPrecondition&) = default;
};
constexpr auto json_shape(std::type_identity<RemoteApplyPrecondition>) {
  return json::tagged<RemoteApplyPrecondition>(
      "RemoteApplyPrecondition", json::unit("ItemActive"),
      json::newtype<&precondition::ExpectedRevision::revision>("ExpectedRevision"),
      json::unit("ParentPlacementResolvable"), json::unit("NoDurableLink"), json::unit("TargetVacant"),
      json::unit("CanonicalTargetInspection"));
}
extern template struct json::ShapeCodec<RemoteApplyPrecondition>;

}  // namespace velmora::core
