#include "checked_uninstall_journal/uninstall_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "sim/sim_test.h"
#include "wide_text.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr JournalError invalid{JournalErrorKind::invalid_data, 0};
const std::u16string app = u"C:\\App";
const std::u16string intent_path = u"C:\\App\\checked-uninstall-intent.json";
const std::u16string scratch_path = u"C:\\App\\checked-uninstall-intent.json.part";

RegistryKeySnapshot key(RegistryHive hive, std::string path) {
  RegistryKeySnapshot k;
  k.hive = hive;
  k.path = std::move(path);
  return k;
}

RetiredRootIntent root(std::uint8_t first) {
  RetiredRootIntent r;
  r.tag = {first};
  r.certificate_digest.fill(first);
  r.id = "Velmora Desktop!S-1-5-21-1!0" + std::to_string(first);
  r.clsid = "{5EED0001-0000-4000-8000-00000000CAFE}";
  RegistryKeySnapshot k = key(RegistryHive::machine, "Software\\Root");
  k.values["Flags"] = {4, {2, 0, 0, 0}};
  r.graph.push_back(k);
  return r;
}

CheckedUninstallJournal journal_of(std::vector<RetiredRootIntent> roots) {
  CheckedUninstallJournal j;
  j.roots = std::move(roots);
  return j;
}

TEST(UninstallJournal, the_text_has_no_whitespace_keeps_the_key_order_and_escapes_as_json_does) {
  RetiredRootIntent r;
  r.tag = {1, 2};
  r.certificate_digest = {255};
  r.id = "i\xC3\xA9";
  r.clsid = "{00000000-0000-0000-0000-000000000000}";
  RegistryKeySnapshot k = key(RegistryHive::user, "a\"b\\c\x01\t");
  k.values[""] = {1, {0x41, 0}};
  k.values["B"] = {4, {}};
  k.children = {"z", "Y"};
  r.graph.push_back(k);
  const std::string zeros16 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  const std::string zeros31 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  const std::string text = encode_checked_uninstall_journal(journal_of({r}));
  EXPECT_EQ(text, "{\"version\":1,\"roots\":[{\"tag\":[1,2," + zeros16 + "],\"certificate_digest\":[255," + zeros31 +
                      "],\"id\":\"i\xC3\xA9\",\"clsid\":\"{00000000-0000-0000-0000-000000000000}\",\"graph\":[{"
                      "\"hive\":\"user\",\"path\":\"a\\\"b\\\\c\\u0001\\t\",\"values\":{\"\":{\"kind\":1,\"bytes\":"
                      "[65,0]},\"B\":{\"kind\":4,\"bytes\":[]}},\"children\":[\"Y\",\"z\"]}]}]}");
  const auto back = decode_checked_uninstall_journal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, journal_of({r}));
}

TEST(UninstallJournal, the_reader_takes_exactly_the_stored_keys) {
  const std::string good = encode_checked_uninstall_journal(journal_of({root(1)}));
  ASSERT_TRUE(decode_checked_uninstall_journal(" \n" + good + "\t"));
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
  };
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string text) {
      const auto at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      return text.replace(at, from.size(), to);
    };
  };
  const Case cases[] = {
      {"unknown key", replace("\"version\":1", "\"version\":1,\"extra\":1")},
      {"missing key", replace("\"version\":1,", "")},
      {"repeated key", replace("\"version\":1", "\"version\":1,\"version\":1")},
      {"repeated value name", replace("\"values\":{", "\"values\":{\"Flags\":{\"kind\":4,\"bytes\":[]},")},
      {"short tag", replace("\"tag\":[1,", "\"tag\":[")},
      {"byte over 255", replace("\"bytes\":[2,", "\"bytes\":[256,")},
      {"kind over 32 bits", replace("\"kind\":4", "\"kind\":4294967296")},
      {"hive as an object", replace("\"hive\":\"machine\"", "\"hive\":{\"machine\":null}")},
      {"other hive", replace("\"hive\":\"machine\"", "\"hive\":\"classes\"")},
      {"fraction", replace("\"version\":1", "\"version\":1.0")},
      {"trailing text", [](std::string t) { return t + "x"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_checked_uninstall_journal(c.edit(good)), std::unexpected(invalid));
  }
}

