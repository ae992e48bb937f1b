#include "preservation/native_operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "raw/api/api.h"
#include "raw/owned_file_handle.h"
#include "sim/sim_test.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using namespace preservation_code;

TEST(PreservationNames, components_are_single_names_of_at_most_255_units) {
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {std::string(253, 'a') + astral, true},
      {std::string(254, 'a') + astral, false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"...", true},
      {"\xFF", false},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_component(c.name), c.valid) << c.name.size();
}

class NativeOperations : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Dest");
    sim().make_directory(u"C:\\Dest\\Inner");
    sim().write_file(u"C:\\Dest\\taken.txt", "old");
    auto opened = open_handle_for_identity("C:\\Dest");
    ASSERT_TRUE(opened.has_value());
    dest = std::move(*opened);
  }
  bool exists(const char16_t* path) { return std::filesystem::exists(*sim().host_path(path)); }
  OwnedHandle dest;
};

TEST_F(NativeOperations, entries_are_created_opened_renamed_and_deleted_relative_to_an_open_folder) {
  auto created = create_child_new(dest.get(), "new.txt", false);
  ASSERT_TRUE(created.has_value() && created->has_value());
  auto again = create_child_new(dest.get(), "NEW.TXT", false);  // a collision is an answer, not a failure
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  created->reset();
  auto missing = open_child_for_delete(dest.get(), "missing.txt", false);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  auto inner = open_or_create_folder(dest.get(), "Inner", false);
  ASSERT_TRUE(inner.has_value() && inner->has_value());
  auto moving = open_child_for_move(dest.get(), "new.txt");
  ASSERT_TRUE(moving.has_value() && moving->has_value());
  EXPECT_EQ(rename_under_handle((*moving)->get(), dest.get(), "taken.txt"), destination_collision);
  EXPECT_EQ(rename_under_handle_nt((*moving)->get(), dest.get(), "taken.txt"), destination_collision);
  EXPECT_EQ(sim().read_host_file(u"C:\\Dest\\taken.txt"), "old");
  EXPECT_EQ(rename_under_handle((*moving)->get(), dest.get(), ".."), verification_failed);
  EXPECT_EQ(rename_under_handle_nt((*moving)->get(), dest.get(), std::string(256, 'n')), verification_failed);
  EXPECT_EQ(rename_under_handle_nt((*moving)->get(), (*inner)->get(), "moved.txt"), success);
  EXPECT_TRUE(exists(u"C:\\Dest\\Inner\\moved.txt"));
  EXPECT_FALSE(exists(u"C:\\Dest\\new.txt"));
  EXPECT_EQ(rename_under_handle((*moving)->get(), dest.get(), "back.txt"), success);
  EXPECT_TRUE(exists(u"C:\\Dest\\back.txt"));
  moving->reset();

  auto doomed = open_child_for_delete(dest.get(), "back.txt", false);
  ASSERT_TRUE(doomed.has_value() && doomed->has_value());
  EXPECT_EQ(delete_by_handle((*doomed)->get()), success);
  doomed->reset();
  EXPECT_FALSE(exists(u"C:\\Dest\\back.txt"));

  EXPECT_EQ(open_child_file_for_read(dest.get(), "a\\b").error(), stale_action);
  EXPECT_EQ(open_child_file_for_read(dest.get(), "absent").error(), access_or_space_unavailable);
  auto readable = open_child_file_for_read(dest.get(), "taken.txt");
  ASSERT_TRUE(readable.has_value());
  EXPECT_TRUE(seek_file(readable->get()).has_value());
  EXPECT_EQ(query_end_of_file(readable->get()), 3);
  EXPECT_EQ(is_single_link_regular_file(readable->get()), true);
  EXPECT_EQ(is_single_link_regular_file(dest.get()), false);
}

