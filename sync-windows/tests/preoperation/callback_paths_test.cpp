#include "preoperation/callback_paths.h"

#include <gtest/gtest.h>

#include "sim/sim_test.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

// The platform's ordinal comparison comes from the simulated machine.
using CallbackPaths = winsim::SimTest;

TEST_F(CallbackPaths, root_paths_split_below_the_drive) {
  const PathComponents expected{"Data", "Team", "Sync"};
  EXPECT_EQ(root_path_components("C:\\Data\\Team\\Sync"), expected);
  EXPECT_EQ(root_path_components("\\\\?\\C:\\Data\\Team\\Sync"), expected);
  EXPECT_EQ(root_path_components("C:/Sync"), root_path_components("C:\\Sync"));
  EXPECT_FALSE(root_path_components("C:\\"));
  EXPECT_FALSE(root_path_components("C:"));
  EXPECT_FALSE(root_path_components("\\\\server\\share\\Sync"));
  EXPECT_FALSE(root_path_components("C:\\Data\\..\\Sync"));
}

TEST_F(CallbackPaths, callback_paths_become_relative_to_the_root) {
  const PathComponents root{"Data", "Team", "Sync"};
  struct Case {
    std::u16string path;
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {u"\\Data\\team\\SYNC\\Docs\\a.txt", "Docs\\a.txt"},
      {u"\\Data\\Team\\Sync", std::nullopt},
      {u"\\Data\\Team", std::nullopt},
      {u"\\Data\\Team\\Sync2\\x", std::nullopt},
      {u"\\Data\\Team\\Sync\\", std::nullopt},
      {u"\\\\server\\share\\x", std::nullopt},
      {u"\\Data\\Team\\Sync\\a:b", std::nullopt},
      {u"\\Data\\Team\\Sync\\a/b", std::nullopt},
      {u"\\Data\\Team\\Sync\\a.", std::nullopt},
      {u"\\Data\\Team\\Sync\\a ", std::nullopt},
      {u"\\Data\\Team\\Sync\\..\\x", std::nullopt},
      {u"\\Data\\Team\\Sync\\what?", std::nullopt},
      {u"\\Data\\Team\\Sync\\a\x01", std::nullopt},
      {u"\\Data\\Team\\Sync\\" + std::u16string(255, u'n'), std::string(255, 'n')},
      {u"\\Data\\Team\\Sync\\" + std::u16string(256, u'n'), std::nullopt},
      {u"\\Data\\Team\\Sync\\" + std::u16string(1, u'\xD800'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size());
    EXPECT_EQ(relative_path_under_root(root, c.path), c.relative);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
