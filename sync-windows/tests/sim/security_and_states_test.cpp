#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "raw/api/api.h"
#include "sim/sim_test.h"
#include "support/placeholder_root.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

using namespace velmora::win;

struct Descriptor {
  WORD control = 0;
  std::vector<std::uint8_t> acl;
};

Descriptor descriptor_of(std::u16string_view path) {
  HANDLE h = CreateFileW(std::u16string(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  PSID owner = nullptr;
  void* dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  CloseHandle(h);
  Descriptor out;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &out.control, &revision);
  ACL_SIZE_INFORMATION size{};
  GetAclInformation(static_cast<PACL>(dacl), &size, sizeof(size), AclSizeInformation);
  out.acl.assign(static_cast<std::uint8_t*>(dacl), static_cast<std::uint8_t*>(dacl) + size.AclBytesInUse);
  LocalFree(sd);
  return out;
}

TEST(SimSddl, only_the_small_form_converts) {
  struct Case {
    std::u16string_view text;
    bool converts;
  };
  const Case cases[] = {
      {u"D:P(A;;FA;;;OW)(A;;FA;;;SY)", true},
      {u"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", true},
      {u"D:P", true},
      {u"O:SYD:P(A;;FA;;;SY)", false},     // an owner part
      {u"D:P(D;;FA;;;SY)", false},         // a deny entry
      {u"D:P(A;OICI;FA;;;SY)", false},     // inheritance flags
      {u"D:P(A;;FR;;;SY)", false},         // other rights
      {u"D:P(A;;FA;;;WD)", false},         // other well-known names
      {u"D:P(A;;FA;;;SY", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    EXPECT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(std::u16string(c.text).c_str(), SDDL_REVISION_1,
                                                                   &sd, &size) != FALSE,
              c.converts);
    if (sd != nullptr) LocalFree(sd);
  }
}

class SimDescriptors : public SimTest {};

TEST_F(SimDescriptors, items_inherit_unprotected_entries_and_a_protected_dacl_makes_the_host_file_private) {
  sim().write_file(u"C:\\plain.txt", "x");
  const Descriptor inherited = descriptor_of(u"C:\\plain.txt");
  EXPECT_EQ(inherited.control & SE_DACL_PROTECTED, 0);
  ASSERT_GE(inherited.acl.size(), 16u);
  EXPECT_EQ(inherited.acl[8 + 1] & INHERITED_ACE, INHERITED_ACE);

  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;OW)(A;;FA;;;SY)", 1, &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  HANDLE h = CreateFileW(u"C:\\key", FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  const Descriptor given = descriptor_of(u"C:\\key");
  EXPECT_EQ(given.control & SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  PACL expected = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &expected, &defaulted));
  ASSERT_EQ(given.acl.size(), expected->AclSize);
  EXPECT_EQ(std::memcmp(given.acl.data(), expected, given.acl.size()), 0);
  LocalFree(sd);
  struct stat st {};
  ASSERT_EQ(::stat(sim().host_path(u"C:\\key")->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sim().host_path(u"C:\\plain.txt")->c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0600u);

  // Reading a descriptor needs READ_CONTROL.
  h = CreateFileW(u"C:\\key", FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  PSID owner = nullptr;
  void* dacl = nullptr;
  EXPECT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr, &sd),
            ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

TEST_F(SimDescriptors, a_changed_custom_state_list_moves_the_usn_and_the_same_list_does_not) {
  sim().write_file(u"C:\\a.txt", "x");
  const auto write = [](std::int32_t id) {
    IAsyncFileOperation lookup = nullptr;
    EXPECT_EQ(StorageFile_GetFileFromPathAsync(u"C:\\a.txt", &lookup), S_OK);
    IStorageFile file = nullptr;
    EXPECT_EQ(AsyncFileOperation_GetResults(lookup, &file), S_OK);
    AsyncFileOperation_Release(lookup);
    IStorageProviderItemProperty property = nullptr;
    std::vector<IStorageProviderItemProperty> list;
    if (id != 0) {
      EXPECT_EQ(StorageProviderItemProperty_Activate(&property), S_OK);
      StorageProviderItemProperty_put_Id(property, id);
      StorageProviderItemProperty_put_Value(property, u"text");
      StorageProviderItemProperty_put_IconResource(property, u"icon,1");
      list.push_back(property);
    }
    IAsyncAction action = nullptr;
    EXPECT_EQ(StorageProviderItemProperties_SetAsync(file, list.data(), static_cast<UINT>(list.size()), &action), S_OK);
    AsyncStatus status = AsyncStatus_Started;
    while (AsyncAction_get_Status(action, &status) == S_OK && status == AsyncStatus_Started) std::this_thread::yield();
    EXPECT_EQ(status, AsyncStatus_Completed);
    EXPECT_EQ(AsyncAction_GetResults(action), S_OK);
    AsyncAction_Release(action);
    if (property != nullptr) StorageProviderItemProperty_Release(property);
    StorageFile_Release(file);
  };
  const auto usn = [] { return windows::test::facts_of(u"C:\\a.txt").usn; };
  const std::int64_t first = usn();
  write(1);
  const std::int64_t marked = usn();
  EXPECT_NE(marked, first);
  write(1);
  EXPECT_EQ(usn(), marked);
  write(0);
  EXPECT_NE(usn(), marked);
  EXPECT_TRUE(sim().item_custom_states(u"C:\\a.txt").empty());

  SHSTOCKICONINFO info{};
  info.cbSize = 540;
  EXPECT_EQ(SHGetStockIconInfo(SIID_ERROR, 0, &info), E_INVALIDARG);
  info.cbSize = sizeof(info);
  EXPECT_EQ(SHGetStockIconInfo(SIID_ERROR, 0, &info), S_OK);
  EXPECT_EQ(std::u16string(info.szPath), u"C:\\Windows\\System32\\imageres.dll");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
