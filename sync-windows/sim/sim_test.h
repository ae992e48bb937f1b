#pragma once

// Test fixture over the simulated machine: a fresh simulator root per test
// (made with mkdtemp, removed afterwards), the machine reset onto it, and
// every platform thread joined at teardown.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "sim/machine.h"

namespace velmora::winsim {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-winsim-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    machine().reset(root_);
  }

  void TearDown() override {
    machine().shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  Machine& sim() { return machine(); }
  const std::filesystem::path& sim_root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace velmora::winsim
