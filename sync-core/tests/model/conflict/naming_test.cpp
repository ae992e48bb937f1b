#include "model/conflict/naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using P = PlacementPlatform;

LocalDateTime at(std::uint16_t y, std::uint8_t mo, std::uint8_t d, std::uint8_t h, std::uint8_t mi,
                 std::uint8_t s) {
  const auto value = LocalDateTime::make(y, mo, d, h, mi, s);
  EXPECT_TRUE(value.has_value());
  return value.value_or(*LocalDateTime::make(1, 1, 1, 0, 0, 0));
}

const LocalDateTime march_5 = at(2024, 3, 5, 14, 7, 9);
// The conflict text for 2024-03-05 14:07:09 without a copy number: 37 bytes.
const std::string conflict_text = " (Velmora conflict 2024-03-05 140709)";

std::size_t utf16_units(const std::string& s) { return utf16_length(s).value(); }

TEST(ConflictNamingName, example_and_copy_numbers) {
  struct Case {
    const char* name;
    std::uint32_t n;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"zero", 0, std::nullopt},
      {"first copy has no number", 1, "report (Velmora conflict 2024-03-05 140709).docx"},
      {"second copy", 2, "report (Velmora conflict 2024-03-05 140709) (2).docx"},
      {"last copy", 999, "report (Velmora conflict 2024-03-05 140709) (999).docx"},
      {"beyond the last", 1000, std::nullopt},
      {"far beyond", 4294967295u, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = build_conflict_copy_name(P::windows, "report.docx", march_5, c.n);
    if (c.expected) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->name, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ConflictNameError::invalid_counter);
    }
  }
}

TEST(ConflictNamingName, stem_and_extension_split) {
  struct Case {
    const char* name;
    std::string source;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"extension kept as written", "photo.JPG", "photo" + conflict_text + ".JPG"},
      {"only the last dot splits", "archive.tar.gz", "archive.tar" + conflict_text + ".gz"},
      {"no dot", "README", "README" + conflict_text},
      {"leading dot only", ".gitignore", ".gitignore" + conflict_text},
      {"leading dot and an extension", ".config.json", ".config" + conflict_text + ".json"},
      {"blank before the dot", "notes .txt", "notes " + conflict_text + ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = build_conflict_copy_name(P::windows, c.source, march_5, 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->name, c.expected);
  }
  // A trailing dot is not a Windows name, but on macOS it stays in the stem.
  const auto trailing = build_conflict_copy_name(P::mac_os, "name.", march_5, 1);
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->name, "name." + conflict_text);
}

TEST(ConflictNamingName, source_is_composed_and_key_is_folded) {
  const auto result = build_conflict_copy_name(P::windows, "Cafe\u0301.TXT", march_5, 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->name, "Caf\u00e9 (Velmora conflict 2024-03-05 140709) (2).TXT");
  EXPECT_EQ(result->collision_key, "caf\u00e9 (velmora conflict 2024-03-05 140709) (2).txt");
  // The same inputs always give the same name.
  EXPECT_EQ(build_conflict_copy_name(P::windows, "Cafe\u0301.TXT", march_5, 2), result);
  EXPECT_EQ(build_conflict_copy_name(P::windows, "Caf\u00e9.TXT", march_5, 2), result);
}

TEST(ConflictNamingName, date_and_time_are_zero_filled) {
  const auto result = build_conflict_copy_name(P::windows, "a", at(7, 1, 2, 3, 4, 5), 1);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->name, "a (Velmora conflict 0007-01-02 030405)");
}

