#include "model/item_state/placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using P = PlacementPlatform;

TEST(PlacementNameCheck, windows_and_mac_rules_in_order) {
  struct Case {
    const char* name;
    std::string text;
    bool windows_invalid;
    bool mac_invalid;
  };
  const std::vector<Case> cases = {
      {"empty", "", true, true},
      {"dot", ".", true, true},
      {"dot dot", "..", true, true},
      {"three dots", "...", true, false},
      {"slash", "a/b", true, true},
      {"backslash", "a\\b", true, true},
      {"nul byte", std::string("a\0b", 3), true, true},
      {"plain", "report.docx", false, false},
      {"leading space", " a", false, false},
      {"trailing space", "a ", true, false},
      {"trailing dot", "a.", true, false},
      {"colon", "a:b", true, false},
      {"pipe", "a|b", true, false},
      {"quote", "a\"b", true, false},
      {"star question lt gt", "a*?<>", true, false},
      {"tab", "a\tb", true, false},
      {"delete", "a\x7f", true, false},
      {"c1 control U+009F", "a\u009f", true, false},
      {"no-break space U+00A0", "a\u00a0b", false, false},
      {"non-ascii letters", "\u00e9t\u00e9 \u65e5\u672c", false, false},
      {"astral character", "\U0001F600", false, false},
      // Device names.
      {"CON", "CON", true, false},
      {"con.txt", "con.txt", true, false},
      {"Com1.log", "Com1.log", true, false},
      {"LPT9", "LPT9", true, false},
      {"COM superscript one", "COM\u00b9", true, false},
      {"LPT superscript three", "lpt\u00b3.txt", true, false},
      {"NUL .tar", "NUL .tar", true, false},
      {"Aux .tar.gz", "Aux .tar.gz", true, false},
      {"PRN", "prn", true, false},
      {"COM0", "COM0", false, false},
      {"COM10", "COM10", false, false},
      {"LPT alone", "LPT", false, false},
      {"CONIN$", "CONIN$", false, false},
      {"leading space CON", " CON", false, false},
      {"CONX", "CONX", false, false},
      {"COM superscript four", "COM\u2074", false, false},
      // Only ASCII letters are compared: a Cyrillic es is not a C.
      {"look-alike letter", "\u0441on", false, false},
      // Ill-formed UTF-8 is never a name.
      {"overlong slash", "a\xc0\xaf", true, true},
      {"encoded surrogate", "a\xed\xa0\x80", true, true},
      {"truncated sequence", "a\xe2\x82", true, true},
      {"above U+10FFFF", "a\xf4\x90\x80\x80", true, true},
      {"lone continuation", "\x80", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_name_component(P::windows, c.text), c.windows_invalid);
    EXPECT_EQ(validate_name_component(P::mac_os, c.text), c.mac_invalid);
  }
}

TEST(PlacementFold, full_lower_case_mapping_between_two_normalizations) {
  // Expected values from Python: unicodedata.normalize('NFC', unicodedata.normalize('NFC', s).lower()).
  struct Case {
    const char* name;
    std::string component;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"sharp s stays", "Stra\u00dfe", "stra\u00dfe"},
      {"capital sharp s", "\u1e9e", "\u00df"},
      {"final sigma at the end", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"final and medial sigma", "\u038c\u03a3\u039f\u03a3", "\u03cc\u03c3\u03bf\u03c2"},
      {"lone sigma is not final", "\u03a3", "\u03c3"},
      {"sigma before a letter", "\u03a3\u0391", "\u03c3\u03b1"},
      {"sigma before a blank", "\u0391\u03a3 1", "\u03b1\u03c2 1"},
      {"sigma ending before a dot", "\u0391\u03a3.", "\u03b1\u03c2."},
      // The dot is case-ignorable, so the letter after it still counts.
      {"sigma before dot and letter", "\u0391\u03a3.txt", "\u03b1\u03c3.txt"},
      {"one character becomes two", "\u0130", "i\u0307"},
      {"decomposed e acute", "e\u0301", "\u00e9"},
      {"precomposed e acute", "\u00c9", "\u00e9"},
      {"angstrom sign composes first", "\u212b", "\u00e5"},
      {"composition before lowering", "\u03a9\u0345", "\u1ff3"},
      // Lowering J + caron gives j + caron, which only the second pass composes.
      {"composition after lowering", "J\u030c", "\u01f0"},
      {"composition after lowering (h)", "H\u0331", "\u1e96"},
      {"width kept", "\uff21\uff22", "\uff41\uff42"},
      {"ligature kept", "\ufb01", "\ufb01"},
      {"titlecase digraph", "\u01c5", "\u01c6"},
      {"no trimming", " A ", " a "},
      {"ascii", "README.Md", "readme.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold_name_component(c.component), c.key);
  }
}

