#include "model/manifest/manifest_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/last_key_wins.h"
#include "model/json/parse.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using Kind = ManifestRecordErrorKind;

constexpr std::string_view kHeader = R"({"record_type":"manifest","version":1,"generation":"g-1"})";
constexpr std::string_view kScope = R"({"record_type":"scope","scope_id":"s-1","virtual_path":"/Team","role":"owner")";

// An item record of scope "s-1" with the required keys, then `extra` keys.
std::string item_line(std::string_view extra = "", std::string_view item_id = "i-1") {
  std::string line = R"({"record_type":"item","scope_id":"s-1","owner_id":7,"item_id":")" + std::string(item_id) +
                     R"(","name":"a.txt","revision":3,"modified":1700000000000)";
  if (!extra.empty()) line += "," + std::string(extra);
  return line + "}";
}

std::string scope_line(std::string_view scope_id, std::string_view path, std::string_view role = "owner") {
  return R"({"record_type":"scope","scope_id":")" + std::string(scope_id) + R"(","virtual_path":")" +
         std::string(path) + R"(","role":")" + std::string(role) + R"("})";
}

std::optional<ManifestItem> parsed_item(std::string_view line) {
  auto r = parse_manifest_record(line);
  if (!r) {
    ADD_FAILURE() << "refused (" << word(r.error().kind) << "): " << line;
    return std::nullopt;
  }
  const auto* item = std::get_if<ScopedManifestItem>(&*r);
  if (item == nullptr) {
    ADD_FAILURE() << "not an item: " << line;
    return std::nullopt;
  }
  return item->item;
}

void expect_refused(std::string_view line, Kind kind) {
  SCOPED_TRACE(std::string(line));
  auto r = parse_manifest_record(line);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(word(r.error().kind), word(kind));
  // Only a json failure carries the reader's error.
  EXPECT_EQ(r.error().json.has_value(), kind == Kind::json);
}

// ---- the kind of a line ----

TEST(ManifestRecord, header_scope_and_item_lines_read_as_their_kinds) {
  auto header = parse_manifest_record(std::string(kHeader) + "\n");
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(std::holds_alternative<ManifestHeaderMark>(*header));

  auto scope = parse_manifest_record(std::string(kScope) + "}\r\n");
  ASSERT_TRUE(scope.has_value());
  EXPECT_EQ(std::get<ManifestScope>(*scope), (ManifestScope{"s-1", "/Team", ScopeRole::owner}));

  auto item = parse_manifest_record("  " + item_line() + "  \n");
  ASSERT_TRUE(item.has_value());
  const auto& scoped = std::get<ScopedManifestItem>(*item);
  EXPECT_EQ(scoped.scope_id, "s-1");
  ManifestItem want;
  want.owner_id = 7;
  want.item_id = "i-1";
  want.name = "a.txt";
  want.revision = 3;
  want.modified_unix_ms = 1700000000000;
  EXPECT_EQ(scoped.item, want);
}

TEST(ManifestRecord, lines_without_a_readable_record_type_are_refused) {
  struct Case {
    const char* name;
    std::string line;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"not json", "{record_type:manifest}", Kind::json},
      {"empty line", "", Kind::json},
      {"two values", std::string(kHeader) + " {}", Kind::json},
      {"no record_type", R"({"generation":"g"})", Kind::json},
      {"record_type not a string", R"({"record_type":1,"generation":"g"})", Kind::json},
      {"record_type null", R"({"record_type":null})", Kind::json},
      {"capitalised kind", R"({"record_type":"Item"})", Kind::unknown_record_type},
      {"kind with a space", R"({"record_type":"item "})", Kind::unknown_record_type},
      {"unknown kind", R"({"record_type":"folder","generation":"g"})", Kind::unknown_record_type},
      // The kind can be read from an array's first element, but an array is
      // never a record.
      {"array naming a known kind", R"(["manifest"])", Kind::json},
      {"array naming an unknown kind", R"(["Item"])", Kind::unknown_record_type},
      {"bare string", R"("manifest")", Kind::json},
      {"byte order mark", "\xEF\xBB\xBF" + std::string(kHeader), Kind::json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.line, c.kind);
  }
}

