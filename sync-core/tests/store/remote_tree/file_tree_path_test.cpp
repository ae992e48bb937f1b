// A file's path below the sync root: the scope's virtual path, then the
// names from below the scope root down to the file, within the limits.

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "store/remote_tree/file_tree_path.h"
#include "support/fresh_store.h"
#include "support/loose_rows.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;
using Names = std::vector<std::string>;

class FileTreePath : public FreshStoreTest {
 protected:
  // Scope "s" at `virtual_path` rooted at folder "root".
  void scope(const std::string& virtual_path) {
    exec(loose("INSERT INTO sync_scopes(root_key,scope_id,virtual_path,role) VALUES('r','s','" + virtual_path +
               "','owner');INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES('r','s','root');") +
         item("root", "", "Root", "folder"));
  }
  static std::string item(const std::string& id, const std::string& parent, const std::string& name,
                          const std::string& kind, const std::string& scope_id = "s", int tombstone = 0) {
    return loose("INSERT INTO sync_tree_items(root_key,item_id,parent_item_id,scope_id,kind,name,revision,"
                 "modified_unix_ms,tombstone,owner_id) VALUES('r','" + id + "'," +
                 (parent.empty() ? std::string("NULL") : "'" + parent + "'") + ",'" + scope_id + "','" + kind +
                 "','" + name + "',1,0," + std::to_string(tombstone) + ",'o');");
  }
  std::expected<Names, FileTreePathRefusal> path(const std::string& item_id) {
    return resolve_file_tree_path(conn(), RootKey::from("r").value(), "s", item_id);
  }
};

TEST_F(FileTreePath, joins_the_virtual_path_and_the_names_below_the_scope_root) {
  struct Case {
    const char* name;
    std::string virtual_path;
    std::string rows;  // below the scope root "root"; the file is "f"
    std::optional<Names> path;
  };
  const Case cases[] = {
      {"a file right below a scope at the root", "/", item("f", "root", "a.txt", "file"), Names{"a.txt"}},
      {"two folders below a two-part scope", "/Team/Docs",
       item("d1", "root", "x", "folder") + item("d2", "d1", "y", "folder") + item("f", "d2", "a.txt", "file"),
       Names{"Team", "Docs", "x", "y", "a.txt"}},
      {"a trailing slash", "/Team/", item("f", "root", "a.txt", "file"), std::nullopt},
      {"no leading slash", "Team", item("f", "root", "a.txt", "file"), std::nullopt},
      {"an empty part", "/Team//Docs", item("f", "root", "a.txt", "file"), std::nullopt},
      {"the item is a folder", "/", item("f", "root", "d", "folder"), std::nullopt},
      {"a file above the item", "/", item("d1", "root", "x", "file") + item("f", "d1", "a.txt", "file"),
       std::nullopt},
      {"a deleted item", "/", item("f", "root", "a.txt", "file", "s", 1), std::nullopt},
      {"an item of another scope", "/", item("f", "root", "a.txt", "file", "t"), std::nullopt},
      {"a loop", "/", item("d1", "d2", "x", "folder") + item("d2", "d1", "y", "folder") + item("f", "d1", "a", "file"),
       std::nullopt},
      {"a chain that ends above nothing", "/", item("d1", "", "x", "folder") + item("f", "d1", "a.txt", "file"),
       std::nullopt},
      {"a name of 1024 bytes", "/", item("f", "root", std::string(1024, 'n'), "file"), Names{std::string(1024, 'n')}},
      {"a name of 1025 bytes", "/", item("f", "root", std::string(1025, 'n'), "file"), std::nullopt},
      {"a dot-dot name", "/", item("d1", "root", "..", "folder") + item("f", "d1", "a", "file"), std::nullopt},
      {"a backslash", "/", item("f", "root", "a\\b", "file"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    scope(c.virtual_path);
    exec(c.rows);
    auto names = path("f");
    ASSERT_EQ(names.has_value(), c.path.has_value());
    if (names) EXPECT_EQ(*names, *c.path);
  }
}

TEST_F(FileTreePath, the_scope_root_itself_is_no_file_path) {
  scope("/");
  exec("UPDATE sync_tree_items SET kind='file' WHERE item_id='root'");
  EXPECT_FALSE(path("root"));
}

// A chain of `named` items below the scope root: the file and named-1
// folders, one-letter names.
TEST_F(FileTreePath, holds_at_most_128_components_and_4096_bytes) {
  auto chain = [&](int named, const std::string& virtual_path, std::size_t name_bytes = 1) {
    SetUp();
    scope(virtual_path);
    std::string rows;
    std::string parent = "root";
    for (int i = 1; i < named; ++i) {
      rows += item("d" + std::to_string(i), parent, std::string(name_bytes, 'x'), "folder");
      parent = "d" + std::to_string(i);
    }
    exec(rows + item("f", parent, std::string(name_bytes, 'x'), "file"));
    return path("f");
  };
  EXPECT_TRUE(chain(128, "/"));
  EXPECT_FALSE(chain(129, "/"));
  EXPECT_TRUE(chain(126, "/A/B"));
  EXPECT_FALSE(chain(127, "/A/B"));
  // Three folders of 1024 bytes, the file's name and three slashes.
  auto sized = [&](std::size_t last) {
    SetUp();
    scope("/");
    exec(item("d1", "root", std::string(1024, 'a'), "folder") + item("d2", "d1", std::string(1024, 'b'), "folder") +
         item("d3", "d2", std::string(1024, 'c'), "folder") + item("f", "d3", std::string(last, 'd'), "file"));
    return path("f");
  };
  EXPECT_TRUE(sized(1021));   // 3*1024 + 1021 + 3 = 4096
  EXPECT_FALSE(sized(1022));  // 4097
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
