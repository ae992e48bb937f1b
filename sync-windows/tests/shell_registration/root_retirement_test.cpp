#include "shell_registration/root_retirement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "checked_uninstall_journal/uninstall_journal.h"
#include "raw/api/files.h"
#include "raw/api/storage_provider.h"
#include "shell_registration/shell_registration.h"
#include "sim/sim_test.h"
#include "support/registered_roots_store.h"
#include "support/registry_fixture.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using core::RootPlatformState;
using test::key_exists;
using test::tree_at;

TEST(RootCertificates, the_digest_frames_every_fact_of_the_binding) {
  core::RetainedRootBinding binding =
      test::root_binding("live", "C:\\Sync", test::folder_key(0x77), {}, RootPlatformState::current);
  binding.registration_tag.fill(7);
  // Known answers from an independent SHA-256 over the framed facts.
  auto certificate = compute_root_certificate(binding);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(core::hex_lower(certificate->certificate_digest),
            "653fc512ae9cbf3c01df18bcda0b52f95661b7949729b221125f337d99afe8fa");
  EXPECT_FALSE(certificate->retired);
  EXPECT_FALSE(certificate->has_retirement_facts);
  binding.retirement_receipt = test::bytes32(0x5c);
  certificate = compute_root_certificate(binding);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(core::hex_lower(certificate->certificate_digest),
            "d353d61ea734ef200fed905938d96ea775f5d9600e9ed077fe22339521c5b677");
  // A retired binding must carry its receipt.
  binding.phase = RootPlatformState::retired;
  EXPECT_TRUE(compute_root_certificate(binding));
  binding.retirement_receipt.reset();
  EXPECT_EQ(compute_root_certificate(binding), std::unexpected(invalid_data_hr));
}

TEST(RootCertificates, paths_name_the_same_root_without_prefix_trailing_separators_or_letter_case) {
  EXPECT_EQ(trim_trailing_separators("\\\\?\\C:\\Users\\Me\\Sync\\\\"), "c:\\users\\me\\sync");
  EXPECT_EQ(trim_trailing_separators("\\\\?\\UNC\\Srv\\Share\\"), "\\\\srv\\share");
  EXPECT_EQ(trim_trailing_separators("C:\\"), "c:");
  EXPECT_EQ(trim_trailing_separators(""), "");
}

TEST(RootCertificates, registered_tags_and_user_roots_must_each_have_one_certificate) {
  RootCertificate a;
  a.canonical_path = "C:\\A";
  a.registration_tag = {1};
  RootCertificate b;
  b.canonical_path = "D:\\B";
  b.registration_tag = {2};
  const std::vector<RootCertificate> both = {a, b};
  struct TagCase {
    const char* name;
    std::vector<RootCertificate> certificates;
    std::vector<RegistrationTag> tags;
    bool covered;
  };
  const TagCase tag_cases[] = {
      {"no tags", {}, {}, true},
      {"each tag certified", both, {{2}, {1}}, true},
      {"a tag without a certificate", both, {{3}}, false},
      {"a tag twice", both, {{1}, {1}}, false},
      {"no certificates", {}, {{1}}, false},
      {"two certificates with one tag", {a, a}, {}, false},
  };
  for (const TagCase& c : tag_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_registered_tags_covered(c.certificates, c.tags).has_value(), c.covered);
  }
  struct EntryCase {
    const char* name;
    std::vector<RootCertificate> certificates;
    std::vector<UserSyncRootPath> entries;
    bool matches;
  };
  const EntryCase entry_cases[] = {
      {"no entries", {}, {}, true},
      {"the same paths in other forms", both, {{"\\\\?\\c:\\a\\", {1}}, {"d:\\B", {2}}}, true},
      {"another folder", both, {{"C:\\Elsewhere", {1}}}, false},
      {"no certificate for the tag", both, {{"C:\\A", {9}}}, false},
      {"no certificates at all", {}, {{"C:\\A", {1}}}, false},
      {"two certificates with one tag", {a, a}, {}, false},
  };
  for (const EntryCase& c : entry_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_user_sync_roots_match_certificates("S-1-5-21-1", c.certificates, c.entries).has_value(),
              c.matches);
  }
}

