#include "model/remote_apply/stored_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/item_runtime/prepared_context.h"
#include "model/remote_apply/lease_facts_fixture.h"
#include "support/json_checks.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::expect_round_trip;
using test::read_ok;

using Recipe = StoredCaseOnlyRenameRecipe;
using Parent = StoredPreparedPlaceholderParent;
using Phase = RemoteApplyCheckpointPhase;

std::string numbers(std::size_t n, std::string last = "") {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i);
  if (!last.empty()) s += (n ? "," : "") + last;
  return s + "]";
}

TEST(StoredRemoteApplyRecords, canonical_records_round_trip) {
  expect_round_trip<Recipe>("{\"kind\":\"direct\",\"stage\":\"before_first_effect\"}");
  expect_round_trip<Recipe>(
      "{\"kind\":\"temporary_required\",\"temporary_component\":\"a \\\"b\\\"\\u0001\",\"stage\":"
      "\"after_temporary_effect\"}");
  expect_round_trip<Recipe>("{\"kind\":\"direct\",\"stage\":\"receipt_pending\"}");
  expect_round_trip<Parent>("{\"kind\":\"scope_root_relative\",\"relative_path\":\"Docs/Sub\"}");
  expect_round_trip<Parent>("{\"kind\":\"scope_root_relative\",\"relative_path\":\"\"}");
  expect_round_trip<Parent>("{\"kind\":\"platform_local_identity\",\"platform_local_identity\":" + numbers(32) +
                            ",\"expected_file_identity\":" + numbers(64) + "}");
  expect_round_trip<Parent>(
      "{\"kind\":\"platform_local_identity\",\"platform_local_identity\":[],\"expected_file_identity\":[255]}");
  expect_round_trip<std::optional<Recipe>>("null");
  expect_round_trip<std::optional<Parent>>("null");
}

TEST(StoredRemoteApplyRecords, key_order_spacing_and_array_form_do_not_change_the_value) {
  const Recipe temporary = TemporaryCaseOnlyRename{"~tmp", Phase::after_temporary_effect};
  const char* forms[] = {
      "{\"kind\":\"temporary_required\",\"temporary_component\":\"~tmp\",\"stage\":\"after_temporary_effect\"}",
      "{ \"stage\" : \"after_temporary_effect\",\n  \"temporary_component\": \"~tmp\", \"kind\": \"temporary_required\" }",
      "[\"temporary_required\", \"~tmp\", \"after_temporary_effect\"]",
      "{\"temporary_component\":\"~tmp\",\"kind\":\"temporary_required\",\"stage\":{\"after_temporary_effect\":null}}",
      "{\"temporary_component\":\"~tmp\",\"kind\":\"temporary_required\",\"stage\":{\"after_temporary_effect\":{}}}",
  };
  const std::string canonical = json::write(temporary);
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto r = read_ok<Recipe>(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, temporary);
    EXPECT_EQ(json::write(*r), canonical);
  }
  EXPECT_EQ(read_ok<Parent>("[\"scope_root_relative\",\"a/b\"]"), Parent{StoredScopeRootRelativeParent{"a/b"}});
  EXPECT_EQ(read_ok<Parent>("{\"relative_path\":\"a/b\",\"kind\":\"scope_root_relative\"}"),
            Parent{StoredScopeRootRelativeParent{"a/b"}});
  auto empty_key = read_ok<Parent>(
      "{\"platform_local_identity\":[],\"expected_file_identity\":[1,2],\"kind\":\"platform_local_identity\"}");
  ASSERT_TRUE(empty_key.has_value());
  EXPECT_EQ(*empty_key, Parent{(StoredPlatformLocalIdentityParent{{}, {1, 2}})});
}

