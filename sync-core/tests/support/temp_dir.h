#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace velmora::test {

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Fixture base with a temp folder.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

}  // namespace velmora::test