TEST(ManifestRecord, a_key_of_another_record_kind_is_refused_before_any_other_check) {
  struct Case {
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"role in a header", R"({"record_type":"manifest","generation":"g","role":"owner"})"},
      {"item_id in a header", R"({"record_type":"manifest","generation":"g","item_id":"x"})"},
      {"checksum in a header", R"({"record_type":"manifest","generation":"g","checksum":null})"},
      {"generation in a scope", std::string(kScope) + R"(,"generation":"g"})"},
      {"bytes in a scope", std::string(kScope) + R"(,"bytes":1})"},
      // The scope's own keys are missing too; the foreign key still decides.
      {"name in an otherwise empty scope", R"({"record_type":"scope","name":"x"})"},
      {"virtual_path in an item", item_line(R"("virtual_path":"/x")")},
      {"role in an item with a blank id", item_line(R"("role":"owner")", " ")},
      {"watermark in an item", item_line(R"("watermark":1)")},
      {"version null in an item", item_line(R"("version":null)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.line, Kind::unexpected_field);
  }
}

TEST(ManifestRecord, keys_foreign_to_no_kind_are_ignored) {
  const std::vector<std::string> lines = {
      R"({"record_type":"manifest","generation":"g","modified":5})",
      R"({"record_type":"manifest"})",  // the header's own keys are the stream's business
      std::string(kScope) + R"(,"owner_id":"not a number","modified":[],"extra":{}})",
      item_line(R"("extra":[1,2],"kind":"x","generation_hint":1)"),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(parse_manifest_record(line).has_value());
  }
}

TEST(ManifestRecord, a_repeated_key_counts_with_its_last_occurrence) {
  auto item = parsed_item(item_line(R"("size":1,"size":2,"name":"b.txt")"));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->size, 2u);
  EXPECT_EQ(item->name, "b.txt");

  // The kind too: the later "record_type" decides which keys are foreign.
  auto header = parse_manifest_record(R"({"record_type":"scope","record_type":"manifest","generation":"g"})");
  ASSERT_TRUE(header.has_value());
  EXPECT_TRUE(std::holds_alternative<ManifestHeaderMark>(*header));

  // A bad earlier value is overridden rather than refused.
  EXPECT_TRUE(parsed_item(item_line(R"("deleted":null,"deleted":true)")).has_value());

  // At every depth, each kept member where its last occurrence stood.
  auto v = json::parse(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
  ASSERT_TRUE(v.has_value());
  const json::Value kept = json::keep_last_key(*v);
  ASSERT_EQ(kept.members().size(), 2u);
  EXPECT_EQ(kept.members()[0].key, "b");
  EXPECT_EQ(kept.members()[1].key, "a");
  EXPECT_EQ(kept.members()[1].value.as_unsigned(), 3u);
  ASSERT_EQ(kept.members()[0].value.members().size(), 1u);
  EXPECT_EQ(kept.members()[0].value.members()[0].value.as_unsigned(), 2u);
  EXPECT_FALSE(json::find_duplicate_key(kept).has_value());
}

// ---- scopes ----

TEST(ManifestRecord, virtual_paths_follow_the_path_rule) {
  const std::string longest = "/" + std::string(4095, 'p');
  struct Case {
    const char* name;
    std::string path;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"single slash", "/", true},
      {"doubled slash", "/a//b", true},
      {"trailing slash", "/a/", true},
      {"dots inside names", "/a.b/..c/.../c..", true},
      {"4096 bytes", longest, true},
      {"empty", "", false},
      {"no leading slash", "a/b", false},
      {"dot segment", "/a/./b", false},
      {"dot-dot segment", "/a/../b", false},
      {"trailing dot-dot", "/a/..", false},
      {"dot alone", "/.", false},
      {"backslash", "/a\\b", false},
      {"zero byte", std::string("/a\0b", 4), false},
      {"4097 bytes", longest + "p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_scope_virtual_path(c.path);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) EXPECT_EQ(r.error().kind, Kind::invalid_virtual_path);
  }
  // The same rule guards a scope record (with JSON's own escapes).
  EXPECT_TRUE(parse_manifest_record(scope_line("s", "/a//")).has_value());
  expect_refused(scope_line("s", "/a/.."), Kind::invalid_virtual_path);
  expect_refused(scope_line("s", R"(/a\\b)"), Kind::invalid_virtual_path);
  expect_refused(scope_line("s", R"(/a\u0000b)"), Kind::invalid_virtual_path);
  expect_refused(scope_line("s", ""), Kind::invalid_virtual_path);
}

TEST(ManifestRecord, scope_ids_and_roles_are_checked_in_order) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Kind> refusal;
  };
  const std::vector<Case> cases = {
      {"512-byte id", scope_line(std::string(512, 's'), "/"), std::nullopt},
      {"513-byte id", scope_line(std::string(513, 's'), "/"), Kind::invalid_scope_id},
      // Length counts the untrimmed bytes.
      {"511 bytes and two spaces", scope_line(std::string(511, 's') + "  ", "/"), Kind::invalid_scope_id},
      {"three spaces", scope_line("   ", "/"), Kind::invalid_scope_id},
      {"empty id", scope_line("", "/"), Kind::invalid_scope_id},
      {"ideographic space and tab", scope_line("\u3000\\t", "/"), Kind::invalid_scope_id},
      {"no-break space", scope_line("\u00a0", "/"), Kind::invalid_scope_id},
      // Not white space in Unicode's sense, so not blank.
      {"zero-width space", scope_line("\u200b", "/"), std::nullopt},
      {"collaborator", scope_line("s", "/", "collaborator"), std::nullopt},
      {"reader", scope_line("s", "/", "reader"), std::nullopt},
      {"capitalised role", scope_line("s", "/", "Owner"), Kind::invalid_role},
      {"empty role", scope_line("s", "/", ""), Kind::invalid_role},
      {"role with a space", scope_line("s", "/", "reader "), Kind::invalid_role},
      {"id before path", scope_line(" ", "x", "x"), Kind::invalid_scope_id},
      {"path before role", scope_line("s", "x", "x"), Kind::invalid_virtual_path},
      {"role not a string", R"({"record_type":"scope","scope_id":"s","virtual_path":"/","role":1})", Kind::json},
      {"missing path", R"({"record_type":"scope","scope_id":"s","role":"owner"})", Kind::json},
      {"id null", R"({"record_type":"scope","scope_id":null,"virtual_path":"/","role":"owner"})", Kind::json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_manifest_record(c.line);
    ASSERT_EQ(r.has_value(), !c.refusal.has_value()) << (r ? "" : word(r.error().kind));
    if (c.refusal) EXPECT_EQ(word(r.error().kind), word(*c.refusal));
  }
}