class RootRetirement : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sid = *utf8_from_utf16(sim().user_sid());
    id = format_sync_root_id(sid, tag);
    sim().make_directory(u"C:\\Sync");
    sim().write_file(u"C:\\Sync\\notes.txt", "kept");
    sim().make_directory(u"C:\\App");
    store_dir = sim_root() / "store";
    std::filesystem::create_directories(store_dir);
  }

  core::PlatformKey folder_key_of(const std::u16string& path) {
    const win::HANDLE h = win::CreateFileW(path.c_str(), win::FILE_READ_ATTRIBUTES, 7, nullptr, win::OPEN_EXISTING,
                                           win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    win::FILE_ID_INFO ids{};
    EXPECT_NE(win::GetFileInformationByHandleEx(h, win::FileIdInfo, &ids, sizeof ids), win::FALSE);
    win::CloseHandle(h);
    std::array<std::uint8_t, 16> id_bytes{};
    std::memcpy(id_bytes.data(), ids.FileId.Identifier, id_bytes.size());
    return core::make_platform_key(core::PlatformKeyKind::folder, ids.VolumeSerialNumber, id_bytes);
  }

  // The state database holding the root as the sync run left it.
  RootCertificate certified_root() {
    test::RegisteredRootsStore store(store_dir / "sync-state.sqlite");
    store.add_root("live", test::root_binding("live", "C:\\Sync", folder_key_of(u"C:\\Sync"), tag,
                                              RootPlatformState::current));
    store.store_registry();
    store.close();
    auto certificates = read_state_store_root_certificates(store_dir, true);
    EXPECT_TRUE(certificates && certificates->size() == 1u);
    return certificates && !certificates->empty() ? certificates->front() : RootCertificate{};
  }

  std::shared_ptr<SyncRootPort> port = new_windows_sync_root_port();
  RegistrationTag tag{0x42, 0x17};
  std::string sid;
  std::string id;
  std::filesystem::path store_dir;
};

TEST_F(RootRetirement, the_certificates_come_from_the_state_database_when_there_is_one) {
  EXPECT_EQ(read_state_store_root_certificates(store_dir, false), std::vector<RootCertificate>{});
  EXPECT_EQ(read_state_store_root_certificates(store_dir, true), std::unexpected(invalid_data_hr));
  std::filesystem::create_directory(store_dir / "sync-state.sqlite");
  EXPECT_EQ(read_state_store_root_certificates(store_dir, false), std::unexpected(invalid_data_hr));
  std::filesystem::remove(store_dir / "sync-state.sqlite");
  const RootCertificate certificate = certified_root();
  EXPECT_EQ(certificate.canonical_path, "C:\\Sync");
  EXPECT_EQ(certificate.registration_tag, tag);
  EXPECT_EQ(certificate.directory_identity, folder_key_of(u"C:\\Sync"));
}

TEST_F(RootRetirement, the_root_folder_is_proven_by_its_id_its_path_and_its_registration) {
  ASSERT_TRUE(port->register_shell_sync_root("C:\\Sync", provider_identity(), tag));
  const RootCertificate certificate = certified_root();
  auto root = open_verified_root_folder(certificate);
  ASSERT_TRUE(root) << std::hex << root.error();
  EXPECT_TRUE(verify_root_sync_root_identity(*root, certificate));
  RootCertificate other_tag = certificate;
  other_tag.registration_tag = {9};
  EXPECT_EQ(open_verified_root_folder(other_tag), std::unexpected(invalid_data_hr));
  EXPECT_EQ(verify_root_folder_handle(tag, root->handle.get(), other_tag), std::unexpected(invalid_data_hr));
  RootCertificate moved = certificate;
  moved.canonical_path = "C:\\Elsewhere";
  EXPECT_EQ(verify_root_folder_handle(tag, root->handle.get(), moved), std::unexpected(invalid_data_hr));
  RootCertificate spelt = certificate;
  spelt.canonical_path = "\\\\?\\c:\\sync\\";
  EXPECT_TRUE(verify_root_folder_handle(tag, root->handle.get(), spelt));
  root->handle = OwnedHandle();

  // A new folder at the same path is another folder.
  ASSERT_TRUE(port->unregister_shell_sync_root("C:\\Sync", provider_identity(), tag));
  std::filesystem::remove_all(*sim().host_path(u"C:\\Sync"));
  sim().make_directory(u"C:\\Sync");
  EXPECT_EQ(open_verified_root_folder(certificate), std::unexpected(invalid_data_hr));
}

