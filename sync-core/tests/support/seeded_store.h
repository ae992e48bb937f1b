#pragma once

// A state store whose rows are written once per test into a template file;
// each table case then starts from a copy of it, which is much cheaper than
// creating the schema again. A fixture says what the rows are in seed().

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"

namespace velmora::test {

class SeededStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    {
      auto s = core::create_state_store_file(template_path());
      ASSERT_TRUE(s.has_value()) << s.error().describe();
      store_.emplace(std::move(*s));
      seed();
      store_.reset();
    }
    reset();
  }

  // Writes the rows every case starts from, through conn().
  virtual void seed() = 0;

  // A fresh database file holding only the seeded rows; table tests start
  // each case from here, since the operations open transactions of their own.
  void reset() {
    store_.reset();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    std::filesystem::copy_file(template_path(), path());
    reopen();
  }

  // Closes the store and opens the file again, as after a restart.
  void reopen() {
    store_.reset();
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s.has_value()) << s.error().describe();
    store_.emplace(std::move(*s));
  }

  std::string path() const { return dir_.file("sync-state.sqlite"); }
  std::string template_path() const { return dir_.file("seeded.sqlite"); }
  core::StateStore& store() { return *store_; }
  core::sql::Connection& conn() { return store_->connection(); }

  // The one text value the query reads; empty (and a failure) when it reads none.
  std::string text(std::string_view sql) {
    auto r = conn().query_single_row(sql, {}, [](const core::sql::Row& row) { return row.text(0); },
                                     core::sql::Caching::uncached);
    EXPECT_TRUE(r.has_value()) << sql;
    return r ? *r : std::string();
  }
  std::string snapshot() { return image(conn()); }

 private:
  std::optional<core::StateStore> store_;
};

}  // namespace velmora::test