TEST(ManifestRecord, scope_texts_are_kept_untrimmed) {
  auto r = parse_manifest_record(scope_line("  s  ", "/ a /", "reader"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<ManifestScope>(*r), (ManifestScope{"  s  ", "/ a /", ScopeRole::reader}));
}

TEST(ManifestRecord, scopes_from_the_store_pass_the_same_checks) {
  auto ok = new_manifest_scope(" s ", "/", ScopeRole::collaborator);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (ManifestScope{" s ", "/", ScopeRole::collaborator}));
  EXPECT_EQ(new_manifest_scope(" \n", "x", ScopeRole::owner).error().kind, Kind::invalid_scope_id);
  EXPECT_EQ(new_manifest_scope(std::string(513, 'x'), "/", ScopeRole::owner).error().kind, Kind::invalid_scope_id);
  EXPECT_EQ(new_manifest_scope("s", "/..", ScopeRole::owner).error().kind, Kind::invalid_virtual_path);

  for (ScopeRole role : {ScopeRole::owner, ScopeRole::collaborator, ScopeRole::reader}) {
    EXPECT_EQ(scope_role_from_word(word(role)), role);
  }
  EXPECT_EQ(word(ScopeRole::collaborator), "collaborator");
  EXPECT_FALSE(scope_role_from_word("READER").has_value());
}

// ---- items ----

TEST(ManifestRecord, item_kind_words_are_the_stored_words) {
  EXPECT_EQ(word(RemoteItemKind::file), "file");
  EXPECT_EQ(word(RemoteItemKind::folder), "folder");
  EXPECT_EQ(remote_item_kind_from_word("file"), RemoteItemKind::file);
  EXPECT_EQ(remote_item_kind_from_word("folder"), RemoteItemKind::folder);
  for (std::string_view bad : {"", "File", "folder ", "directory"}) {
    EXPECT_EQ(remote_item_kind_from_word(bad), std::nullopt) << bad;
  }
}

