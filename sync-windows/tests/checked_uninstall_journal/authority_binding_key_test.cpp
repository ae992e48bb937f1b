#include "checked_uninstall_journal/authority_binding_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <thread>

#include "raw/api/api.h"
#include "sim/sim_test.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

AuthorityBindingKey counting_key() {
  AuthorityBindingKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::vector<std::string> host_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Creates the key file at `path` with the given DACL text and bytes.
void make_key_file(std::u16string_view path, std::u16string_view sddl, std::string_view bytes) {
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(std::u16string(sddl).c_str(), 1, &descriptor,
                                                                        nullptr));
  win::SECURITY_ATTRIBUTES attributes{sizeof(win::SECURITY_ATTRIBUTES), descriptor, win::FALSE};
  win::HANDLE h = win::CreateFileW(std::u16string(path).c_str(), win::FILE_GENERIC_READ | win::FILE_GENERIC_WRITE, 0,
                                   &attributes, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  win::LocalFree(descriptor);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(h, bytes.data(), static_cast<win::DWORD>(bytes.size()), &written, nullptr));
  win::CloseHandle(h);
}

TEST(AuthorityBindingDigest, matches_known_answers_and_is_not_hmac) {
  const AuthorityBindingKey key = counting_key();
  const auto bindings = compute_authority_binding(key, "alice@example.com", "prod");
  EXPECT_EQ(core::hex_lower(bindings.account_binding),
            "657c3bd78c9ca4a34cf6f8896f37028b37f5a55efbfa442be95973b20dff34a0");
  EXPECT_EQ(core::hex_lower(bindings.environment_binding),
            "1677cf3b6d2e59c73a6cfb4f01db5abe0a81f65de46ada9a6e63f9ab09e228c2");
  // HMAC-SHA-256 of the same key and message "R9/account/v1alice@example.com".
  EXPECT_NE(core::hex_lower(bindings.account_binding),
            "081c2acaf02b4a4c488f00f2aa3d6f8e673154355feefd7232286004887350a5");
  // An empty text hashes the label alone after the pad.
  EXPECT_EQ(core::hex_lower(keyed_binding_digest(key, "R9/account/v1", "")),
            "be5c9b65cf90f531e220205c8521d6e754661289c0e1920f607be329968b4c01");
  const auto other = compute_authority_binding(key, "alice@example.con", "prod");
  EXPECT_NE(other.account_binding, bindings.account_binding);
  EXPECT_EQ(other.environment_binding, bindings.environment_binding);
  EXPECT_EQ(compute_authority_binding(key, "alice@example.com", "prod"), bindings);
}

class AuthorityKeyFile : public winsim::SimTest {
 protected:
  std::filesystem::path host(std::u16string_view path) { return *sim().host_path(path); }
  static constexpr std::string_view folder = "C:\\Users\\u\\AppData\\Velmora";
  static constexpr std::u16string_view folder16 = u"C:\\Users\\u\\AppData\\Velmora";
  static constexpr std::u16string_view key16 = u"C:\\Users\\u\\AppData\\Velmora\\authority-binding-key";
};

TEST_F(AuthorityKeyFile, a_missing_key_is_created_private_to_its_owner_and_loaded_again) {
  EXPECT_FALSE(load_or_create_authority_binding_key(folder, true).has_value());
  EXPECT_FALSE(std::filesystem::exists(host(u"C:\\Users")));

  const auto created = load_or_create_authority_binding_key(folder, false);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(host_names(host(folder16)), std::vector<std::string>{"authority-binding-key"});
  const std::string bytes = sim().read_host_file(key16);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::memcmp(bytes.data(), created->bytes.data(), 32), 0);
  struct stat st {};
  ASSERT_EQ(::stat(host(key16).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto loaded = load_or_create_authority_binding_key(folder, true);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, *created);
  EXPECT_EQ(load_or_create_authority_binding_key(folder, false).value(), *created);
}