TEST(ConflictNamingName, invalid_sources) {
  struct Case {
    const char* name;
    P platform;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"empty", P::windows, ""},
      {"slash", P::windows, "a/b"},
      {"slash on macOS", P::mac_os, "a/b"},
      {"dot dot", P::mac_os, ".."},
      {"device name", P::windows, "CON.txt"},
      {"colon", P::windows, "a:b.txt"},
      {"trailing dot", P::windows, "name."},
      {"ill-formed", P::windows, "a\xff.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = build_conflict_copy_name(c.platform, c.source, march_5, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConflictNameError::invalid_source_name);
  }
  // The counter is checked before the name.
  EXPECT_EQ(build_conflict_copy_name(P::windows, "", march_5, 0).error(), ConflictNameError::invalid_counter);
  // What macOS accepts keeps its characters.
  const auto colon = build_conflict_copy_name(P::mac_os, "a:b.txt", march_5, 1);
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon->name, "a:b" + conflict_text + ".txt");
}

TEST(ConflictNamingLimits, stem_cut_to_the_name_limit) {
  // Kept stem lengths computed independently (Python): the longest prefix of
  // whole characters for which stem + tail stays within 255 UTF-8 bytes and
  // 255 UTF-16 units.
  const std::string e_acute = "\u00e9";
  const std::string euro = "\u20ac";
  const std::string grin = "\U0001F600";
  const auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string source;
    std::uint32_t n;
    std::string expected;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"300 ascii letters", std::string(300, 'a'), 1, std::string(218, 'a') + conflict_text, 255},
      {"300 ascii letters, copy 999", std::string(300, 'a'), 999, std::string(212, 'a') + conflict_text + " (999)", 255},
      {"ascii stem with extension, copy 2", std::string(300, 'a') + ".txt", 2,
       std::string(210, 'a') + conflict_text + " (2).txt", 255},
      {"two-byte characters fill exactly", repeat(e_acute, 200), 1, repeat(e_acute, 109) + conflict_text, 255},
      {"three-byte characters stop short", repeat(euro, 100), 1, repeat(euro, 72) + conflict_text, 253},
      {"three-byte characters, copy 999", repeat(euro, 100) + ".txt", 999,
       repeat(euro, 69) + conflict_text + " (999).txt", 254},
      {"astral characters stay whole", repeat(grin, 80), 1, repeat(grin, 54) + conflict_text, 253},
      // 217 letters leave one byte: the two-byte character stops the stem and
      // the single-byte letters after it are not tried.
      {"first misfit ends the stem", std::string(217, 'a') + e_acute + std::string(10, 'b'), 1,
       std::string(217, 'a') + conflict_text, 254},
      {"stem fits whole", std::string(218, 'a'), 1, std::string(218, 'a') + conflict_text, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = build_conflict_copy_name(P::windows, c.source, march_5, c.n);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->name, c.expected);
    EXPECT_EQ(result->name.size(), c.bytes);
    EXPECT_LE(utf16_units(result->name), 255u);
  }
}

TEST(ConflictNamingLimits, tail_alone_at_and_over_the_limit) {
  // Tail = 37 bytes of conflict text + the extension (dot included).
  const std::string ext_218 = "." + std::string(217, 'x');
  const auto exact = build_conflict_copy_name(P::windows, "s" + ext_218, march_5, 1);
  ASSERT_TRUE(exact);
  // Nothing of the stem fits; the name is the tail alone.
  EXPECT_EQ(exact->name, conflict_text + ext_218);
  EXPECT_EQ(exact->name.size(), 255u);

  const auto over = build_conflict_copy_name(P::windows, "s" + ext_218 + "x", march_5, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ConflictNameError::result_name_invalid);

  // The same extension fits as copy 1 but not with " (2)".
  const std::string ext_215 = "." + std::string(214, 'x');
  EXPECT_TRUE(build_conflict_copy_name(P::windows, "s" + ext_215, march_5, 1));
  EXPECT_EQ(build_conflict_copy_name(P::windows, "s" + ext_215, march_5, 2).error(),
            ConflictNameError::result_name_invalid);

  // Bytes bind before UTF-16 units: 55 astral characters are 220 bytes but
  // only 110 units, and 37 + 1 + 220 > 255.
  std::string astral_ext = ".";
  for (int i = 0; i < 55; ++i) astral_ext += "\U0001F600";
  EXPECT_EQ(build_conflict_copy_name(P::windows, "s" + astral_ext, march_5, 1).error(),
            ConflictNameError::result_name_invalid);
}

