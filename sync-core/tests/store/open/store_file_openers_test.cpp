#include "store/open/store_file_openers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "store/db/sql.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using K = RootSwitchErrorKind;
using V = StoreValidationFailure;

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StoreFileOpeners : public test::TempDirTest {
 public:
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string path() const { return dir_.file("sync-state.sqlite"); }

  void make_store() {
    auto s = create_state_store_file(path());
    ASSERT_TRUE(s) << s.error().describe();
  }
  void write(const std::string& sql) {
    auto c = sql::Connection::open(path(), sql::OpenMode::read_write_create);
    ASSERT_TRUE(c);
    auto r = c->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n in " << sql;
  }

  // Every opener, and the status reader, by name.
  using Opener = std::function<std::expected<StateStore, RootSwitchStoreError>(const std::string&)>;
  std::vector<std::pair<const char*, Opener>> openers() const {
    return {{"read-write", [](const std::string& p) { return open_state_store_file(p); }},
            {"existing", [](const std::string& p) { return open_existing_state_store(p); }},
            {"at", [](const std::string& p) { return open_state_store_at(p); }},
            {"status", [](const std::string& p) -> std::expected<StateStore, RootSwitchStoreError> {
               auto s = read_root_switch_status(p);
               if (!s) return std::unexpected(std::move(s.error()));
               return std::unexpected(K::registry_stale);  // a sign that the status was read
             }}};
  }
};

TEST_F(StoreFileOpeners, missing_file_is_not_created) {
  for (const auto& [name, open] : openers()) {
    SCOPED_TRACE(name);
    if (std::string_view(name) == "status") continue;
    auto s = open(path());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), K::inventory_unverifiable) << s.error().describe();
    EXPECT_FALSE(std::filesystem::exists(path()));
  }
  auto status = read_root_switch_status(path());
  ASSERT_TRUE(status) << status.error().describe();
  EXPECT_FALSE(status->store_exists);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(StoreFileOpeners, paths_that_are_not_plain_files) {
  struct Case {
    const char* name;
    std::function<void(StoreFileOpeners&)> make;
  };
  const std::vector<Case> cases = {
      {"directory", [](auto& t) { std::filesystem::create_directory(t.path()); }},
      {"symbolic link to a good store",
       [](auto& t) {
         auto s = create_state_store_file(t.file("real.sqlite"));
         ASSERT_TRUE(s);
         std::filesystem::create_symlink(t.file("real.sqlite"), t.path());
       }},
      {"dangling symbolic link", [](auto& t) { std::filesystem::create_symlink(t.file("nowhere"), t.path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path());
    c.make(*this);
    for (const auto& [name, open] : openers()) {
      SCOPED_TRACE(name);
      auto s = open(path());
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), K::inventory_unverifiable) << s.error().describe();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("nowhere")));
  }
}