TEST(PlacementFold, decomposed_and_precomposed_names_collide) {
  const auto decomposed = placement_from_single_component(P::windows, "Cafe\u0301.txt");
  const auto precomposed = placement_from_single_component(P::windows, "caf\u00e9.TXT");
  ASSERT_TRUE(decomposed && precomposed);
  EXPECT_NE(decomposed->relative_path, precomposed->relative_path);
  EXPECT_EQ(decomposed->collision_key, precomposed->collision_key);
}

TEST(PlacementBuild, unchecked_components_and_root) {
  const std::vector<std::string> none;
  const SerializedPlacement root = placement_from_components(P::mac_os, none);
  EXPECT_EQ(root, (SerializedPlacement{P::mac_os, "", ""}));
  EXPECT_TRUE(root.is_root());

  const std::vector<std::string> parts = {"Docs", "\u039f\u0394\u039f\u03a3", "A.TXT"};
  const SerializedPlacement p = placement_from_components(P::windows, parts);
  EXPECT_EQ(p.platform, P::windows);
  EXPECT_EQ(p.relative_path, "Docs/\u039f\u0394\u039f\u03a3/A.TXT");
  // Folded per component: the sigma ends its own component.
  EXPECT_EQ(p.collision_key, "docs/\u03bf\u03b4\u03bf\u03c2/a.txt");
}

TEST(PlacementBuild, split_and_native_paths) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> split;   // relative path from placement_from_split_path
    std::optional<std::string> native;  // relative path from placement_from_native_path
  };
  const std::vector<Case> cases = {
      {"two components", "a/b", "a/b", "a/b"},
      {"backslash only native", "a\\b", std::nullopt, "a/b"},
      {"mixed separators", "a/b\\c", std::nullopt, "a/b/c"},
      {"doubled slash", "a//b", std::nullopt, std::nullopt},
      {"leading slash", "/a", std::nullopt, std::nullopt},
      {"trailing slash", "a/", std::nullopt, std::nullopt},
      {"empty text", "", std::nullopt, std::nullopt},
      {"dot dot component", "a/../b", std::nullopt, std::nullopt},
      {"invalid last component", "a/b:c", std::nullopt, std::nullopt},
      {"device name deep inside", "a/CON/b", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = placement_from_split_path(P::windows, c.path);
    const auto native = placement_from_native_path(P::windows, c.path);
    ASSERT_EQ(split.has_value(), c.split.has_value());
    ASSERT_EQ(native.has_value(), c.native.has_value());
    if (split) EXPECT_EQ(split->relative_path, *c.split);
    if (native) EXPECT_EQ(native->relative_path, *c.native);
  }
}

