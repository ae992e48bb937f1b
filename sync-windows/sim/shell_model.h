#pragma once

// The simulated shell's objects behind the flat calls of item_properties.h
// and com.h: storage files and their lookups, item properties, property
// writes in flight, shell items, the stock error icon, and the COM class
// table. Not for tests: they use machine.h.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/raw/api/api.h"
#include "sim/machine.h"

namespace velmora::winsim {

struct SpItemProperty {
  int refs = 1;
  CustomStateRecord record;
  int fields_set = 0;  // bit 0 Id, bit 1 Value, bit 2 IconResource
};

// One property write: done on a platform thread, then its handler runs.
struct SpAction {
  win::AsyncStatus status = win::AsyncStatus_Started;
  win::HRESULT result = 0;
  bool cancel_requested = false;
  win::AsyncActionCompletedHandler handler = nullptr;
  void* context = nullptr;
  bool handler_called = false;
};

// A class object registered by a local server.
struct ComClass {
  win::GUID clsid{};
  win::IUnknown* factory = nullptr;  // one reference held while registered
  win::DWORD cookie = 0;
};

struct ShellModel {
  std::map<std::uintptr_t, std::u16string> files;        // storage files and handle accessors: their path
  std::map<std::uintptr_t, std::u16string> file_lookups;  // pending GetFileFromPathAsync: the path
  std::map<std::uintptr_t, std::shared_ptr<SpItemProperty>> properties;
  std::map<std::uintptr_t, std::shared_ptr<SpAction>> actions;
  std::map<std::uintptr_t, std::u16string> shell_items;  // and property stores: the item's path
  std::uintptr_t next_object = 0x78000000;
  std::u16string stock_icon_path = u"C:\\Windows\\System32\\imageres.dll";
  int stock_icon_index = -98;
  std::vector<ComClass> classes;
  win::DWORD next_cookie = 1;
};

}  // namespace velmora::winsim
