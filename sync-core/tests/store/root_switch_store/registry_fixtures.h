#pragma once

// Registry documents for the root switch tests: a sample that holds one
// entry of each interesting kind, and helpers to bend single fields.

#include <cstdint>
#include <string>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "store/root_switch_store/registry_document.h"

namespace velmora::core::test_registry {

inline Digest32 filled32(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

inline std::array<std::uint8_t, 16> filled16(std::uint8_t b) {
  std::array<std::uint8_t, 16> d;
  d.fill(b);
  return d;
}

// A well-formed folder platform key ("VLWK", format 1, folder) whose last 24
// bytes are `fill`; the store's open checks insist on the encoding.
inline PlatformKey folder_key(std::uint8_t fill) {
  PlatformKey::Bytes b;
  b.fill(fill);
  b[0] = 'V';
  b[1] = 'L';
  b[2] = 'W';
  b[3] = 'K';
  b[4] = 1;
  b[5] = 2;
  b[6] = 0;
  b[7] = 0;
  return PlatformKey(b);
}

inline const Digest32 account = filled32(0xa1);
inline const Digest32 environment = filled32(0xb2);
inline const Digest32 writer = filled32(0xc3);
inline const RootSwitchOperationId switch_operation = filled16(0x05);
// C:\Users and C:\Users\me.
inline const PlatformKey users_folder = folder_key(0xf0);
inline const PlatformKey home_folder = folder_key(0xf1);

// An entry whose identity facts follow from `n`: directory folder_key(n),
// registration tag sixteen n's.
inline RetainedRootBinding binding(const std::string& root_key, const std::string& path, std::uint8_t n,
                                   RootPlatformState phase) {
  RetainedRootBinding e;
  e.root_key_digest = sha256(root_key);
  e.canonical_path = path;
  e.directory_identity = folder_key(n);
  e.ancestor_identities = {users_folder, home_folder};
  e.account_binding = account;
  e.environment_binding = environment;
  e.registration_tag = filled16(n);
  e.provider_version = 1;
  e.phase = phase;
  return e;
}

inline DurableRootRetirement facts(const std::string& root_key, std::uint64_t session, std::uint64_t provider,
                                   std::uint64_t authority, std::uint64_t registry_revision) {
  DurableRootRetirement f;
  f.root_key = root_key;
  f.session_generation = session;
  f.provider_generation = provider;
  f.authority_generation = authority;
  f.writer_incarnation = writer;
  f.registry_revision = registry_revision;
  f.operation = switch_operation;
  return f;
}

// Sets a retired entry's receipt to the one its facts give.
inline void reseal(RetainedRootBinding& e) {
  e.retirement_receipt = *owned_root_retirement_digest(e, *e.retirement_facts);
}

// Revision 4: a root retired by a switch (authority generation 2), the
// switch's target now current and disconnected in an orderly way (authority
// generation 1), and a first registration still pending on another drive.
inline RootSwitchRegistry sample() {
  RetainedRootBinding old_root = binding("old-root", "C:\\Users\\me\\Old", 1, RootPlatformState::retired);
  old_root.operation = switch_operation;
  old_root.retirement_facts = facts("old-root", 3, 4, 2, 2);
  reseal(old_root);

  RetainedRootBinding new_root = binding("new-root", "C:\\Users\\me\\New", 2, RootPlatformState::current);
  new_root.operation = switch_operation;
  new_root.normal_disconnect = facts("new-root", 5, 6, 1, 3);

  RetainedRootBinding pending = binding("pending-root", "D:\\Pending", 3, RootPlatformState::registration_pending);
  pending.ancestor_identities = {};

  RootSwitchRegistry r;
  r.version = 1;
  r.revision = 4;
  r.roots = {old_root, new_root, pending};
  return r;
}

}  // namespace velmora::core::test_registry
