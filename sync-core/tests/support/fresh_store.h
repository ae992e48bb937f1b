#pragma once

// A new, empty store per test, opened the way a sync run opens it. Table
// tests call SetUp() again to start each case from an empty file.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store/db/state_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {

class FreshStoreTest : public TempDirTest {
 public:
  void SetUp() override {
    store_.reset();
    std::filesystem::remove(path());
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  std::string path() const { return dir_.file("sync-state.sqlite"); }
  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }

  void exec(const std::string& sql) {
    auto r = conn().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
  }
  // Every row of every table, to show a refused call changed nothing.
  std::string tables() { return image(conn()); }

 protected:
  std::optional<core::StateStore> store_;
};

}  // namespace velmora::test
