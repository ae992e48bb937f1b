#pragma once

// The Windows Runtime for the calling thread, entered for one piece of work
// and left again on every exit after a successful entry.

#include "raw/api/base.h"
#include "raw/api/storage_provider.h"

namespace velmora::windows {

class RuntimeApartment {
 public:
  RuntimeApartment() : result_(win::RoInitialize(win::RO_INIT_MULTITHREADED)) {}
  ~RuntimeApartment() {
    if (result_ >= 0) win::RoUninitialize();
  }
  RuntimeApartment(const RuntimeApartment&) = delete;
  RuntimeApartment& operator=(const RuntimeApartment&) = delete;
  win::HRESULT result() const { return result_; }

 private:
  win::HRESULT result_;
};

}  // namespace velmora::windows