TEST(UninstallJournal, validation_keeps_every_limit_of_the_document) {
  struct Case {
    const char* name;
    std::function<void(CheckedUninstallJournal&)> edit;
    bool valid;
  };
  auto first = [](CheckedUninstallJournal& j) -> RetiredRootIntent& { return j.roots.front(); };
  const Case cases[] = {
      {"as built", [](auto&) {}, true},
      {"version 2", [](auto& j) { j.version = 2; }, false},
      {"no roots", [](auto& j) { j.roots.clear(); }, false},
      {"64 roots",
       [](auto& j) {
         j.roots.clear();
         for (int i = 0; i < 64; ++i) j.roots.push_back(root(static_cast<std::uint8_t>(i)));
       },
       true},
      {"65 roots",
       [](auto& j) {
         j.roots.clear();
         for (int i = 0; i < 65; ++i) j.roots.push_back(root(static_cast<std::uint8_t>(i)));
       },
       false},
      {"equal tags", [](auto& j) { j.roots.push_back(root(1)); }, false},
      {"tags out of order", [](auto& j) { j.roots.insert(j.roots.begin(), root(9)); }, false},
      {"clsid of 37 bytes", [&](auto& j) { first(j).clsid.pop_back(); }, false},
      {"clsid of 39 bytes", [&](auto& j) { first(j).clsid.push_back('x'); }, false},
      {"id of 256 bytes", [&](auto& j) { first(j).id.assign(256, 'i'); }, true},
      {"id of 257 bytes", [&](auto& j) { first(j).id.assign(257, 'i'); }, false},
      {"empty graph", [&](auto& j) { first(j).graph.clear(); }, false},
      {"17 keys",
       [&](auto& j) {
         for (int i = 0; i < 16; ++i) first(j).graph.push_back(key(RegistryHive::user, "k" + std::to_string(i)));
       },
       false},
      {"17 values",
       [&](auto& j) {
         for (int i = 0; i < 16; ++i) first(j).graph[0].values["v" + std::to_string(i)] = {};
       },
       false},
      {"9 children",
       [&](auto& j) {
         for (int i = 0; i < 9; ++i) first(j).graph[0].children.insert("c" + std::to_string(i));
       },
       false},
      {"value name of 513 bytes", [&](auto& j) { first(j).graph[0].values[std::string(513, 'n')] = {}; }, false},
      {"value of 32769 bytes", [&](auto& j) { first(j).graph[0].values["Flags"].bytes.resize(32769); }, false},
      {"path of 4097 bytes", [&](auto& j) { first(j).graph[0].path.assign(4097, 'p'); }, false},
      {"the same key twice", [&](auto& j) { first(j).graph.push_back(first(j).graph[0]); }, false},
      {"paths differing in case only",
       [&](auto& j) { first(j).graph.push_back(key(RegistryHive::machine, "SOFTWARE\\ROOT")); }, true},
      {"the same path in the other hive",
       [&](auto& j) { first(j).graph.push_back(key(RegistryHive::user, "Software\\Root")); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckedUninstallJournal j = journal_of({root(1)});
    c.edit(j);
    EXPECT_EQ(validate_checked_uninstall_journal(j).has_value(), c.valid);
  }
}

TEST(UninstallJournal, the_budget_counts_paths_names_data_and_children_up_to_524288_bytes) {
  // One key: path "k", 16 one-byte names, data filling the rest exactly.
  RetiredRootIntent r = root(1);
  r.graph = {key(RegistryHive::machine, "k")};
  std::size_t left = journal_budget_bytes - 1 - 16;
  for (char name = 'a'; name < 'a' + 16; ++name) {
    const std::size_t size = std::min(left, max_journal_value_bytes);
    r.graph[0].values[std::string(1, name)] = {3, std::vector<std::uint8_t>(size, 7)};
    left -= size;
  }
  ASSERT_EQ(left, 0u);
  EXPECT_TRUE(validate_checked_uninstall_journal(journal_of({r})));
  r.graph[0].path = "kk";
  EXPECT_EQ(validate_checked_uninstall_journal(journal_of({r})), std::unexpected(invalid));
}

TEST(UninstallJournal, building_sorts_the_roots_by_tag_and_still_refuses_repeats) {
  const auto built = build_checked_uninstall_journal({root(3), root(1), root(2)});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->roots[0].tag[0], 1);
  EXPECT_EQ(built->roots[2].tag[0], 3);
  EXPECT_EQ(build_checked_uninstall_journal({root(3), root(3)}), std::unexpected(invalid));
}

class UninstallJournalFile : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(app);
  }
  bool exists(const std::u16string& path) { return std::filesystem::exists(*sim().host_path(path)); }
  CheckedUninstallJournal journal = journal_of({root(1), root(2)});
  CheckedUninstallJournal other = journal_of({root(7)});
};

