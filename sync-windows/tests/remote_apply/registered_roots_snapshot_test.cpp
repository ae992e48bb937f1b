#include "remote_apply/registered_roots_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "sim/sim_test.h"
#include "store/db/sql.h"
#include "support/registered_roots_store.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using core::RootPlatformState;

using test::folder_key;

class RegisteredRootsSnapshot : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    std::filesystem::create_directories(sim_root() / "app");
    db = sim_root() / "app" / "sync-state.sqlite";
  }
  // Writes with a plain connection (no store checks, foreign keys off).
  void raw(const std::string& sql) {
    auto conn = core::sql::Connection::open(db.string(), core::sql::OpenMode::read_write);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(sql));
  }
  std::string bytes() {
    std::ifstream in(db, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::filesystem::path db;
};

TEST_F(RegisteredRootsSnapshot, the_registered_roots_are_read_and_the_file_is_left_as_it_was) {
  {
    test::RegisteredRootsStore store(db);
    store.close();
  }
  const auto mtime = std::filesystem::last_write_time(db);
  const std::string image = bytes();
  const auto empty = read_registered_sync_roots_snapshot(db);
  ASSERT_TRUE(empty) << empty.error().describe();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(bytes(), image);
  EXPECT_EQ(std::filesystem::last_write_time(db), mtime);

  std::filesystem::remove(db);
  test::RegisteredRootsStore store(db);
  store.add_root("live", test::root_binding("live", "C:\\Live", folder_key(7), {7}, RootPlatformState::current));
  store.add_root("old", test::retired(test::root_binding("old", "C:\\Old", folder_key(1), {1},
                                                         RootPlatformState::current),
                                      "old"));
  store.store_registry();
  const auto expected = store.roots();
  store.close();
  const auto listed = read_registered_sync_roots_snapshot(db);
  ASSERT_TRUE(listed) << listed.error().describe();
  EXPECT_EQ(*listed, expected);
}

TEST_F(RegisteredRootsSnapshot, a_wrong_schema_or_a_foreign_key_violation_fails_without_a_write) {
  struct Case {
    const char* name;
    std::string sql;
  };
  const Case cases[] = {
      {"schema version 33", "PRAGMA user_version=33"},
      {"schema version 35", "PRAGMA user_version=35"},
      {"a schema object added", "CREATE TABLE stray (x)"},
      {"an authority state without its root", "INSERT INTO root_authority_state VALUES ('ghost', NULL, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db);
    {
      test::RegisteredRootsStore store(db);
      store.add_root("live", test::root_binding("live", "C:\\Live", folder_key(7), {7}, RootPlatformState::current));
      store.store_registry();
      store.close();
    }
    raw(c.sql);
    const auto mtime = std::filesystem::last_write_time(db);
    const std::string image = bytes();
    EXPECT_FALSE(read_registered_sync_roots_snapshot(db));
    EXPECT_EQ(bytes(), image);
    EXPECT_EQ(std::filesystem::last_write_time(db), mtime);
  }
}

TEST_F(RegisteredRootsSnapshot, a_missing_file_a_folder_or_a_link_is_refused_and_the_target_not_opened) {
  EXPECT_FALSE(read_registered_sync_roots_snapshot(db));
  {
    test::RegisteredRootsStore store(sim_root() / "app" / "real.sqlite");
    store.close();
  }
  ASSERT_TRUE(read_registered_sync_roots_snapshot(sim_root() / "app" / "real.sqlite"));
  std::filesystem::create_symlink(sim_root() / "app" / "real.sqlite", db);
  const auto linked = read_registered_sync_roots_snapshot(db);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), core::RootSwitchErrorKind::inventory_unverifiable);
  std::filesystem::remove(db);
  std::filesystem::create_directory(db);
  EXPECT_FALSE(read_registered_sync_roots_snapshot(db));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