TEST_F(AuthorityKeyFile, a_key_file_of_the_wrong_shape_or_protection_fails_and_stays_as_it_is) {
  const std::string good(32, 'k');
  const std::u16string protected_sddl(authority_key_sddl);
  struct Case {
    std::string_view name;
    std::function<void(const std::u16string& key)> make;
  };
  const Case cases[] = {
      {"31 bytes", [&](const std::u16string& key) { make_key_file(key, protected_sddl, std::string(31, 'k')); }},
      {"33 bytes", [&](const std::u16string& key) { make_key_file(key, protected_sddl, std::string(33, 'k')); }},
      {"a folder", [&](const std::u16string& key) { sim().make_directory(key); }},
      {"inherited entries only", [&](const std::u16string& key) { sim().write_file(key, good); }},
      {"entries reordered", [&](const std::u16string& key) { make_key_file(key, u"D:P(A;;FA;;;SY)(A;;FA;;;OW)", good); }},
      {"not protected", [&](const std::u16string& key) { make_key_file(key, u"D:(A;;FA;;;OW)(A;;FA;;;SY)", good); }},
      {"generic rights", [&](const std::u16string& key) { make_key_file(key, u"D:P(A;;GA;;;OW)(A;;GA;;;SY)", good); }},
      {"another owner",
       [&](const std::u16string& key) {
         make_key_file(key, protected_sddl, good);
         sim().set_owner(key, u"S-1-5-21-9-9-9-1001");
       }},
      {"a symbolic link",
       [&](const std::u16string& key) {
         make_key_file(key + u".target", protected_sddl, good);
         sim().make_link(key, key + u".target", false);
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = "C:\\App" + std::to_string(++index);
    const std::u16string app16(app.begin(), app.end());
    const std::u16string key = app16 + u"\\authority-binding-key";
    sim().make_directory(app16);
    c.make(key);
    const auto before = host_names(host(app16));
    const bool is_file = std::filesystem::is_regular_file(host(key));
    const std::string bytes = is_file ? sim().read_host_file(key) : "";
    EXPECT_FALSE(load_or_create_authority_binding_key(app, true).has_value());
    EXPECT_FALSE(load_or_create_authority_binding_key(app, false).has_value());
    EXPECT_EQ(host_names(host(app16)), before);
    if (is_file) EXPECT_EQ(sim().read_host_file(key), bytes);
  }
}

TEST_F(AuthorityKeyFile, a_taken_temporary_name_is_retried_with_new_random_bytes) {
  sim().make_directory(u"C:\\Users");
  sim().make_directory(u"C:\\Users\\u");
  sim().make_directory(u"C:\\Users\\u\\AppData");
  sim().make_directory(folder16);
  const std::u16string taken = std::u16string(folder16) + u"\\.authority-binding-key.000102030405060708090a0b0c0d0e0f.tmp";
  sim().write_file(taken, "someone else's");
  int draws = 0;
  sim().before("ProcessPrng", [&]() -> std::optional<winsim::FaultResult> {
    if (draws++ > 0) return std::nullopt;
    winsim::FaultResult counting;
    counting.value = 1;
    counting.reply = std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return counting;
  });
  ASSERT_TRUE(load_or_create_authority_binding_key(folder, false).has_value());
  EXPECT_EQ(sim().read_host_file(taken), "someone else's");
  EXPECT_EQ(host_names(host(folder16)).size(), 2u);

  // Every name taken: 32 attempts, then a failure without a key file.
  std::filesystem::remove(host(key16));
  sim().before("ProcessPrng", [&]() -> std::optional<winsim::FaultResult> {
    winsim::FaultResult counting;
    counting.value = 1;
    counting.reply = std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return counting;
  });
  EXPECT_FALSE(load_or_create_authority_binding_key(folder, false).has_value());
  EXPECT_FALSE(std::filesystem::exists(host(key16)));
}

TEST_F(AuthorityKeyFile, two_creators_at_once_end_with_one_key) {
  // Both creators reach the final move together: one move wins, the other
  // finds the key file and adopts it.
  std::barrier both(2);
  sim().before("MoveFileExW", [&]() -> std::optional<winsim::FaultResult> {
    both.arrive_and_wait();
    return std::nullopt;
  });
  std::expected<AuthorityBindingKey, AuthorityKeyUnavailable> first = std::unexpected(AuthorityKeyUnavailable{});
  std::expected<AuthorityBindingKey, AuthorityKeyUnavailable> second = first;
  std::thread a([&] { first = load_or_create_authority_binding_key(folder, false); });
  std::thread b([&] { second = load_or_create_authority_binding_key(folder, false); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(host_names(host(folder16)), std::vector<std::string>{"authority-binding-key"});
  struct stat st {};
  ASSERT_EQ(::stat(host(key16).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
