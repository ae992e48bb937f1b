#include <gtest/gtest.h>

#include <cstring>

#include "placeholders/native_diagnostics.h"
#include "placeholders/native_opens.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

TEST(NativeOpens, final_paths_split_into_components) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(split_final_path(u"\\\\?\\C:\\Sync\\a"), (Parts{"C:", "Sync", "a"}));
  EXPECT_EQ(split_final_path(u"\\\\?\\UNC\\srv\\share\\a"), (Parts{"UNC", "srv", "share", "a"}));
  EXPECT_FALSE(split_final_path(u"\\\\?\\C:\\"));
  EXPECT_FALSE(split_final_path(u"\\\\?\\C:\\Sync\\.\\a"));
  EXPECT_FALSE(split_final_path(u"C:\\Sync"));
  EXPECT_FALSE(split_final_path(std::u16string(1, u'\xDC00')));
}

std::vector<std::uint8_t> usn_record(std::uint16_t major, std::int64_t usn, std::uint16_t name_units) {
  const std::size_t fixed = major == 3 ? 76 : 60;
  const std::size_t length = ((fixed + name_units * 2u + 7) / 8) * 8;
  std::vector<std::uint8_t> r(length, 0);
  const auto put = [&](std::size_t at, auto v) { std::memcpy(r.data() + at, &v, sizeof(v)); };
  put(0, static_cast<std::uint32_t>(length));
  put(4, major);
  put(major == 3 ? 40 : 24, usn);
  put(major == 3 ? 72 : 56, static_cast<std::uint16_t>(name_units * 2));
  put(major == 3 ? 74 : 58, static_cast<std::uint16_t>(fixed));
  for (std::size_t i = 0; i < name_units * 2u; ++i) r[fixed + i] = 'a';
  return r;
}

TEST(NativeOpens, usn_records_are_checked_field_by_field) {
  EXPECT_EQ(parse_file_usn_record(usn_record(2, 77, 3)), 77);
  EXPECT_EQ(parse_file_usn_record(usn_record(3, 78, 5)), 78);
  EXPECT_EQ(parse_file_usn_record(usn_record(4, 1, 3)).error(), usn_failure::malformed);
  auto padded = usn_record(2, 77, 3);
  padded.back() = 1;
  EXPECT_EQ(parse_file_usn_record(padded).error(), usn_failure::malformed);
  EXPECT_EQ(parse_file_usn_record(usn_record(2, -1, 3)).error(), usn_failure::malformed);
  auto short_length = usn_record(2, 77, 3);
  short_length[0] = 8;
  EXPECT_EQ(parse_file_usn_record(short_length).error(), usn_failure::malformed);
}

TEST(NativeOpens, platform_keys_parse_back) {
  const std::array<std::uint8_t, 16> id = {1, 2, 3};
  const auto key = core::make_platform_key(core::PlatformKeyKind::folder, 0x0102030405060708, id);
  const auto parsed = parse_platform_key(key.view());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->volume_serial, 0x0102030405060708u);
  EXPECT_EQ(parsed->file_id, id);
  EXPECT_EQ(parsed->kind, core::PlatformKeyKind::folder);
  auto bad = key.bytes();
  bad[6] = 1;
  EXPECT_FALSE(parse_platform_key(bad));
}

TEST(NativeDiagnostics, short_paths) {
  const std::u16string root = u"\\\\?\\C:\\";
  // 3 units of "C:\" plus components of 200 and n units.
  auto final_of = [&](std::size_t tail) { return root + std::u16string(200, u'a') + u"\\" + std::u16string(tail, u'b'); };
  const auto fits = short_path(final_of(55));  // 3 + 200 + 1 + 55 = 259
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 260u);
  EXPECT_EQ(fits->back(), u'\0');
  EXPECT_FALSE(short_path(final_of(56)));
  EXPECT_FALSE(short_path(std::u16string(268, u'a')));
  EXPECT_EQ(short_path(u"\\\\?\\UNC\\srv\\share\\a.txt"), std::u16string(u"\\\\srv\\share\\a.txt\0", 18));
  EXPECT_FALSE(short_path(u"\\\\?\\C:\\Sync\\con"));
  EXPECT_FALSE(short_path(u"\\\\?\\UNC\\.\\share\\a"));
}

TEST(NativeDiagnostics, the_record_is_written_only_while_capturing) {
  clear_native_diagnostic();
  note_stage("open");
  note_reparse_class(win::IO_REPARSE_TAG_CLOUD | 0x1000);
  auto idle = take_native_diagnostic();
  EXPECT_EQ(idle.state, NativeDiagnostic::not_capturing);
  EXPECT_FALSE(idle.reparse_class);

  arm_native_diagnostic();
  note_stage("open");
  note_reparse_class(win::IO_REPARSE_TAG_CLOUD | 0x1000);
  note_in_sync_and_usn(2, -1);
  const auto taken = take_native_diagnostic();
  EXPECT_EQ(taken.state, NativeDiagnostic::capturing);
  EXPECT_EQ(taken.stage, "open");
  EXPECT_EQ(taken.reparse_class, "cloud");
  EXPECT_EQ(taken.in_sync, "invalid");
  EXPECT_EQ(taken.usn_class, "invalid");
  EXPECT_EQ(native_diagnostic().state, NativeDiagnostic::not_capturing);
}

TEST(NativeDiagnostics, link_records_need_a_key_and_a_usn) {
  EXPECT_EQ(new_platform_link_record({}, 1).error(), link_record_refused);
  EXPECT_EQ(new_platform_link_record(std::vector<std::uint8_t>(4097, 1), 1).error(), link_record_refused);
  EXPECT_EQ(new_platform_link_record({1}, 0).error(), link_record_refused);
  EXPECT_TRUE(new_platform_link_record(std::vector<std::uint8_t>(4096, 1), 1));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