TEST(PlacementBuild, component_sources) {
  EXPECT_EQ(placement_from_single_component(P::windows, "X"), (SerializedPlacement{P::windows, "X", "x"}));
  EXPECT_FALSE(placement_from_single_component(P::windows, ""));
  EXPECT_FALSE(placement_from_optional_component(P::windows, std::nullopt));
  EXPECT_EQ(placement_from_optional_component(P::mac_os, "a:b"), (SerializedPlacement{P::mac_os, "a:b", "a:b"}));

  const std::vector<std::string> first = {"A", "B"};
  const std::vector<std::string> second = {"C"};
  const std::vector<std::string> empty;
  const std::vector<std::string> bad = {"ok", "nul"};
  using Span = std::span<const std::string>;
  EXPECT_EQ(placement_from_component_lists(P::windows, Span(first), Span(second)),
            (SerializedPlacement{P::windows, "A/B/C", "a/b/c"}));
  EXPECT_EQ(placement_from_component_lists(P::windows, std::nullopt, Span(second)),
            (SerializedPlacement{P::windows, "C", "c"}));
  // A source that yields nothing never gives the root.
  EXPECT_FALSE(placement_from_component_lists(P::windows, std::nullopt, std::nullopt));
  EXPECT_FALSE(placement_from_component_lists(P::windows, Span(empty), Span(empty)));
  EXPECT_FALSE(placement_from_component_list(P::windows, empty));
  // One invalid component anywhere discards the rest.
  EXPECT_FALSE(placement_from_component_lists(P::windows, Span(first), Span(bad)));
  EXPECT_TRUE(placement_from_component_lists(P::mac_os, Span(first), Span(bad)));
  EXPECT_EQ(placement_from_component_list(P::windows, first), (SerializedPlacement{P::windows, "A/B", "a/b"}));

  EXPECT_EQ(placement_join_component(P::windows, "Docs/Sub", "F.txt"),
            (SerializedPlacement{P::windows, "Docs/Sub/F.txt", "docs/sub/f.txt"}));
  EXPECT_FALSE(placement_join_component(P::windows, "", "F.txt"));
  EXPECT_FALSE(placement_join_component(P::windows, "Docs", "F."));
}

TEST(PlacementRooted, parse_rooted_paths) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<SerializedPlacement> expected;
  };
  const std::vector<Case> cases = {
      {"root", "/", SerializedPlacement{P::windows, "", ""}},
      {"below root", "/A/B", SerializedPlacement{P::windows, "A/B", "a/b"}},
      {"empty", "", std::nullopt},
      {"no leading slash", "a", std::nullopt},
      {"trailing slash", "/a/", std::nullopt},
      {"doubled leading slash", "//a", std::nullopt},
      {"doubled inner slash", "/a//b", std::nullopt},
      {"invalid component", "/a/b?", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_rooted_placement(P::windows, c.text), c.expected);
  }
}

TEST(PlacementChild, child_of_root_and_of_a_folder) {
  const auto root = parse_rooted_placement(P::windows, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(child_placement(P::windows, *root, "x"), (SerializedPlacement{P::windows, "x", "x"}));
  EXPECT_FALSE(child_placement(P::windows, *root, "x:"));

  const auto folder = parse_rooted_placement(P::windows, "/Docs");
  ASSERT_TRUE(folder);
  EXPECT_EQ(child_placement(P::windows, *folder, "Y"), (SerializedPlacement{P::windows, "Docs/Y", "docs/y"}));
  // The parent's platform must be the one asked for.
  EXPECT_FALSE(child_placement(P::mac_os, *folder, "Y"));
  EXPECT_FALSE(child_placement(P::mac_os, *root, "Y"));

  // The parent's components are checked again under the platform's rules.
  const SerializedPlacement unchecked{P::windows, "a:b", "a:b"};
  EXPECT_FALSE(child_placement(P::windows, unchecked, "c"));
}

TEST(PlacementSyncRootPath, accepted_and_refused_paths) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::vector<std::string_view>> pieces;
  };
  const std::vector<Case> cases = {
      {"plain", "C:\\Sync", std::vector<std::string_view>{"C:", "Sync"}},
      {"verbatim prefix and trailing separator", "\\\\?\\D:\\Data\\", std::vector<std::string_view>{"D:", "Data"}},
      {"drive root", "C:\\", std::vector<std::string_view>{"C:"}},
      {"lower-case drive, several trailing separators", "z:\\a\\b\\\\", std::vector<std::string_view>{"z:", "a", "b"}},
      {"device names are allowed", "C:\\CON\\nul", std::vector<std::string_view>{"C:", "CON", "nul"}},
      {"c1 control allowed", "C:\\a\u0085", std::vector<std::string_view>{"C:", "a\u0085"}},
      {"forward slash", "C:/Sync", std::nullopt},
      {"digit drive", "1:\\x", std::nullopt},
      {"dot dot", "C:\\a\\..\\b", std::nullopt},
      {"dot", "C:\\a\\.\\b", std::nullopt},
      {"piece ending in space", "C:\\a \\b", std::nullopt},
      {"piece ending in dot", "C:\\a.\\b", std::nullopt},
      {"empty inner piece", "C:\\a\\\\b", std::nullopt},
      {"no separator after drive", "C:Sync", std::nullopt},
      {"too short", "C:", std::nullopt},
      {"relative", "Sync\\a", std::nullopt},
      {"nul byte", std::string("C:\\a\0b", 6), std::nullopt},
      {"control character", "C:\\a\x01", std::nullopt},
      {"quote", "C:\\a\"b", std::nullopt},
      {"star", "C:\\a*", std::nullopt},
      {"inner colon", "C:\\a:b", std::nullopt},
      {"verbatim prefix alone", "\\\\?\\", std::nullopt},
      {"ill-formed text", "C:\\a\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = split_sync_root_path(c.path);
    ASSERT_EQ(result.has_value(), c.pieces.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.pieces);
    } else {
      EXPECT_EQ(result.error(), SyncRootPathRefusal::invalid_path);
    }
  }
}

