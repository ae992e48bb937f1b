#pragma once

// Where a placeholder task puts its placeholder: a plain placement under the
// sync root, or an existing local file or folder that is bound to the remote
// item instead of creating a new placeholder.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "model/change/content_binding.h"  // the stored placement form
#include "model/item_state/identity.h"
#include "model/item_state/placement.h"
#include "model/json/shape.h"

namespace velmora::core {

// The local file or folder that a placeholder task binds to its remote item.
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
extern template struct json::ShapeCodec<ExistingLocalBinding>;

// Written without a tag. Read as a plain placement first, so an object that
// carries the keys of both forms is a plain placement.
struct PlaceholderPlacementBinding : std::variant<SerializedPlacement, ExistingLocalBinding> {
  using variant::variant;

  bool is_plain() const noexcept { return index() == 0; }

  friend bool operator==(const PlaceholderPlacementBinding&, const PlaceholderPlacementBinding&) = default;
};

// The plain placement of a placeholder task as read back: rebuilt from its
// stored relative path, and refused with "placement value is unsafe" unless
// the rebuilt collision key is the stored one. A placeholder is created where
// this path points, so the stored texts are not trusted as they are.
json::Result<SerializedPlacement> read_task_placement(const json::Value& v);

}  // namespace velmora::core

namespace velmora::core::json {

// Untagged: a plain placement through `read_task_placement`, else an
// existing local binding.
template <>
struct Codec<PlaceholderPlacementBinding> {
  static Result<PlaceholderPlacementBinding> read(const Value& v);
  static void write(Writer& w, const PlaceholderPlacementBinding& value);
};

}  // namespace velmora::core::json
