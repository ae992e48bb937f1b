#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "raw/api/api.h"
#include "sim/sim_test.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

class JournalSim : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    sim().write_file(u"C:\\Sync\\file.txt", "x");
    item = win::CreateFileW(u"C:\\Sync\\file.txt", win::GENERIC_READ | win::GENERIC_WRITE, 7, nullptr,
                            win::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(item, win::INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    win::CloseHandle(item);
    SimTest::TearDown();
  }

  std::vector<std::uint8_t> read_record(win::WORD min, win::WORD max) {
    win::READ_FILE_USN_DATA in{min, max};
    std::vector<std::uint8_t> out(65536);
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(item, win::FSCTL_READ_FILE_USN_DATA, &in, sizeof in, out.data(), 65536, &returned,
                              nullptr)) {
      return {};
    }
    out.resize(returned);
    return out;
  }

  win::HANDLE item = nullptr;
};

TEST_F(JournalSim, journal_query_answers_in_the_size_asked_for) {
  struct Case {
    win::DWORD buffer;
    win::DWORD returned;
  };
  for (const Case c : {Case{80, 80}, Case{64, 64}, Case{56, 56}, Case{100, 80}}) {
    std::vector<std::uint8_t> out(c.buffer);
    win::DWORD returned = 0;
    ASSERT_TRUE(win::DeviceIoControl(item, win::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, out.data(), c.buffer, &returned,
                                     nullptr));
    EXPECT_EQ(returned, c.returned);
    win::USN_JOURNAL_DATA_V0 data{};
    std::memcpy(&data, out.data(), sizeof data);
    EXPECT_NE(data.UsnJournalID, 0u);
  }
  std::vector<std::uint8_t> small(40);
  win::DWORD returned = 0;
  EXPECT_FALSE(win::DeviceIoControl(item, win::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, small.data(), 40, &returned, nullptr));
  sim().disable_journal(u'C');
  std::vector<std::uint8_t> out(80);
  EXPECT_FALSE(win::DeviceIoControl(item, win::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, out.data(), 80, &returned, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_JOURNAL_NOT_ACTIVE);
}

TEST_F(JournalSim, usn_records_have_the_layout_of_their_version) {
  struct Case {
    int volume_version;
    win::WORD min;
    win::WORD max;
    win::WORD major;  // 0: refused
    std::size_t name_offset;
  };
  const Case cases[] = {{2, 2, 3, 2, 60}, {3, 2, 3, 3, 76}, {3, 2, 2, 2, 60}, {2, 3, 3, 0, 0}};
  win::FILE_ID_INFO ids{};
  ASSERT_TRUE(win::GetFileInformationByHandleEx(item, win::FileIdInfo, &ids, sizeof ids));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume_version * 100 + c.min * 10 + c.max);
    sim().set_usn_record_version(u'C', c.volume_version);
    const auto record = read_record(c.min, c.max);
    if (c.major == 0) {
      EXPECT_TRUE(record.empty());
      continue;
    }
    ASSERT_GE(record.size(), c.name_offset);
    win::USN_RECORD_V2 head{};
    std::memcpy(&head, record.data(), 8);
    EXPECT_EQ(head.RecordLength, record.size());
    EXPECT_EQ(head.RecordLength % 8, 0u);
    EXPECT_EQ(head.MajorVersion, c.major);
    EXPECT_EQ(head.MinorVersion, 0);
    win::WORD name_length = 0;
    win::WORD name_offset = 0;
    std::memcpy(&name_length, record.data() + c.name_offset - 4, 2);
    std::memcpy(&name_offset, record.data() + c.name_offset - 2, 2);
    EXPECT_EQ(name_offset, c.name_offset);
    EXPECT_EQ(name_length, 16);  // "file.txt"
    EXPECT_EQ(std::memcmp(record.data() + 8, ids.FileId.Identifier, c.major == 2 ? 8 : 16), 0);
  }
}