TEST(ConflictNamingDateTime, format_and_parse) {
  EXPECT_EQ(format_local_datetime(march_5), "2024-03-05 14:07:09");
  EXPECT_EQ(format_local_datetime(at(1, 1, 1, 0, 0, 0)), "0001-01-01 00:00:00");

  struct Case {
    const char* name;
    std::string text;
    std::optional<LocalDateTimeParseError> error;
  };
  const std::vector<Case> cases = {
      {"leap day", "2024-02-29 23:59:59", std::nullopt},
      {"leap day of 2000", "2000-02-29 00:00:00", std::nullopt},
      {"first moment", "0001-01-01 00:00:00", std::nullopt},
      {"last moment", "9999-12-31 23:59:59", std::nullopt},
      {"thirty days", "2024-04-30 12:00:00", std::nullopt},
      {"no leap day in 2023", "2023-02-29 00:00:00", LocalDateTimeParseError::invalid_value},
      {"no leap day in 2100", "2100-02-29 00:00:00", LocalDateTimeParseError::invalid_value},
      {"april 31", "2024-04-31 00:00:00", LocalDateTimeParseError::invalid_value},
      {"day zero", "2024-01-00 00:00:00", LocalDateTimeParseError::invalid_value},
      {"month 13", "2024-13-01 00:00:00", LocalDateTimeParseError::invalid_value},
      {"month zero", "2024-00-01 00:00:00", LocalDateTimeParseError::invalid_value},
      {"hour 24", "2024-01-01 24:00:00", LocalDateTimeParseError::invalid_value},
      {"minute 60", "2024-01-01 00:60:00", LocalDateTimeParseError::invalid_value},
      {"second 60", "2024-01-01 00:00:60", LocalDateTimeParseError::invalid_value},
      {"year zero", "0000-01-01 00:00:00", LocalDateTimeParseError::invalid_value},
      {"T separator", "2024-01-01T00:00:00", LocalDateTimeParseError::invalid_format},
      {"short", "2024-01-01 00:00:0", LocalDateTimeParseError::invalid_format},
      {"long", "2024-01-01 00:00:000", LocalDateTimeParseError::invalid_format},
      {"slashes", "2024/01/01 00:00:00", LocalDateTimeParseError::invalid_format},
      {"sign in a field", "+024-01-01 00:00:00", LocalDateTimeParseError::invalid_format},
      {"blank in a field", "2024-01-01 0 :00:00", LocalDateTimeParseError::invalid_format},
      {"empty", "", LocalDateTimeParseError::invalid_format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_local_datetime(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(format_local_datetime(*parsed), c.text);
    }
  }
  const auto parsed = parse_local_datetime("2024-03-05 14:07:09");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, march_5);
}

TEST(ConflictNamingDateTime, checked_construction) {
  EXPECT_TRUE(LocalDateTime::make(2000, 2, 29, 0, 0, 0));
  EXPECT_FALSE(LocalDateTime::make(1900, 2, 29, 0, 0, 0));
  EXPECT_TRUE(LocalDateTime::make(65535, 12, 31, 23, 59, 59));
  EXPECT_FALSE(LocalDateTime::make(0, 1, 1, 0, 0, 0));
  EXPECT_FALSE(LocalDateTime::make(2024, 6, 31, 0, 0, 0));
  EXPECT_FALSE(LocalDateTime::make(2024, 1, 1, 0, 0, 255));
}

TEST(ConflictNamingWords, stable_words) {
  EXPECT_EQ(word(ConflictNameError::invalid_source_name), "invalid_source_name");
  EXPECT_EQ(word(ConflictNameError::result_name_invalid), "result_name_invalid");
  EXPECT_EQ(word(ConflictNameError::invalid_counter), "invalid_counter");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