TEST_F(NativeOperations, keys_paths_and_ids_read_from_handles) {
  sim().make_directory(u"C:\\Target");
  sim().make_link(u"C:\\Dest\\Junction", u"C:\\Target", true);
  EXPECT_EQ(open_plain_folder_path("C:\\Dest\\Junction").error(), verification_failed);
  EXPECT_EQ(open_plain_folder_path("C:\\Absent").error(), recovery_area_unavailable);
  auto junction = open_handle_for_identity("C:\\Dest\\Junction");
  ASSERT_TRUE(junction.has_value());
  const auto key = platform_key_of_handle(junction->get());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(core::check_platform_key(key->view()), core::PlatformKeyKind::folder);  // a reparse point still a folder
  EXPECT_EQ(is_plain_folder(junction->get()), false);

  const auto ids = query_id_and_creation(dest.get());
  ASSERT_TRUE(ids.has_value());
  auto by_id = open_by_extended_id(dest.get(), ids->id.file_id);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(platform_key_of_handle(by_id->get()), platform_key_of_handle(dest.get()));
  EXPECT_EQ(open_by_extended_id_no_recall(dest.get(), std::array<std::uint8_t, 16>{0xFF, 0xFF, 0xFF}).error(),
            recovery_area_unavailable);

  // A final path longer than the first 512-unit buffer comes back whole.
  std::u16string deep = u"C:\\Dest";
  std::string expected = "\\\\?\\C:\\Dest";
  for (int i = 0; i < 4; ++i) {
    deep += u"\\" + std::u16string(200, static_cast<char16_t>(u'a' + i));
    expected += "\\" + std::string(200, static_cast<char>('a' + i));
    sim().make_directory(deep);
  }
  auto far = open_plain_folder_path(expected.substr(4));
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(query_final_path(far->get()), expected);
  EXPECT_EQ(flush_destination_folder(nullptr), destination_flush_failed);
  EXPECT_EQ(open_path_for_delete("C:\\Absent").error(), recovery_area_unavailable);
}


// A file the user made read-only is neither deleted nor replaced by any of
// the system's own deletes and replacing moves: each refuses and leaves it
// as it was (the platform refuses, and nothing asks it to ignore the
// attribute).
TEST_F(NativeOperations, a_users_read_only_file_is_never_deleted_or_replaced) {
  auto make_read_only = [&] {
    const win::HANDLE h = win::CreateFileW(u"C:\\Dest\\taken.txt", win::FILE_WRITE_ATTRIBUTES, 7, nullptr,
                                           win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
    win::FILE_BASIC_INFO basic{};
    basic.FileAttributes = win::FILE_ATTRIBUTE_READONLY;
    ASSERT_TRUE(win::SetFileInformationByHandle(h, win::FileBasicInfo, &basic, sizeof basic));
    win::CloseHandle(h);
  };
  struct Case {
    const char* name;
    std::function<bool()> refused;
  };
  const Case cases[] = {
      {"preservation's delete by handle", [&] {
         auto doomed = open_child_for_delete(dest.get(), "taken.txt", false);
         return doomed.has_value() && doomed->has_value() &&
                delete_by_handle((*doomed)->get()) == access_or_space_unavailable;
       }},
      {"the file handle port's delete on close", [&] {
         auto owned = OwnedFileHandle::open(u"C:\\Dest\\taken.txt", open_mode::delete_and_security);
         return owned.has_value() && !owned->mark_delete_on_close().has_value();
       }},
      {"a replacing move", [&] {
         sim().write_file(u"C:\\Dest\\incoming.txt", "new");
         return replace_file_durably(u"C:\\Dest\\incoming.txt", u"C:\\Dest\\taken.txt", false) ==
                std::unexpected(win::ERROR_ACCESS_DENIED);
       }},
      {"a replacement in place", [&] {
         return replace_file_durably(u"C:\\Dest\\incoming.txt", u"C:\\Dest\\taken.txt", true) ==
                std::unexpected(win::ERROR_ACCESS_DENIED);
       }},
  };
  make_read_only();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused());
    ASSERT_TRUE(exists(u"C:\\Dest\\taken.txt"));
    EXPECT_EQ(sim().read_host_file(u"C:\\Dest\\taken.txt"), "old");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