TEST_F(RootRetirement, a_folder_no_longer_registered_passes_the_folder_check_but_not_the_identity_check) {
  const RootCertificate certificate = certified_root();
  auto root = open_verified_root_folder(certificate);
  ASSERT_TRUE(root) << std::hex << root.error();
  EXPECT_EQ(verify_root_sync_root_identity(*root, certificate), std::unexpected(invalid_data_hr));
}

TEST_F(RootRetirement, an_earlier_root_folder_is_extinct_once_its_id_no_longer_opens_on_the_volume) {
  ASSERT_TRUE(port->register_shell_sync_root("C:\\Sync", provider_identity(), tag));
  const RootCertificate current = certified_root();
  sim().make_directory(u"C:\\Old");
  RootCertificate retired;
  retired.canonical_path = "C:\\Old";
  retired.directory_identity = folder_key_of(u"C:\\Old");
  retired.registration_tag = {3};
  retired.retired = true;
  auto root = open_verified_root_folder(current);
  ASSERT_TRUE(root);
  EXPECT_EQ(check_physical_extinction(*root, current, retired), RootPresence::present);
  std::filesystem::remove_all(*sim().host_path(u"C:\\Old"));
  EXPECT_EQ(check_physical_extinction(*root, current, retired), RootPresence::extinct);
  RootCertificate not_retired = retired;
  not_retired.retired = false;
  EXPECT_EQ(check_physical_extinction(*root, current, not_retired), std::unexpected(invalid_data_hr));
  RootCertificate other_volume = retired;
  auto bytes = other_volume.directory_identity.bytes();
  bytes[8] ^= 0xFF;
  other_volume.directory_identity = core::PlatformKey(bytes);
  EXPECT_EQ(check_physical_extinction(*root, current, other_volume), std::unexpected(invalid_data_hr));
}

// A registered root of this user, another user's root and another
// provider's root on one machine.
class RetirementScenario : public RootRetirement {
 protected:
  void SetUp() override {
    RootRetirement::SetUp();
    ASSERT_TRUE(port->register_shell_sync_root("C:\\Sync", provider_identity(), tag));
    // Another user's root: the platform's manager key for that user.
    put_tree_kept(RegistryHive::machine, test::manager_path(format_sync_root_id(their_sid, {5})),
                  test::manager_tree("{CCCCCCCC-1111-2222-3333-444444444444}", their_sid, "C:\\Theirs"));
    // Another provider's root, registered through the same service.
    sim().make_directory(u"C:\\Other");
    win::IAsyncFolderOperation lookup = nullptr;
    ASSERT_EQ(win::StorageFolder_GetFolderFromPathAsync(u"C:\\Other", &lookup), 0);
    win::IStorageFolder folder = nullptr;
    ASSERT_EQ(win::AsyncFolderOperation_GetResults(lookup, &folder), 0);
    win::AsyncFolderOperation_Release(lookup);
    win::StorageProviderSyncRootInfo other;
    other.Id = u"OtherCloud!" + sim().user_sid() + u"!Personal";
    other.Path = folder;
    other.DisplayNameResource = u"Other Cloud";
    other.Version = u"7.0";
    other.IconResource = u"C:\\Other.exe,0";
    other.Context.assign(16, 9);
    ASSERT_EQ(win::StorageProviderSyncRootManager_Register(&other), 0);
    win::StorageFolder_Release(folder);
    kept.emplace_back(RegistryHive::machine, test::manager_path(*utf8_from_utf16(other.Id)));
    test::put_namespace(other_class, *utf8_from_utf16(other.Id), "C:\\Other");
    kept.emplace_back(RegistryHive::user, test::class_path(other_class));
    kept.emplace_back(RegistryHive::user, test::entry_path(other_class));

    certificate = certified_root();
    const std::string class_id =
        *decode_registry_text(tree_at(RegistryHive::machine, test::manager_path(id)).values.at("NamespaceCLSID"));
    // Our own per-user keys stay too: retirement removes the platform's
    // registrations only.
    kept.emplace_back(RegistryHive::user, test::class_path(class_id));
    kept.emplace_back(RegistryHive::user, test::entry_path(class_id));
    for (const auto& [hive, path] : kept) before.push_back(tree_at(hive, path));
    other_state = port->query_sync_root_info_at_path("C:\\Other", provider_identity(), tag);
  }

