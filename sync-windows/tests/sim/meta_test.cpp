#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "raw/api/api.h"
#include "sim/provider.h"
#include "sim/sim_test.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

std::uint64_t file_id_of(const char16_t* path) {
  win::HANDLE h = win::CreateFileW(path, win::FILE_READ_ATTRIBUTES, 7, nullptr, win::OPEN_EXISTING,
                                   win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  EXPECT_NE(h, win::INVALID_HANDLE_VALUE);
  win::FILE_ID_INFO info{};
  EXPECT_TRUE(win::GetFileInformationByHandleEx(h, win::FileIdInfo, &info, sizeof info));
  win::CloseHandle(h);
  std::uint64_t id = 0;
  std::memcpy(&id, info.FileId.Identifier, 8);
  return id;
}

using MetaSim = SimTest;

TEST_F(MetaSim, a_machine_attached_to_an_earlier_root_keeps_its_facts) {
  auto cf = testing::CloudFiles::load();
  sim().make_directory(u"C:\\Sync");
  ASSERT_EQ(testing::register_root(cf, u"C:\\Sync"), win::S_OK);
  const std::vector<std::uint8_t> identity(64, 0x5A);
  sim().make_placeholder(u"C:\\Sync\\kept.bin", 9000, identity, true);
  sim().make_placeholder(u"C:\\Sync\\replaced.bin", 10, identity, true);
  const std::u16string long_name = u"C:\\Sync\\" + std::u16string(200, u'\u65e5');  // 600 bytes of UTF-8
  sim().make_placeholder(long_name, 20, identity, false);
  sim().add_volume(u'D');
  sim().make_directory(u"D:\\Data");
  const std::uint64_t kept_id = file_id_of(u"C:\\Sync\\kept.bin");
  const std::uint64_t data_id = file_id_of(u"D:\\Data");
  sim().shutdown();

  // Between the runs something outside the simulator replaces one file.
  const auto host = sim_root() / "volumes" / "C" / "Sync" / "replaced.bin";
  std::filesystem::remove(host);
  std::ofstream(host) << "new";

  ASSERT_TRUE(sim().attach(sim_root()));
  const auto kept = sim().placeholder_state(u"C:\\Sync\\kept.bin");
  EXPECT_TRUE(kept.placeholder);
  EXPECT_TRUE(kept.in_sync);
  EXPECT_EQ(kept.identity, identity);
  EXPECT_EQ(kept.size, 9000);
  EXPECT_EQ(file_id_of(u"C:\\Sync\\kept.bin"), kept_id);
  EXPECT_EQ(file_id_of(u"D:\\Data"), data_id);
  EXPECT_FALSE(sim().placeholder_state(u"C:\\Sync\\replaced.bin").placeholder);
  EXPECT_EQ(sim().placeholder_state(long_name).size, 20);
  EXPECT_NE(file_id_of(u"C:\\Sync\\replaced.bin"), kept_id);

  cf = testing::CloudFiles::load();
  std::vector<std::uint8_t> info(1072);
  win::DWORD returned = 0;
  EXPECT_EQ(cf.root_info_by_path(u"C:\\Sync\\kept.bin", win::CF_SYNC_ROOT_INFO_STANDARD, info.data(), 1072, &returned),
            win::S_OK);
}

TEST_F(MetaSim, attaching_where_no_machine_ran_finds_nothing) {
  const auto empty = sim_root() / "elsewhere";
  std::filesystem::create_directories(empty);
  EXPECT_FALSE(sim().attach(empty));
  sim().reset(sim_root());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
