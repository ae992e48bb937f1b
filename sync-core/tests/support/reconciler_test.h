#pragma once

// A reconciler over a store file created fresh in the test's own folder.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "reconciler/reconciler.h"
#include "store/db/sql.h"
#include "support/store_file_test.h"
#include "support/temp_dir.h"

namespace velmora::test {

class ReconcilerTest : public TempDirTest {
 protected:
  void SetUp() override { open_reconciler(); }

  // Opens the file again under a new reconciler, as a new sync run would.
  void open_reconciler() {
    reconciler_.reset();
    auto store = core::create_state_store_file(dir_.file("sync-state.sqlite"));
    ASSERT_TRUE(store) << store.error().describe();
    auto opened = core::Reconciler::open(std::move(*store));
    ASSERT_TRUE(opened) << opened.error().describe();
    reconciler_.emplace(std::move(*opened));
  }

  core::Reconciler& rec() { return *reconciler_; }
  core::sql::Connection& conn() { return rec().store().connection(); }
  void exec(std::string_view sql) { exec_sql(conn(), sql); }
  void seed_unchecked(std::string_view sql) { exec_sql_unchecked(conn(), sql); }
  std::string text(std::string_view q) { return query_text(conn(), q); }

  std::optional<core::Reconciler> reconciler_;
};

}  // namespace velmora::test