TEST(ManifestRecord, item_kind_and_folder_hash_resolve_as_given) {
  struct Case {
    const char* name;
    std::string extra;
    RemoteItemKind kind;
    std::optional<std::string> hash;
  };
  const std::vector<Case> cases = {
      {"nothing said", "", RemoteItemKind::file, std::nullopt},
      {"folder true", R"("folder":true)", RemoteItemKind::folder, std::nullopt},
      {"folder false", R"("folder":false)", RemoteItemKind::file, std::nullopt},
      {"folder null", R"("folder":null)", RemoteItemKind::file, std::nullopt},
      {"item_type null, folder true", R"("item_type":null,"folder":true)", RemoteItemKind::folder, std::nullopt},
      {"item_type file beats folder true", R"("item_type":"file","folder":true)", RemoteItemKind::file, std::nullopt},
      {"item_type folder beats folder false", R"("item_type":"folder","folder":false)", RemoteItemKind::folder,
       std::nullopt},
      {"folder with empty hash", R"("folder":true,"content_hash":"")", RemoteItemKind::folder, std::nullopt},
      {"folder with empty checksum", R"("item_type":"folder","checksum":"")", RemoteItemKind::folder, std::nullopt},
      {"folder keeps a real hash", R"("item_type":"folder","content_hash":"h")", RemoteItemKind::folder, "h"},
      {"file keeps an empty hash", R"("item_type":"file","content_hash":"")", RemoteItemKind::file, ""},
      {"checksum is the hash", R"("checksum":"abc")", RemoteItemKind::file, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = parsed_item(item_line(c.extra));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->item_type, c.kind);
    EXPECT_EQ(item->content_hash, c.hash);
  }
}

TEST(ManifestRecord, item_optional_keys_take_their_defaults) {
  auto bare = parsed_item(item_line());
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->deleted);
  EXPECT_FALSE(bare->size.has_value());
  EXPECT_FALSE(bare->parent_item_id.has_value());

  auto full = parsed_item(item_line(R"("parent_item_id":"p","deleted":true,"bytes":18446744073709551615)"));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->deleted);
  EXPECT_EQ(full->size, 18446744073709551615u);
  EXPECT_EQ(full->parent_item_id, "p");

  auto nulls = parsed_item(item_line(R"("parent_item_id":null,"size":null,"content_hash":null)"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->parent_item_id.has_value());
  EXPECT_FALSE(nulls->size.has_value());
}

TEST(ManifestRecord, item_shapes_and_integer_forms_are_refused_as_json) {
  const std::string no_owner =
      R"({"record_type":"item","scope_id":"s-1","item_id":"i","name":"n","revision":1,"modified":1})";
  const std::string no_scope =
      R"({"record_type":"item","owner_id":1,"item_id":"i","name":"n","revision":1,"modified":1})";
  struct Case {
    const char* name;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"missing owner_id", no_owner},
      {"missing scope_id", no_scope},
      {"deleted null", item_line(R"("deleted":null)")},
      {"deleted as a string", item_line(R"("deleted":"true")")},
      {"size and bytes", item_line(R"("size":1,"bytes":1)")},
      {"size null and bytes", item_line(R"("size":null,"bytes":1)")},
      {"content_hash and checksum", item_line(R"("checksum":"a","content_hash":"a")")},
      {"negative size", item_line(R"("size":-1)")},
      {"fractional size", item_line(R"("size":1.5)")},
      {"whole number with a fraction", item_line(R"("size":1.0)")},
      {"exponent", item_line(R"("size":1e3)")},
      {"size as a string", item_line(R"("size":"10")")},
      {"owner_id over 64 bits", item_line(R"("owner_id":18446744073709551616)")},
      {"negative revision", item_line(R"("revision":-3)")},
      {"modified as a string", item_line(R"("modified":"1700000000000")")},
      {"item_id a number", item_line(R"("item_id":5)")},
      {"name null", item_line(R"("name":null)")},
      {"parent a number", item_line(R"("parent_item_id":1)")},
      {"hash a number", item_line(R"("content_hash":1)")},
      {"unknown item_type word", item_line(R"("item_type":"directory")")},
      {"capitalised item_type", item_line(R"("item_type":"File")")},
      {"folder as a string", item_line(R"("folder":"true")")},
      {"scope_id null",
       R"({"record_type":"item","scope_id":null,"owner_id":1,"item_id":"i","name":"n","revision":1,"modified":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(c.line, Kind::json);
  }
  // The reader's own words survive for diagnostics.
  auto r = parse_manifest_record(item_line(R"("size":1,"bytes":1)"));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().json.has_value());
  EXPECT_EQ(r.error().json->kind, json::ErrorKind::duplicate_field);
  EXPECT_NE(r.error().json->message.find("size"), std::string::npos);
}

