#include "store/local_objects/folder_ancestry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/schema_db.h"
#include "support/written_rows_store.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::core;

// Object `id` holding key `key`, placed under the object holding `parent`.
std::string object_row(std::uint8_t id, std::uint8_t key, std::uint8_t parent) {
  return "INSERT INTO local_objects VALUES ('root-a'," + blob(32, id) + "," + blob(32, key) +
         ",1,100,NULL,NULL,'file','present','clean',NULL,NULL," +
         replaced(placement("x"), std::string(64, 'a'), hex(32, parent)) + ",5,0,1,NULL,NULL,NULL,NULL,'ev',0,1);";
}

class FolderAncestry : public WrittenRowsStoreTest {};

TEST_F(FolderAncestry, the_walk_lists_the_objects_from_below_the_folder_down) {
  const std::vector<std::uint8_t> folder(32, 0xf0);
  write(object_row(0x0a, 0x1a, 0xf0) + object_row(0x0b, 0x1b, 0x1a) + object_row(0x0e, 0x1e, 0x77) +
        object_row(0x0c, 0x1c, 0x1d) + object_row(0x0d, 0x1d, 0x1c));
  auto c = sql::Connection::open(path(), sql::OpenMode::read_only);
  ASSERT_TRUE(c);
  const auto walk = [&](std::uint8_t id) {
    return local_object_ancestry_under_folder(*c, as_root("root-a"), filled<LocalObjectId>(id), folder);
  };
  const auto a = filled<LocalObjectId>(0x0a);
  const auto b = filled<LocalObjectId>(0x0b);
  struct Case {
    const char* name;
    std::uint8_t start;
    std::optional<std::vector<LocalObjectId>> expected;
  };
  const std::vector<Case> cases = {
      {"directly below", 0x0a, std::vector<LocalObjectId>{a}},
      {"two levels below", 0x0b, std::vector<LocalObjectId>{a, b}},
      {"parent not in the store", 0x0e, std::nullopt},
      {"a cycle of parents", 0x0c, std::nullopt},
      {"unknown object", 0x55, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = walk(k.start);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, k.expected);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
