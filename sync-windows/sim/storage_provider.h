#pragma once

// The simulated storage-provider service: its registrations (written into
// the machine's manager key, with a class id it assigns, as the platform
// does), storage folder objects and their asynchronous lookups. Not for
// tests: they use machine.h.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/raw/api/api.h"

namespace velmora::winsim {

struct SpRegistration {
  win::StorageProviderSyncRootInfo info;  // Path is null here
  std::u16string folder;
};

struct SpLookup {
  std::u16string folder;
  win::HRESULT error = 0;
  int polls_left = 0;  // status reads before it completes; -1 never
  bool cancelled = false;
};

struct StorageProviderState {
  std::vector<SpRegistration> registrations;  // in registration order
  std::map<std::uintptr_t, std::u16string> folders;
  std::map<std::uintptr_t, SpLookup> lookups;
  std::uintptr_t next_object = 0x60000000;
  int lookup_polls = 0;
  std::uint32_t next_class = 1;
};

}  // namespace velmora::winsim