TEST_F(UninstallJournalFile, a_written_intent_reads_back_equal_and_is_never_written_again) {
  EXPECT_EQ(read_checked_uninstall_intent(app), std::nullopt);
  ASSERT_TRUE(write_checked_uninstall_intent(journal, app));
  EXPECT_FALSE(exists(scratch_path));
  EXPECT_EQ(sim().read_host_file(intent_path), encode_checked_uninstall_journal(journal));
  EXPECT_EQ(read_checked_uninstall_intent(app), journal);
  // Neither the same journal nor another replaces it.
  EXPECT_EQ(write_checked_uninstall_intent(journal, app), std::unexpected(invalid));
  EXPECT_EQ(write_checked_uninstall_intent(other, app), std::unexpected(invalid));
  EXPECT_EQ(read_checked_uninstall_intent(app), journal);
  EXPECT_FALSE(exists(scratch_path));
  // Validation comes before any file is looked at.
  EXPECT_EQ(write_checked_uninstall_intent(journal_of({}), u"C:\\Missing"), std::unexpected(invalid));
}

TEST_F(UninstallJournalFile, a_scratch_file_left_by_a_stopped_write_is_moved_only_when_it_holds_the_same_journal) {
  sim().write_file(scratch_path, encode_checked_uninstall_journal(journal));
  ASSERT_TRUE(write_checked_uninstall_intent(journal, app));
  EXPECT_FALSE(exists(scratch_path));
  EXPECT_EQ(read_checked_uninstall_intent(app), journal);

  struct Case {
    const char* name;
    std::string scratch;
  };
  const std::string text = encode_checked_uninstall_journal(journal);
  const Case cases[] = {
      {"another journal", encode_checked_uninstall_journal(other)},
      {"cut short", text.substr(0, text.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(std::filesystem::remove(*sim().host_path(intent_path)));
    sim().write_file(scratch_path, c.scratch);
    EXPECT_EQ(write_checked_uninstall_intent(journal, app), std::unexpected(invalid));
    EXPECT_EQ(sim().read_host_file(scratch_path), c.scratch);
    EXPECT_FALSE(exists(intent_path));
    ASSERT_TRUE(std::filesystem::remove(*sim().host_path(scratch_path)));
    sim().write_file(intent_path, text);
  }
}

TEST_F(UninstallJournalFile, an_intent_that_is_a_link_a_folder_or_too_large_is_invalid) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::string text = encode_checked_uninstall_journal(journal);
  const Case cases[] = {
      {"folder", [&] { sim().make_directory(intent_path); }},
      {"symbolic link",
       [&] {
         sim().write_file(u"C:\\App\\real.json", text);
         sim().make_link(intent_path, u"C:\\App\\real.json", false);
       }},
      {"junction",
       [&] {
         sim().make_directory(u"C:\\App\\dir");
         sim().make_link(intent_path, u"C:\\App\\dir", true);
       }},
      {"524289 bytes", [&] { sim().write_file(intent_path, text + std::string(524289 - text.size(), ' ')); }},
      {"not JSON", [&] { sim().write_file(intent_path, "{"); }},
      {"empty", [&] { sim().write_file(intent_path, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(*sim().host_path(app));
    sim().make_directory(app);
    c.make();
    EXPECT_EQ(read_checked_uninstall_intent(app), std::unexpected(invalid));
    EXPECT_EQ(write_checked_uninstall_intent(journal, app), std::unexpected(invalid));
  }
  // Whitespace around a valid document is read.
  std::filesystem::remove_all(*sim().host_path(app));
  sim().make_directory(app);
  sim().write_file(intent_path, " " + text + "\n");
  EXPECT_EQ(read_checked_uninstall_intent(app), journal);
}

TEST_F(UninstallJournalFile, a_failed_move_is_reported_with_its_code_and_keeps_the_flushed_scratch_file) {
  sim().fail_next("MoveFileExW", 1, 0, win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(write_checked_uninstall_intent(journal, app),
            std::unexpected(JournalError{JournalErrorKind::system, win::ERROR_ACCESS_DENIED}));
  EXPECT_EQ(sim().read_host_file(scratch_path), encode_checked_uninstall_journal(journal));
  EXPECT_FALSE(exists(intent_path));
  ASSERT_TRUE(write_checked_uninstall_intent(journal, app));
  EXPECT_EQ(read_checked_uninstall_intent(app), journal);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