TEST_F(StoreFileOpeners, files_that_are_not_a_current_store_stay_untouched) {
  struct Case {
    const char* name;
    std::function<void(StoreFileOpeners&)> make;
    V reason;
  };
  const std::vector<Case> cases = {
      {"zero bytes", [](auto& t) { std::ofstream(t.path(), std::ios::binary); }, V::unsupported_schema_version},
      {"unversioned with a table", [](auto& t) { t.write("CREATE TABLE t (x);"); }, V::nonempty_unversioned_store},
      {"older version", [](auto& t) { t.write("CREATE TABLE t (x); PRAGMA user_version = 33;"); },
       V::unsupported_schema_version},
      {"current version with a foreign-key violation",
       [](auto& t) {
         t.make_store();
         t.write("INSERT INTO operation_tasks VALUES ('no-such-root', 'a', 'plan', 1, 'upsert_metadata', 'metadata',"
                 " 'p4_background', '[]', '[]', NULL, '[]', '{}', 'key-a', 1);");
       },
       V::foreign_key_violation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    c.make(*this);
    const auto before = file_bytes(path());
    for (const auto& [name, open] : openers()) {
      SCOPED_TRACE(name);
      auto s = open(path());
      ASSERT_FALSE(s);
      ASSERT_TRUE(s.error().is_database()) << s.error().describe();
      const StoreError& e = *s.error().database();
      EXPECT_EQ(e.database.operation, StoreOperation::migration) << e.describe();
      EXPECT_EQ(e.database.kind, StoreErrorKind::incompatible_schema) << e.describe();
      EXPECT_EQ(e.database.validation, c.reason) << e.describe();
      EXPECT_EQ(file_bytes(path()), before) << "a refused file must stay byte-identical";
    }
    for (const char* suffix : {"-journal", "-wal"}) EXPECT_FALSE(std::filesystem::exists(path() + suffix));
  }
}

TEST_F(StoreFileOpeners, current_store_opens_for_reading_and_for_writing) {
  make_store();
  {
    auto rw = open_state_store_file(path());
    ASSERT_TRUE(rw) << rw.error().describe();
    auto w = rw->connection().execute("INSERT INTO sync_roots (root_key) VALUES ('r')", {}, sql::Caching::uncached);
    EXPECT_TRUE(w) << w.error().describe();
  }
  for (const auto& [name, open] : openers()) {
    if (std::string_view(name) == "read-write" || std::string_view(name) == "status") continue;
    SCOPED_TRACE(name);
    auto ro = open(path());
    ASSERT_TRUE(ro) << ro.error().describe();
    auto n = ro->connection().query_i64("SELECT COUNT(*) FROM sync_roots", {}, sql::Caching::uncached);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    auto w = ro->connection().execute("INSERT INTO sync_roots (root_key) VALUES ('s')", {}, sql::Caching::uncached);
    ASSERT_FALSE(w) << "a read-only handle must not write";
    EXPECT_EQ(w.error().primary_code(), 8);  // SQLITE_READONLY
  }
  auto status = read_root_switch_status(path());
  ASSERT_TRUE(status) << status.error().describe();
  EXPECT_TRUE(status->store_exists);
  EXPECT_EQ(status->state.kind, RootSwitchState::Kind::absent);
}

// The writing handle is opened without proving the store again when the
// probe's proof still holds for it (rollback journal), and proved again when
// it cannot (write-ahead logging, where a writer may commit in between).
// Either way it is the whole store handle: foreign keys enforced, its
// temporary tables made, and it writes.
TEST_F(StoreFileOpeners, the_writing_handle_is_complete_whether_or_not_the_proof_carried_over) {
  struct Case {
    const char* name;
    const char* journal;
  };
  const std::vector<Case> cases = {{"rollback journal", "PRAGMA journal_mode=DELETE;"},
                                   {"write-ahead log", "PRAGMA journal_mode=WAL;"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
    make_store();
    write(c.journal);
    write("INSERT INTO sync_roots (root_key) VALUES ('r');");
    auto rw = open_state_store_file(path());
    ASSERT_TRUE(rw) << rw.error().describe();
    auto& conn = rw->connection();
    auto keys = conn.query_i64("PRAGMA foreign_keys", {}, sql::Caching::uncached);
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, 1);
    auto temp = conn.query_i64("SELECT COUNT(*) FROM temp.sqlite_schema WHERE name IN"
                               " ('local_conflict_targeted_witnesses','local_conflict_retired_projection_observations')",
                               {}, sql::Caching::uncached);
    ASSERT_TRUE(temp);
    EXPECT_EQ(*temp, 2);
    auto violation = conn.execute("INSERT INTO operation_tasks VALUES ('no-such-root', 'a', 'plan', 1,"
                                  " 'upsert_metadata', 'metadata', 'p4_background', '[]', '[]', NULL, '[]', '{}',"
                                  " 'key-a', 1)",
                                  {}, sql::Caching::uncached);
    EXPECT_FALSE(violation) << "foreign keys are enforced on the writing handle";
    auto w = conn.execute("INSERT INTO sync_roots (root_key) VALUES ('s')", {}, sql::Caching::uncached);
    EXPECT_TRUE(w) << w.error().describe();
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