TEST(PlacementSyncRootPath, length_limit_counts_after_the_prefix) {
  // "C:\" and one piece: 3 + n bytes.
  const std::string at_limit = "C:\\" + std::string(32768 - 3, 'a');
  const std::string over_limit = at_limit + "a";
  EXPECT_TRUE(split_sync_root_path(at_limit));
  EXPECT_FALSE(split_sync_root_path(over_limit));
  EXPECT_TRUE(split_sync_root_path("\\\\?\\" + at_limit));
  EXPECT_FALSE(split_sync_root_path("\\\\?\\" + over_limit));
}

TEST(PlacementSyncRootPath, pieces_view_the_given_text) {
  const std::string path = "C:\\Users\\Sync";
  const auto pieces = split_sync_root_path(path);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[2].data(), path.data() + 9);
}

TEST(PlacementTextPair, construction_rules) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", "root-a", true},
      {"padded", "  a  ", true},
      {"1024 bytes", std::string(1024, 'x'), true},
      {"1025 bytes", std::string(1025, 'x'), false},
      {"padding counts toward the limit", " " + std::string(1024, 'x'), false},
      {"empty", "", false},
      {"spaces only", "   ", false},
      {"unicode white space only", "\u3000\u2003\t\n", false},
      {"ill-formed", "a\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pair = distinct_text_pair_new(c.text);
    EXPECT_EQ(pair.has_value(), c.accepted);
    if (!pair) EXPECT_EQ(pair.error(), ModelRefusal::invalid_value);
  }
}

TEST(PlacementTextPair, second_text_differs_and_is_set_once) {
  auto pair = distinct_text_pair_new("first");
  ASSERT_TRUE(pair);
  EXPECT_FALSE(pair->second().has_value());

  EXPECT_EQ(distinct_text_pair_with_second(*pair, "first").error(), ModelRefusal::invalid_value);
  EXPECT_EQ(distinct_text_pair_with_second(*pair, " ").error(), ModelRefusal::invalid_value);
  // Byte-for-byte difference is enough.
  const auto with_second = distinct_text_pair_with_second(*pair, "First");
  ASSERT_TRUE(with_second);
  EXPECT_EQ(with_second->first(), "first");
  EXPECT_EQ(with_second->second(), std::optional<std::string>("First"));
  EXPECT_EQ(distinct_text_pair_with_second(*with_second, "third").error(), ModelRefusal::invalid_value);
}

TEST(PlacementWords, stable_words) {
  EXPECT_EQ(word(P::windows), "Windows");
  EXPECT_EQ(word(P::mac_os), "MacOs");
  EXPECT_EQ(word(ModelRefusal::invalid_value), "invalid_value");
  EXPECT_EQ(word(ModelRefusal::invalid_state), "invalid_state");
  EXPECT_EQ(word(ModelRefusal::missing_part), "missing_part");
}

TEST(PlacementUtf16, code_units_of_utf8_text) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("a\u00e9\u20ac"), 3u);
  EXPECT_EQ(utf16_length("\U0001F600x"), 3u);
  EXPECT_EQ(utf16_length("a\xed\xbf\xbf"), std::nullopt);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