  void put_tree_kept(RegistryHive hive, const std::string& path, const RegistryTree& tree) {
    test::put_tree(hive, path, tree);
    kept.emplace_back(hive, path);
  }

  // Capture the registration and record it in the intent journal, as the
  // checked uninstall does before it changes anything.
  RecordedRegistration record_intent() {
    auto captured = capture_verified_registration(id, sid, certificate.canonical_path);
    EXPECT_TRUE(captured);
    RetiredRootIntent intent;
    intent.tag = tag;
    intent.certificate_digest = certificate.certificate_digest;
    intent.id = id;
    intent.clsid = captured->class_id;
    intent.graph = captured->graph;
    auto journal = build_checked_uninstall_journal({intent});
    EXPECT_TRUE(journal);
    EXPECT_TRUE(write_checked_uninstall_intent(*journal, u"C:\\App"));
    const auto read = read_checked_uninstall_intent(u"C:\\App");
    EXPECT_TRUE(read && *read);
    const RetiredRootIntent& stored = (**read).roots.front();
    EXPECT_TRUE(verify_retired_root_graph(stored, sid, certificate.canonical_path));
    return RecordedRegistration{stored.clsid, stored.graph};
  }

  void expect_only_ours_gone() {
    EXPECT_FALSE(key_exists(RegistryHive::machine, test::manager_path(id)));
    EXPECT_EQ(shell_registration_state_for_id("C:\\Sync", provider_identity(), id, tag), false);
    EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", provider_identity(), tag),
              SyncRootRegistrationState::NotRegistered);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(kept[i].second);
      EXPECT_EQ(tree_at(kept[i].first, kept[i].second), before[i]);
    }
    std::vector<win::StorageProviderSyncRootInfo> roots;
    ASSERT_EQ(win::StorageProviderSyncRootManager_GetCurrentSyncRoots(&roots), 0);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].DisplayNameResource, u"Other Cloud");
    for (auto& r : roots) win::StorageFolder_Release(r.Path);
    EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Other", provider_identity(), tag), other_state);
    EXPECT_EQ(sim().read_host_file(u"C:\\Sync\\notes.txt"), "kept");
    EXPECT_EQ(sim().open_registry_keys(), 0u);
  }

  const std::string their_sid = "S-1-5-21-9-9-9-2002";
  const std::string other_class = "{DDDDDDDD-1111-2222-3333-444444444444}";
  std::vector<std::pair<RegistryHive, std::string>> kept;
  std::vector<RegistryTree> before;
  SyncRootRegistrationState other_state = SyncRootRegistrationState::Undetermined;
  RootCertificate certificate;
};

TEST_F(RetirementScenario, the_root_is_retired_and_every_other_registration_is_left_byte_identical) {
  const RecordedRegistration recorded = record_intent();
  EXPECT_EQ(other_state, SyncRootRegistrationState::Foreign);
  auto root = open_verified_root_folder(certificate);
  ASSERT_TRUE(root) << std::hex << root.error();
  int asked = 0;
  const auto yes = [&] {
    ++asked;
    return true;
  };
  ASSERT_TRUE(retire_root_registrations(*root, certificate, sid, &recorded, yes, *port));
  EXPECT_GE(asked, 4);
  root->handle = OwnedHandle();
  expect_only_ours_gone();
  // Nothing is left to do: a second run proves the same state again.
  auto again = open_verified_root_folder(certificate);
  ASSERT_TRUE(again);
  EXPECT_TRUE(retire_root_registrations(*again, certificate, sid, &recorded, yes, *port));
}

