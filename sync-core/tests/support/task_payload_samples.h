#pragma once

// Sample task-payload texts and the values they read as, shared by the tests
// of the task payload and of the operation payloads that embed it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/remote_apply/task_payload.h"

namespace velmora::test {

// An array of n integers counting up from `first` (wrapping at 256), and
// optionally a last element spelled as given.
inline std::string byte_array(unsigned first, std::size_t n = 32, std::string last = "") {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string((first + i) % 256);
  if (!last.empty()) s += (n ? "," : "") + last;
  return s + "]";
}

// The canonical text of an existing-local binding; `local_object_id` replaces
// that member's value.
inline std::string binding_json(const std::string& local_object_id = byte_array(1),
                                const std::string& fingerprint = "\"fp\"") {
  return "{\"local_object_id\":" + local_object_id + ",\"parent_platform_key\":" + byte_array(200) +
         ",\"component\":\"a.txt\",\"collision_key\":\"a.txt\",\"local_sequence\":4,\"logical_size\":10,"
         "\"fingerprint\":" +
         fingerprint + ",\"authority_generation\":2,\"platform_identity_generation\":3}";
}

// What binding_json() reads as.
inline core::ExistingLocalBinding expected_binding() {
  core::LocalObjectId::Bytes object{};
  core::PlatformKey::Bytes parent{};
  for (std::size_t i = 0; i < 32; ++i) {
    object[i] = static_cast<std::uint8_t>(1 + i);
    parent[i] = static_cast<std::uint8_t>((200 + i) % 256);
  }
  core::ExistingLocalBinding b;
  b.local_object_id = core::LocalObjectId(object);
  b.parent_platform_key = core::PlatformKey(parent);
  b.component = "a.txt";
  b.collision_key = "a.txt";
  b.local_sequence = 4;
  b.logical_size = 10;
  b.fingerprint = "fp";
  b.authority_generation = 2;
  b.platform_identity_generation = 3;
  return b;
}

}  // namespace velmora::test
