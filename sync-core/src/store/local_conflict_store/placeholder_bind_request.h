#pragma once

// The facts that bind an existing local object to the placeholder its item
// is given. Requests are made through `new_placeholder_bind_request`, which
// checks them; nothing else should fill one in.

#include <cstdint>
#include <optional>
#include <string>

#include "model/item_state/identity.h"

namespace velmora::core {

struct PlaceholderBindRequest {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  PlatformKey parent_platform_key;
  std::string component;
  std::string collision_key;
  bool folder = false;
  std::uint64_t logical_size = 0;  // always 0 for a folder
  std::optional<std::string> fingerprint;  // exactly for a file
  std::uint64_t journal_usn = 0;
  std::uint64_t local_sequence = 0;
  std::uint64_t authority_generation = 0;
  std::uint64_t platform_identity_generation = 0;
  std::uint64_t binding_identity_generation = 0;

  friend bool operator==(const PlaceholderBindRequest&, const PlaceholderBindRequest&) = default;
};


// Nothing when the component is not a Windows name component, the collision
// key or a given fingerprint is not a bounded identifier, the sequence or a
// generation is 0, or a fingerprint is given for a folder or missing for a
// file. The identities and the two pass-through numbers are taken as given;
// a folder's size becomes 0.
std::optional<PlaceholderBindRequest> new_placeholder_bind_request(PlaceholderBindRequest facts);

}  // namespace velmora::core
