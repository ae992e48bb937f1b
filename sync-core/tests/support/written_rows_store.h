#pragma once

// A store file of root-a whose rows a test writes as a damaged file or
// another build could have left them: the schema's own checks and
// references off. The open-time row checks are then asked about them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "support/temp_dir.h"

namespace velmora::test {

inline std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WrittenRowsStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    std::filesystem::remove(path());
    auto s = core::create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
    write("INSERT INTO sync_roots(root_key) VALUES ('root-a');");
  }
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  void write(const std::string& sql) {
    auto c = core::sql::Connection::open(path(), core::sql::OpenMode::read_write);
    ASSERT_TRUE(c);
    auto r = c->execute_batch("PRAGMA ignore_check_constraints=ON; PRAGMA foreign_keys=OFF;" + sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }
};

}  // namespace velmora::test
