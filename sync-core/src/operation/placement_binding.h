#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "item_state/identity.h"
#include "json/shape.h"

namespace velmora::core {

// Stand-in for the plain placement form (a SerializedPlacement) of a
// placeholder task: until serialized placements can be read from a task, only
// the record form is accepted. No value of this type can be made, so its
// reader never matches.
struct SerializedPlacementStandIn {
  SerializedPlacementStandIn() = delete;

  friend bool operator==(const SerializedPlacementStandIn&, const SerializedPlacementStandIn&) = default;
};

}  // namespace velmora::core

template <>
struct velmora::core::json::Codec<velmora::core::SerializedPlacementStandIn> {
  static Result<SerializedPlacementStandIn> read(const Value& v);  // always refuses
  static void write(Writer& w, const SerializedPlacementStandIn& p);
};

namespace velmora::core {

// The local file or folder that a placeholder task binds to its remote item
// instead of creating a new placeholder.
struct ExistingLocalBinding {
  LocalObjectId local_object_id;
  PlatformKey parent_platform_key;  // of the parent folder
  std::string component;            // the name at the target
  std::string collision_key;        // the folded name collisions are checked on
  std::uint64_t local_sequence = 0;
  std::uint64_t logical_size = 0;
  std::optional<std::string> fingerprint;
  std::uint64_t authority_generation = 0;
  std::uint64_t platform_identity_generation = 0;

  friend bool operator==(const ExistingLocalBinding&, const ExistingLocalBinding&) = default;
};

constexpr auto json_shape(std::type_identity<ExistingLocalBinding>) {
  using B = ExistingLocalBinding;
  return json::record<B>("ExistingLocalBinding",                                                 //
                         json::field<&B::local_object_id>("local_object_id"),                    //
                         json::field<&B::parent_platform_key>("parent_platform_key"),            //
                         json::field<&B::component>("component"),                                //
                         json::field<&B::collision_key>("collision_key"),                        //
                         json::field<&B::local_sequence>("local_sequence"),                      //
                         json::field<&B::logical_size>("logical_size"),                          //
                         json::field<&B::fingerprint>("fingerprint"),                            //
                         json::field<&B::authority_generation>("authority_generation"),          //
                         json::field<&B::platform_identity_generation>("platform_identity_generation"));
}

// Where a placeholder task puts its placeholder, written without a tag: the
// forms are tried in order and the first that reads the value wins.
struct PlaceholderPlacementBinding : std::variant<SerializedPlacementStandIn, ExistingLocalBinding> {
  using variant::variant;
  // The plain form cannot be made yet, so a default binding is an empty record.
  PlaceholderPlacementBinding() : variant(std::in_place_type<ExistingLocalBinding>) {}

  friend bool operator==(const PlaceholderPlacementBinding&, const PlaceholderPlacementBinding&) = default;
};

constexpr auto json_shape(std::type_identity<PlaceholderPlacementBinding>) {
  return json::untagged<PlaceholderPlacementBinding>("PlaceholderPlacementBinding");
}

}  // namespace velmora::core
