#include "preservation/recovery_area.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "sim/sim_test.h"
#include "support/preservation_root.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using namespace preservation_code;

const SyncRootIdentity registered_identity{1, 2, 3, 4};

core::RecoveryRegistrationFacts registration(std::uint16_t ordinal = 1, std::uint8_t version = 1) {
  core::RecoveryRegistrationFacts facts;
  facts.marker_token.fill(0xA5);
  facts.root_tag = registered_identity;
  facts.provider_version = 1;
  facts.registration_generation = 1;
  facts.candidate_ordinal = ordinal;
  facts.marker_version = version;
  return facts;
}

class RecoveryArea : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::register_sync_root(sim(), u"C:\\Sync");
    auto built = test::registered_preservation_root("C:\\Sync", RootBinding{registered_identity, 1});
    ASSERT_TRUE(built.has_value()) << int(built.error());
    root = *built;
  }
  bool exists(std::u16string_view path) { return std::filesystem::exists(*sim().host_path(path)); }
  PreservationRoot root;
};

TEST(RecoveryAreaNames, folders_are_named_by_prefix_and_ordinal_and_markers_hold_the_token) {
  RecoveryAreaRegistration first{{}, {}, 1, 1};
  RecoveryAreaRegistration second{{}, {}, 2, 1};
  RecoveryAreaRegistration branded{{}, {}, 3, 2};
  EXPECT_EQ(recovered_files_folder_name("Sync", first), "Sync Recovered Files");
  EXPECT_EQ(recovered_files_folder_name("Sync", second), "Sync Recovered Files (2)");
  EXPECT_EQ(recovered_files_folder_name("Sync", branded), "Velmora Recovered Files (3)");
  core::Digest32 token{};
  token[0] = 0xAB;
  const std::string marker = marker_content(1, token);
  EXPECT_EQ(marker.size(), 67u);
  EXPECT_EQ(marker, "1\nab" + std::string(62, '0') + "\n");
}

TEST_F(RecoveryArea, a_folder_is_created_once_with_its_hidden_marker_and_then_adopted) {
  const auto made = establish_recovered_files_folder(root, registration());
  ASSERT_TRUE(made.has_value()) << int(made.error());
  const std::string path(made->recovery_area_path().begin(), made->recovery_area_path().end());
  EXPECT_EQ(path, "C:\\Sync Recovered Files");
  EXPECT_EQ(sim().read_host_file(u"C:\\Sync Recovered Files\\.velmora-recovery-area-v1"),
            marker_content(1, registration().marker_token));
  const auto hidden = sim().open_as(sim().process_id(), u"C:\\Sync Recovered Files\\.velmora-recovery-area-v1",
                                    win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE);
  ASSERT_NE(hidden, win::INVALID_HANDLE_VALUE);
  EXPECT_NE(*query_attributes(hidden) & win::FILE_ATTRIBUTE_HIDDEN, 0u);
  win::CloseHandle(hidden);

  const auto marker = *sim().host_path(u"C:\\Sync Recovered Files\\.velmora-recovery-area-v1");
  const auto written = std::filesystem::last_write_time(marker);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto again = establish_recovered_files_folder(root, registration());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(std::filesystem::last_write_time(marker), written);
}

TEST_F(RecoveryArea, a_folder_of_that_name_without_this_registrations_marker_is_never_adopted) {
  const auto token = registration().marker_token;
  struct Case {
    const char* name;
    std::optional<std::string> marker;
  };
  const Case cases[] = {
      {"no marker", std::nullopt},
      {"another token", marker_content(1, core::Digest32{})},
      {"another version", marker_content(2, token)},
      {"a trailing space", marker_content(1, token) + " "},
      {"no final line feed", marker_content(1, token).substr(0, 66)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(*sim().host_path(u"C:\\Sync Recovered Files"));
    sim().make_directory(u"C:\\Sync Recovered Files");
    if (c.marker) sim().write_file(u"C:\\Sync Recovered Files\\.velmora-recovery-area-v1", *c.marker);
    EXPECT_EQ(establish_recovered_files_folder(root, registration()).error(), destination_collision);
    if (c.marker) EXPECT_EQ(sim().read_host_file(u"C:\\Sync Recovered Files\\.velmora-recovery-area-v1"), *c.marker);
  }
  // The next candidate is free.
  const auto next = establish_recovered_files_folder(root, registration(2));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(exists(u"C:\\Sync Recovered Files (2)\\.velmora-recovery-area-v1"));
}

TEST_F(RecoveryArea, refusals_create_nothing) {
  EXPECT_EQ(establish_recovered_files_folder(root, registration(1025)).error(), destination_collision);
  EXPECT_FALSE(exists(u"C:\\Sync Recovered Files (1025)"));
  EXPECT_TRUE(establish_recovered_files_folder(root, registration(1024)).has_value());
  EXPECT_EQ(establish_recovered_files_folder(root, registration(1, 3)).error(), recovery_area_unavailable);
  EXPECT_EQ(establish_recovered_files_folder(root, registration(0)).error(), recovery_area_unavailable);
  auto foreign = registration();
  foreign.root_tag[0] = 9;
  EXPECT_EQ(establish_recovered_files_folder(root, foreign).error(), recovery_area_unavailable);
  EXPECT_FALSE(exists(u"C:\\Sync Recovered Files"));

  // The root replaced by another folder of the same name.
  std::filesystem::rename(*sim().host_path(u"C:\\Sync"), *sim().host_path(u"C:\\Old"));
  sim().make_directory(u"C:\\Sync");
  EXPECT_EQ(establish_recovered_files_folder(root, registration()).error(), stale_action);
  EXPECT_FALSE(exists(u"C:\\Sync Recovered Files"));
}

TEST_F(RecoveryArea, roots_are_pinned_to_their_folder_and_parent) {
  EXPECT_EQ(root.root_name, "Sync");
  EXPECT_EQ(root.parent_path, "C:\\");
  EXPECT_EQ(build_preservation_root("C:\\", root.binding, std::nullopt).error(), recovery_area_unavailable);
  EXPECT_EQ(build_preservation_root("C:\\Missing", root.binding, std::nullopt).error(), access_or_space_unavailable);
  // Without the connection's facts only a plain folder will do.
  EXPECT_EQ(build_preservation_root("C:\\Sync", root.binding, std::nullopt).error(), recovery_area_unavailable);

  auto opened = open_handle_for_identity("C:\\Sync");
  ASSERT_TRUE(opened.has_value());
  const auto key = platform_key_of_handle(opened->get());
  ASSERT_TRUE(key.has_value());
  ExpectedRootFacts facts{*key, registered_identity, root.root.created};
  EXPECT_TRUE(build_preservation_root("C:\\Sync", root.binding, facts).has_value());
  facts.identity[0] = 7;
  EXPECT_EQ(build_preservation_root("C:\\Sync", root.binding, facts).error(), stale_action);

  // A plain-folder binding accepts a plain folder; a registered binding
  // wants the root's identity, which a plain folder cannot give.
  sim().make_directory(u"C:\\Plain");
  auto plain = open_handle_for_identity("C:\\Plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(is_registered_sync_root_folder(plain->get(), RootBinding{}), true);
  EXPECT_EQ(is_registered_sync_root_folder(plain->get(), root.binding).error(), recovery_area_unavailable);
  EXPECT_EQ(is_registered_sync_root_folder(opened->get(), root.binding), true);
  EXPECT_EQ(verify_sync_root_handle(root, opened->get()), success);
  EXPECT_EQ(verify_sync_root_handle(root, plain->get()), stale_action);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