TEST_F(RetirementScenario, a_stop_after_the_shell_step_is_invalid_data_and_a_second_run_finishes) {
  const RecordedRegistration recorded = record_intent();
  auto root = open_verified_root_folder(certificate);
  ASSERT_TRUE(root);
  // The third question comes right after the shell registration went.
  int asked = 0;
  const auto until_third = [&] { return ++asked < 3; };
  EXPECT_EQ(retire_root_registrations(*root, certificate, sid, &recorded, until_third, *port),
            std::unexpected(invalid_data_hr));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(shell_registration_state_for_id("C:\\Sync", provider_identity(), id, tag), false);
  EXPECT_FALSE(key_exists(RegistryHive::machine, test::manager_path(id)));

  ASSERT_TRUE(retire_root_registrations(*root, certificate, sid, &recorded, [] { return true; }, *port));
  root->handle = OwnedHandle();
  expect_only_ours_gone();
}

TEST_F(RetirementScenario, nothing_is_removed_unless_the_recording_is_exactly_what_is_registered) {
  RecordedRegistration recorded = record_intent();
  auto root = open_verified_root_folder(certificate);
  ASSERT_TRUE(root);
  const auto yes = [] { return true; };
  std::string lower = recorded.class_id;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::optional<RecordedRegistration> recorded;
  };
  const Case cases[] = {
      {"no recording", std::nullopt},
      {"the class id in other letter case", RecordedRegistration{lower, recorded.graph}},
      {"a record missing",
       RecordedRegistration{recorded.class_id, {recorded.graph.begin(), recorded.graph.end() - 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retire_root_registrations(*root, certificate, sid, c.recorded ? &*c.recorded : nullptr, yes, *port),
              std::unexpected(invalid_data_hr));
    EXPECT_EQ(shell_registration_state_for_id("C:\\Sync", provider_identity(), id, tag), true);
    EXPECT_TRUE(key_exists(RegistryHive::machine, test::manager_path(id)));
  }
  // The shell registration without its manager key: nothing this system
  // left, nothing removed.
  ASSERT_EQ(win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, utf16_from_utf8(test::manager_path(id))->c_str()), 0);
  EXPECT_EQ(retire_root_registrations(*root, certificate, sid, &recorded, yes, *port),
            std::unexpected(invalid_data_hr));
  EXPECT_EQ(shell_registration_state_for_id("C:\\Sync", provider_identity(), id, tag), true);
}

TEST_F(RootRetirement, a_cloud_files_registration_alone_is_removed_after_a_stop_by_a_second_run) {
  ASSERT_TRUE(port->register_sync_root("C:\\Sync", provider_identity(), tag, 0));
  const RootCertificate certificate = certified_root();
  auto root = open_verified_root_folder(certificate);
  ASSERT_TRUE(root) << std::hex << root.error();
  // First question at the start, the second before the removal.
  int asked = 0;
  EXPECT_EQ(retire_root_registrations(*root, certificate, sid, nullptr, [&] { return ++asked < 2; }, *port),
            std::unexpected(invalid_data_hr));
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", provider_identity(), tag), SyncRootRegistrationState::Ours);
  ASSERT_TRUE(retire_root_registrations(*root, certificate, sid, nullptr, [] { return true; }, *port));
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", provider_identity(), tag),
            SyncRootRegistrationState::NotRegistered);
  // Someone else's registration of the folder is never removed.
  ASSERT_TRUE(port->register_sync_root("C:\\Sync", provider_identity(), {1}, 0));
  EXPECT_EQ(retire_root_registrations(*root, certificate, sid, nullptr, [] { return true; }, *port),
            std::unexpected(invalid_data_hr));
  EXPECT_EQ(port->query_sync_root_info_at_path("C:\\Sync", provider_identity(), {1}), SyncRootRegistrationState::Ours);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