TEST(StoredRemoteApplyRecords, malformed_records_are_refused_by_the_rule_they_break) {
  struct Case {
    const char* name;
    std::string text;
    json::ErrorKind kind;
    std::string message;
  };
  using K = json::ErrorKind;
  const Case cases[] = {
      {"string", "\"direct\"", K::invalid_type, "expected internally tagged enum StoredCaseOnlyRenameRecipe"},
      {"number", "1", K::invalid_type, "expected internally tagged enum StoredCaseOnlyRenameRecipe"},
      {"null", "null", K::invalid_type, "invalid type: null, expected internally tagged enum StoredCaseOnlyRenameRecipe"},
      {"no kind", "{\"stage\":\"receipt_pending\"}", K::missing_field, "missing field `kind`"},
      {"empty array", "[]", K::missing_field, "missing field `kind`"},
      {"capital variant", "{\"kind\":\"Direct\",\"stage\":\"receipt_pending\"}", K::unknown_variant,
       "unknown variant `Direct`, expected `direct` or `temporary_required`"},
      {"kind as number", "{\"kind\":1,\"stage\":\"receipt_pending\"}", K::invalid_type,
       "invalid type: integer `1`, expected variant identifier"},
      {"kind as boolean", "{\"kind\":true}", K::invalid_type, "expected variant identifier"},
      {"kind as null", "{\"kind\":null}", K::invalid_type, "expected variant identifier"},
      {"kind as array", "{\"kind\":[\"direct\"]}", K::invalid_type, "expected variant identifier"},
      {"kind as object", "{\"kind\":{\"direct\":null}}", K::invalid_type, "expected variant identifier"},
      {"two equal kinds", "{\"kind\":\"direct\",\"stage\":\"receipt_pending\",\"kind\":\"direct\"}",
       K::duplicate_field, "duplicate field `kind`"},
      {"extra key", "{\"kind\":\"direct\",\"stage\":\"receipt_pending\",\"note\":1}", K::unknown_field,
       "unknown field `note`, expected `stage`"},
      {"key of the other variant",
       "{\"kind\":\"direct\",\"stage\":\"receipt_pending\",\"temporary_component\":\"t\"}", K::unknown_field,
       "unknown field `temporary_component`, expected `stage`"},
      {"missing stage", "{\"kind\":\"direct\"}", K::missing_field, "missing field `stage`"},
      {"first missing in order", "{\"kind\":\"temporary_required\"}", K::missing_field,
       "missing field `temporary_component`"},
      {"repeated stage", "{\"kind\":\"direct\",\"stage\":\"receipt_pending\",\"stage\":\"receipt_pending\"}",
       K::duplicate_field, "duplicate field `stage`"},
      {"hyphenated stage", "{\"kind\":\"direct\",\"stage\":\"receipt-pending\"}", K::unknown_variant,
       "unknown variant `receipt-pending`, expected one of `before_first_effect`, `after_temporary_effect`, "
       "`after_final_effect`, `receipt_pending`"},
      {"stage object holding 1", "{\"kind\":\"direct\",\"stage\":{\"receipt_pending\":1}}", K::invalid_type,
       "invalid type: integer `1`, expected unit variant"},
      {"stage object of two keys",
       "{\"kind\":\"direct\",\"stage\":{\"receipt_pending\":null,\"after_final_effect\":null}}", K::invalid_value,
       "expected map with a single key"},
      {"stage object without key", "{\"kind\":\"direct\",\"stage\":{}}", K::invalid_value,
       "expected map with a single key"},
      {"stage as number", "{\"kind\":\"direct\",\"stage\":3}", K::invalid_type, "expected enum RemoteApplyCheckpointPhase"},
      {"temporary component as number", "[\"temporary_required\",5,\"receipt_pending\"]", K::invalid_type,
       "invalid type: integer `5`, expected a string"},
      {"array short", "[\"temporary_required\",\"~tmp\"]", K::invalid_length,
       "invalid length 1, expected struct variant StoredCaseOnlyRenameRecipe::TemporaryRequired with 2 elements"},
      {"array of the word alone", "[\"direct\"]", K::invalid_length,
       "invalid length 0, expected struct variant StoredCaseOnlyRenameRecipe::Direct with 1 element"},
      {"array long", "[\"direct\",\"receipt_pending\",\"receipt_pending\"]", K::invalid_length,
       "invalid length 2, expected struct variant StoredCaseOnlyRenameRecipe::Direct with 1 element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Error e = expect_refused<Recipe>(c.text, c.message);
    EXPECT_EQ(e.kind, c.kind);
  }
}

TEST(StoredRemoteApplyRecords, parent_fields_are_read_by_their_value_readers) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const auto platform = [](const std::string& key, const std::string& identity) {
    return "{\"kind\":\"platform_local_identity\",\"platform_local_identity\":" + key +
           ",\"expected_file_identity\":" + identity + "}";
  };
  const Case cases[] = {
      {"byte 256", platform(numbers(3, "256"), "[]"), "invalid value: integer `256`, expected u8"},
      {"byte -1", platform(numbers(3, "-1"), "[]"), "invalid value: integer `-1`, expected u8"},
      {"byte 1.0", platform(numbers(3, "1.0"), "[]"), "invalid type: floating point `1.0`, expected u8"},
      {"byte as text", platform("[\"1\"]", "[]"), "invalid type: string \"1\", expected u8"},
      {"bytes as text", platform("\"0102\"", "[]"), "invalid type: string \"0102\", expected a sequence"},
      {"relative path as null", "{\"kind\":\"scope_root_relative\",\"relative_path\":null}",
       "invalid type: null, expected a string"},
      {"unknown parent kind", "{\"kind\":\"none\"}",
       "unknown variant `none`, expected `scope_root_relative` or `platform_local_identity`"},
      {"parent array short", "[\"platform_local_identity\",[]]",
       "invalid length 1, expected struct variant StoredPreparedPlaceholderParent::PlatformLocalIdentity with 2 "
       "elements"},
      {"parent array of the word alone", "[\"scope_root_relative\"]",
       "invalid length 0, expected struct variant StoredPreparedPlaceholderParent::ScopeRootRelative with 1 element"},
      {"parent as boolean", "true", "expected internally tagged enum StoredPreparedPlaceholderParent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused<Parent>(c.text, c.message);
  }
}

TEST(StoredRemoteApplyRecords, parents_convert_to_and_from_the_lease_form) {
  const PlatformIdentityParent platform = test::fixture_platform_parent();
  const Parent stored = stored_prepared_parent(PreparedDestinationParent{platform});
  const auto& bytes = std::get<StoredPlatformLocalIdentityParent>(stored);
  EXPECT_EQ(bytes.platform_local_identity.size(), 32u);
  EXPECT_EQ(bytes.expected_file_identity.size(), 64u);
  EXPECT_EQ(prepared_parent_from_stored(stored), PreparedDestinationParent{platform});

  const Parent relative = stored_prepared_parent(PreparedDestinationParent{ScopeRootRelativeParent{"a/b"}});
  EXPECT_EQ(relative, Parent{StoredScopeRootRelativeParent{"a/b"}});
  EXPECT_EQ(prepared_parent_from_stored(relative), PreparedDestinationParent{ScopeRootRelativeParent{"a/b"}});

  StoredPlatformLocalIdentityParent short_key = bytes;
  short_key.platform_local_identity.pop_back();
  EXPECT_EQ(prepared_parent_from_stored(Parent{short_key}), std::nullopt);
  StoredPlatformLocalIdentityParent long_identity = bytes;
  long_identity.expected_file_identity.push_back(0);
  EXPECT_EQ(prepared_parent_from_stored(Parent{long_identity}), std::nullopt);
}

TEST(StoredRemoteApplyRecords, checksum_contract_body_needs_exactly_its_five_fields) {
  const std::string md5a = numbers(16);
  const auto body = [&](const std::string& fields) { return "{" + fields + "}"; };
  const std::string all = "\"whole_md5\":" + md5a + ",\"storage_md5\":" + md5a +
                          ",\"size\":10,\"part_bytes\":4,\"part_count\":3";

  auto read_body = [](const std::string& text) -> json::Result<OrderedMultipartMd5V1> {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_upload_checksum_contract_body(*v);
  };
  auto ok = read_body(body(all));
  ASSERT_TRUE(ok.has_value()) << ok.error().describe();
  EXPECT_EQ(ok->size, 10u);
  EXPECT_EQ(ok->part_bytes, 4u);
  EXPECT_EQ(ok->part_count, 3u);
  EXPECT_EQ(ok->whole_md5[15], 15);
  EXPECT_EQ(read_body("[" + md5a + "," + md5a + ",10,4,3]"), *ok);

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"without part count",
       body("\"whole_md5\":" + md5a + ",\"storage_md5\":" + md5a + ",\"size\":10,\"part_bytes\":4"),
       "missing field `part_count`"},
      {"first missing in order", body("\"part_count\":3"), "missing field `whole_md5`"},
      {"storage md5 of 15", body("\"whole_md5\":" + md5a + ",\"storage_md5\":" + numbers(15) +
                                 ",\"size\":10,\"part_bytes\":4,\"part_count\":3"),
       "invalid length 15, expected an array of length 16"},
      {"storage md5 of 17", body("\"whole_md5\":" + md5a + ",\"storage_md5\":" + numbers(17) +
                                 ",\"size\":10,\"part_bytes\":4,\"part_count\":3"),
       "invalid length 17, expected an array of length 16"},
      {"unknown key", body(all + ",\"extra\":0"), "unknown field `extra`"},
      {"part count past u32", body("\"whole_md5\":" + md5a + ",\"storage_md5\":" + md5a +
                                   ",\"size\":10,\"part_bytes\":4,\"part_count\":4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"array long", "[" + md5a + "," + md5a + ",10,4,3,0]",
       "invalid length 6, expected struct variant UploadChecksumContract::ordered_multipart_md5_v1 with 5 elements"},
      {"array short", "[" + md5a + "," + md5a + ",10,4]",
       "invalid length 4, expected struct variant UploadChecksumContract::ordered_multipart_md5_v1 with 5 elements"},
      {"text", "\"md5\"", "invalid type: string \"md5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_body(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

TEST(StoredRemoteApplyRecords, buffered_value_readers_accept_and_refuse_per_their_table) {
  const auto value = [](const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
  };
  namespace b = buffered_value;
  EXPECT_EQ(b::text(value("\"a\"")), std::string("a"));
  EXPECT_FALSE(b::text(value("null")).has_value());
  EXPECT_EQ(b::optional_text(value("null")).value(), std::nullopt);
  EXPECT_FALSE(b::optional_text(value("1")).has_value());
  EXPECT_EQ(b::optional_boolean(value("false")).value(), false);
  EXPECT_EQ(b::optional_boolean(value("null")).value(), std::nullopt);
  EXPECT_FALSE(b::optional_boolean(value("0")).has_value());
  EXPECT_EQ(b::optional_item_kind(value("null")).value(), std::nullopt);
  EXPECT_EQ(b::optional_item_kind(value("\"folder\"")).value(), RemoteItemKind::folder);
  EXPECT_EQ(b::item_kind(value("{\"file\":{}}")), RemoteItemKind::file);
  EXPECT_EQ(b::item_kind(value("{\"file\":null}")), RemoteItemKind::file);
  EXPECT_FALSE(b::item_kind(value("\"Folder\"")).has_value());
  EXPECT_FALSE(b::optional_item_kind(value("{\"file\":[]}")).has_value());
  EXPECT_EQ(b::stage(value("{\"receipt_pending\":null}")), Phase::receipt_pending);
  EXPECT_EQ(b::byte_sequence(value("[]")), std::vector<std::uint8_t>{});
  EXPECT_EQ(b::byte_value(value("255")), std::uint8_t{255});
  EXPECT_FALSE(b::byte_value(value("256")).has_value());
  EXPECT_FALSE(b::byte_value(value("true")).has_value());
  EXPECT_TRUE(b::bytes16(value(numbers(16))).has_value());
  EXPECT_FALSE(b::bytes16(value(numbers(32))).has_value());
  EXPECT_TRUE(b::bytes32(value(numbers(32))).has_value());
  EXPECT_FALSE(b::bytes32(value(numbers(31))).has_value());
  EXPECT_EQ(b::u64(value("18446744073709551615")), std::uint64_t{18446744073709551615u});
  EXPECT_EQ(b::u64(value("-1")).error().kind, json::ErrorKind::invalid_value);
  EXPECT_EQ(b::u64(value("1e2")).error().kind, json::ErrorKind::invalid_type);
  EXPECT_EQ(b::u64(value("18446744073709551616")).error().kind, json::ErrorKind::invalid_type);
  EXPECT_EQ(b::u32(value("4294967295")), std::uint32_t{4294967295u});
  EXPECT_EQ(b::u32(value("4294967296")).error().kind, json::ErrorKind::invalid_value);
  EXPECT_EQ(b::u32(value("\"1\"")).error().kind, json::ErrorKind::invalid_type);
}

// ---- the prepared context that holds a destination parent ----

std::string context_json(const std::string& parent, const std::string& binding) {
  return "{\"source_file_key\":null,\"prior_identity_generation\":4,\"target_identity_generation\":5,"
         "\"target_file_identity\":[86,76,68,50],\"destination_parent\":" +
         parent +
         ",\"protected_component\":\"Report.docx\",\"item_kind\":\"file\",\"logical_size\":1234,"
         "\"modified_unix_ms\":1700000000000,\"expected_usn\":null,\"exact_content_binding\":" +
         binding + "}";
}

TEST(StoredRemoteApplyContext, round_trips_with_every_key_written_and_null_for_absent) {
  const std::string canonical_binding =
      "{\"format\":\"canonical_fingerprint_v1\",\"version\":3,\"algorithm\":\"md5\",\"bytes\":" + numbers(16) +
      ",\"logical_size\":1234}";
  const std::string legacy_binding = "{\"version\":3,\"sha256\":" + numbers(32) + ",\"logical_size\":1234}";
  const std::string relative = "{\"kind\":\"scope_root_relative\",\"relative_path\":\"Docs\"}";
  expect_round_trip<StoredPreparedRemoteApplyContext>(context_json("null", "null"));
  expect_round_trip<StoredPreparedRemoteApplyContext>(context_json(relative, canonical_binding));
  expect_round_trip<StoredPreparedRemoteApplyContext>(context_json(relative, legacy_binding));

  auto without = read_ok<StoredPreparedRemoteApplyContext>(context_json("null", "null"));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->destination_parent, std::nullopt);
  auto with = read_ok<StoredPreparedRemoteApplyContext>(
      context_json("{\"relative_path\":\"Docs\",\"kind\":\"scope_root_relative\"}", "null"));
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->destination_parent, Parent{StoredScopeRootRelativeParent{"Docs"}});

  // A bad parent fails the whole document.
  expect_refused<StoredPreparedRemoteApplyContext>(
      context_json("{\"kind\":\"scope_root_relative\",\"relative_path\":\"Docs\",\"x\":1}", "null"),
      "unknown field `x`, expected `relative_path`");
  expect_refused<StoredPreparedRemoteApplyContext>(context_json("\"none\"", "null"),
                                                   "expected internally tagged enum StoredPreparedPlaceholderParent");
  const std::string text = context_json("null", "null");
  expect_refused<StoredPreparedRemoteApplyContext>(text.substr(0, text.size() - 1) + ",\"extra\":1}",
                                                   "unknown field `extra`");
  expect_refused<StoredPreparedRemoteApplyContext>("{\"prior_identity_generation\":4}",
                                                   "missing field `target_identity_generation`");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