TEST(ManifestRecord, item_ids_and_scope_ids_are_checked_after_the_shape) {
  expect_refused(item_line("", " "), Kind::invalid_item_id);
  expect_refused(item_line("", "\u2028\\n"), Kind::invalid_item_id);
  expect_refused(item_line("", ""), Kind::invalid_item_id);
  // No length limit on an item id.
  EXPECT_TRUE(parsed_item(item_line("", std::string(5000, 'i'))).has_value());
  // A shape error wins over a blank id.
  expect_refused(item_line(R"("size":-1)", " "), Kind::json);

  const std::string blank_scope =
      R"({"record_type":"item","scope_id":" ","owner_id":1,"item_id":" ","name":"n","revision":1,"modified":1})";
  expect_refused(blank_scope, Kind::invalid_scope_id);
  const std::string long_scope = R"({"record_type":"item","scope_id":")" + std::string(513, 's') +
                                 R"(","owner_id":1,"item_id":"i","name":"n","revision":1,"modified":1})";
  expect_refused(long_scope, Kind::invalid_scope_id);
}

TEST(ManifestRecord, feed_items_read_from_a_parsed_value_without_scope) {
  auto v = json::parse(
      R"({"owner_id":1,"item_id":"i","name":"n","revision":2,"modified":3,"folder":true,"checksum":"","bytes":0,"scope_id":5})");
  ASSERT_TRUE(v.has_value());
  auto item = parse_remote_manifest_item(*v);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->item_type, RemoteItemKind::folder);
  EXPECT_FALSE(item->content_hash.has_value());
  EXPECT_EQ(item->size, 0u);

  struct Case {
    const char* name;
    std::string text;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"both hash names",
       R"({"owner_id":1,"item_id":"i","name":"n","revision":2,"modified":3,"checksum":"a","content_hash":"b"})",
       Kind::json},
      {"missing name", R"({"owner_id":1,"item_id":"i","revision":2,"modified":3})", Kind::json},
      {"array form", R"([1,"i",null,"n",null,null,2,3])", Kind::json},
      {"blank id", R"({"owner_id":1,"item_id":"\t","name":"n","revision":2,"modified":3})", Kind::invalid_item_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.has_value());
    auto r = parse_remote_manifest_item(*value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

TEST(ManifestRecord, validated_items_keep_their_values) {
  RawManifestItem raw;
  raw.owner_id = 9;
  raw.item_id = " id ";
  raw.parent_item_id = "p";
  raw.name = "n";
  raw.folder = true;
  raw.revision = 4;
  raw.modified = 5;
  raw.deleted = true;
  raw.size = 6;
  raw.content_hash = "";
  auto item = validate_raw_manifest_item(raw);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(*item, (ManifestItem{9, " id ", "p", "n", RemoteItemKind::folder, 4, 5, true, 6, std::nullopt}));

  raw.item_id = "\u3000";
  EXPECT_EQ(validate_raw_manifest_item(raw).error().kind, Kind::invalid_item_id);

  auto scoped = new_scoped_manifest_item("s", *item);
  ASSERT_TRUE(scoped.has_value());
  EXPECT_EQ(scoped->item, *item);
  ManifestItem blank = *item;
  blank.item_id = "  ";
  EXPECT_EQ(new_scoped_manifest_item("s", blank).error().kind, Kind::invalid_item_id);
  EXPECT_EQ(new_scoped_manifest_item("", blank).error().kind, Kind::invalid_scope_id);
}

TEST(ManifestRecord, items_serialise_with_all_ten_keys_in_order) {
  ManifestItem item{18446744073709551615u,  "i\"1",      std::nullopt,  "r\u00e9sum\u00e9.txt",
                    RemoteItemKind::folder, 2,           1700000000000, false,
                    std::nullopt,           std::nullopt};
  EXPECT_EQ(
      serialize_manifest_item(item),
      R"({"owner_id":18446744073709551615,"item_id":"i\"1","parent_item_id":null,"name":"r)"
      "\u00e9sum\u00e9"
      R"(.txt","item_type":"folder","revision":2,"modified_unix_ms":1700000000000,"deleted":false,"size":null,"content_hash":null})");

  item.parent_item_id = "p";
  item.item_type = RemoteItemKind::file;
  item.deleted = true;
  item.size = 0;
  item.content_hash = "";
  EXPECT_EQ(
      serialize_manifest_item(item),
      R"({"owner_id":18446744073709551615,"item_id":"i\"1","parent_item_id":"p","name":"r)"
      "\u00e9sum\u00e9"
      R"(.txt","item_type":"file","revision":2,"modified_unix_ms":1700000000000,"deleted":true,"size":0,"content_hash":""})");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
