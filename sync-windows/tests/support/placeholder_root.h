#pragma once

// A registered sync root with two folders below it, its resolver, identity
// blobs of its items, and the facts of an item read the way the engine
// records them (its key and USN).

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "model/item_state/identity.h"
#include "placeholders/parent_resolver/parent_resolver.h"
#include "raw/api/files.h"
#include "raw/file_handle_port.h"
#include "sim/sim_test.h"
#include "support/sync_root.h"

namespace velmora::windows::test {

inline constexpr SyncRootIdentity root_tag{1, 2, 3, 4};

inline std::vector<std::uint8_t> item_blob(std::uint8_t item, std::uint64_t generation = 1) {
  core::PlaceholderIdentity identity;
  identity.root_tag = root_tag;
  identity.identity_generation = generation;
  const auto blob = core::write_placeholder_identity_blob(identity);
  std::vector<std::uint8_t> out(blob.begin(), blob.end());
  out[40] = item;  // inside the link token: one blob per item
  return out;
}

struct PathFacts {
  core::PlatformKey key;
  std::int64_t usn = 0;
};

inline PathFacts facts_of(const std::u16string& path) {
  const win::HANDLE h = win::CreateFileW(path.c_str(), win::FILE_READ_ATTRIBUTES,
                                         win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                         win::OPEN_EXISTING,
                                         win::FILE_FLAG_BACKUP_SEMANTICS | win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  PathFacts facts;
  if (h == nullptr || h == win::INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open the item";
    return facts;
  }
  win::FILE_ID_INFO ids{};
  win::FILE_ATTRIBUTE_TAG_INFO tag{};
  EXPECT_TRUE(win::GetFileInformationByHandleEx(h, win::FileIdInfo, &ids, sizeof ids));
  EXPECT_TRUE(win::GetFileInformationByHandleEx(h, win::FileAttributeTagInfo, &tag, sizeof tag));
  std::array<std::uint8_t, 16> id{};
  std::memcpy(id.data(), ids.FileId.Identifier, 16);
  const bool folder = (tag.FileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.key = core::make_platform_key(folder ? core::PlatformKeyKind::folder : core::PlatformKeyKind::file,
                                      ids.VolumeSerialNumber, id);
  const auto usn = windows_file_handle_port()->read_usn_record(h);
  EXPECT_TRUE(usn.has_value());
  facts.usn = usn.value_or(0);
  win::CloseHandle(h);
  return facts;
}

class PlaceholderRootTest : public winsim::SimTest {
 protected:
  static constexpr const char16_t* root = u"C:\\Sync";
  static constexpr const char16_t* folder = u"C:\\Sync\\a\\b";

  void SetUp() override {
    SimTest::SetUp();
    register_sync_root(sim(), root);
    sim().make_directory(u"C:\\Sync\\a");
    sim().make_directory(folder);
    resolver = new_placeholder_parent_resolver(root, root_tag, 1);
    ASSERT_NE(resolver, nullptr);
  }
  void TearDown() override {
    resolver.reset();
    SimTest::TearDown();
  }

  static std::u16string in_folder(std::u16string_view name) { return std::u16string(folder) + u"\\" + std::u16string(name); }

  // A request to bind the plain file at `name` in the folder where it stands.
  PlaceholderItemRequest bind_request(const std::string& name, std::u16string_view wide_name, std::uint64_t size,
                                      std::uint8_t item) {
    const PathFacts file = facts_of(in_folder(wide_name));
    PlaceholderItemRequest request;
    request.name = name;
    request.mode = MaterializationMode::BindExistingResident;
    request.logical_size = size;
    request.identity = item_blob(item);
    ExpectedItem expected;
    expected.usn = static_cast<std::uint64_t>(file.usn);
    expected.equal_usn = true;
    expected.name = name;
    expected.item_key = file.key;
    expected.parent_key = facts_of(folder).key;
    expected.size = size;
    expected.has_content = true;
    request.expected = expected;
    return request;
  }

  std::shared_ptr<ParentResolver> resolver;
};

}  // namespace velmora::windows::test