TEST_F(JournalSim, changes_through_the_simulator_advance_the_usn) {
  auto usn_of = [&] {
    const auto record = read_record(2, 2);
    win::USN usn = 0;
    std::memcpy(&usn, record.data() + 24, 8);
    return usn;
  };
  const win::USN first = usn_of();
  EXPECT_GT(first, 0);
  win::DWORD written = 0;
  ASSERT_TRUE(win::WriteFile(item, "yy", 2, &written, nullptr));
  const win::USN second = usn_of();
  EXPECT_GT(second, first);
  // A change made on the host, outside the simulator, is noticed lazily.
  { std::ofstream(*sim().host_path(u"C:\\Sync\\file.txt"), std::ios::app) << "outside"; }
  const win::USN third = usn_of();
  EXPECT_GT(third, second);
  EXPECT_EQ(usn_of(), third);
  sim().force_usn(u"C:\\Sync\\file.txt", 0);
  EXPECT_EQ(usn_of(), 0);

  std::vector<std::uint8_t> out(80);
  win::DWORD returned = 0;
  ASSERT_TRUE(win::DeviceIoControl(item, win::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, out.data(), 80, &returned, nullptr));
  win::DWORDLONG before = 0;
  std::memcpy(&before, out.data(), 8);
  sim().reset_journal(u'C');
  ASSERT_TRUE(win::DeviceIoControl(item, win::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, out.data(), 80, &returned, nullptr));
  win::DWORDLONG after = 0;
  std::memcpy(&after, out.data(), 8);
  EXPECT_NE(before, after);
}


// The journal names each kind of change once while an item is open, and
// writes a close record when the last handle on a changed item closes: a
// USN read between two writes of the same kind does not move with the
// second one, and moves again at the close.
TEST_F(JournalSim, a_usn_moves_once_per_kind_of_change_and_again_at_the_last_close) {
  sim().write_file(u"C:\\Sync\\journal.txt", "0123456789");
  auto usn_now = [] {
    const win::HANDLE probe = win::CreateFileW(u"C:\\Sync\\journal.txt", win::FILE_READ_ATTRIBUTES, 7, nullptr,
                                               win::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(probe, win::INVALID_HANDLE_VALUE);
    win::READ_FILE_USN_DATA in{2, 2};
    std::vector<std::uint8_t> out(512);
    win::DWORD returned = 0;
    EXPECT_TRUE(win::DeviceIoControl(probe, win::FSCTL_READ_FILE_USN_DATA, &in, sizeof in, out.data(), 512,
                                     &returned, nullptr));
    win::CloseHandle(probe);
    win::USN usn = 0;
    std::memcpy(&usn, out.data() + 24, 8);
    return usn;
  };
  auto open_writer = [] {
    return win::CreateFileW(u"C:\\Sync\\journal.txt", win::GENERIC_WRITE, 7, nullptr, win::OPEN_EXISTING, 0,
                            nullptr);
  };
  auto write_at = [](win::HANDLE h, std::int64_t offset, const char* bytes) {
    win::OVERLAPPED at{};
    at.u.s.Offset = static_cast<win::DWORD>(offset);
    win::DWORD written = 0;
    return win::WriteFile(h, bytes, static_cast<win::DWORD>(std::strlen(bytes)), &written, &at) != 0;
  };
  win::HANDLE a = nullptr;
  win::HANDLE b = nullptr;
  struct Step {
    const char* name;
    std::function<void()> act;
    bool moves;
  };
  const Step steps[] = {
      {"an open for writing changes nothing", [&] { a = open_writer(); }, false},
      {"the first overwrite is a record", [&] { ASSERT_TRUE(write_at(a, 0, "ab")); }, true},
      {"a second overwrite through the same open is not", [&] { ASSERT_TRUE(write_at(a, 4, "cd")); }, false},
      {"the first extension is a new kind", [&] { ASSERT_TRUE(write_at(a, 10, "ef")); }, true},
      {"a second extension is not", [&] { ASSERT_TRUE(write_at(a, 12, "gh")); }, false},
      {"an overwrite through another open adds no kind", [&] {
         b = open_writer();
         ASSERT_TRUE(write_at(b, 0, "ij"));
       }, false},
      {"a close while another handle stays open writes nothing", [&] { win::CloseHandle(a); }, false},
      {"the last close of the changed file is the close record", [&] { win::CloseHandle(b); }, true},
      {"an open and close without a change writes nothing", [&] { win::CloseHandle(open_writer()); }, false},
      {"after the close the same kind is new again", [&] {
         a = open_writer();
         ASSERT_TRUE(write_at(a, 0, "kl"));
       }, true},
      {"and closes with its record", [&] { win::CloseHandle(a); }, true},
  };
  win::USN last = usn_now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const win::USN now = usn_now();
    EXPECT_EQ(now != last, step.moves);
    if (step.moves) EXPECT_GT(now, last);
    last = now;
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
