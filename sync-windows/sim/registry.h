#pragma once

// The simulated registry: two hives (machine and current user) of keys with
// values. Names compare without regard to case and keep the case they were
// created with; subkeys enumerate in folded-name order, values in the order
// they were first set. Not for tests: they use machine.h or the Reg* calls.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/raw/api/api.h"

namespace velmora::winsim {

struct RegValue {
  std::u16string name;
  win::DWORD type = 0;
  std::vector<std::uint8_t> data;
};

struct RegKey {
  std::u16string name;
  std::vector<RegValue> values;
  std::map<std::u16string, std::shared_ptr<RegKey>> children;  // by folded name
  bool deleted = false;
};

struct RegHandle {
  std::shared_ptr<RegKey> key;
  win::REGSAM access = 0;
};

struct Registry {
  std::shared_ptr<RegKey> machine = std::make_shared<RegKey>();
  std::shared_ptr<RegKey> user = std::make_shared<RegKey>();
  std::map<std::uintptr_t, RegHandle> handles;
  std::uintptr_t next_handle = 0x70000000;
};

}  // namespace velmora::winsim
