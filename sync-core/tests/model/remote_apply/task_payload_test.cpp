#include "model/remote_apply/task_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/json_checks.h"
#include "support/task_payload_samples.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::expect_round_trip;
using test::read_ok;

const std::string placement_json = "{\"platform\":\"Windows\",\"relative_path\":\"Docs/A.txt\",\"collision_key\":\"docs/a.txt\"}";

using test::binding_json;
using test::byte_array;
using test::expected_binding;

SerializedPlacement expected_placement() { return {PlacementPlatform::windows, "Docs/A.txt", "docs/a.txt"}; }

TEST(RemoteApplyTaskPayload, create_placeholder_absent_fields_take_their_defaults) {
  const std::string text = "{\"CreatePlaceholder\": {\"item_kind\": \"Folder\", \"placement\": " + placement_json +
                           ", \"logical_size\": 0, \"note\": {\"any\": [1, null]}, \"downloaded_bytes\": 0}}";
  auto task = read_ok<TaskPayload>(text);
  ASSERT_TRUE(task.has_value());
  ASSERT_NE(task->create_placeholder(), nullptr);
  const auto& create = *task->create_placeholder();
  EXPECT_EQ(create.item_kind, PlaceholderItemKind::folder);
  EXPECT_EQ(create.materialization_mode, PlaceholderMaterializationMode::create_if_missing);
  EXPECT_EQ(create.modified_unix_ms, 0u);
  EXPECT_EQ(create.parent_operation_id, std::nullopt);
  EXPECT_EQ(create.placement, PlaceholderPlacementBinding{expected_placement()});

  // Written back with every key, in declaration order, the note dropped.
  EXPECT_EQ(json::write(*task), "{\"CreatePlaceholder\":{\"item_kind\":\"Folder\",\"materialization_mode\":"
                                "\"CreateIfMissing\",\"placement\":" +
                                    placement_json +
                                    ",\"logical_size\":0,\"modified_unix_ms\":0,\"downloaded_bytes\":0,"
                                    "\"parent_operation_id\":null}}");

  const std::string null_parent = "{\"CreatePlaceholder\":{\"item_kind\":\"File\",\"placement\":" + placement_json +
                                  ",\"logical_size\":1,\"downloaded_bytes\":0,\"parent_operation_id\":null}}";
  auto with_null = read_ok<TaskPayload>(null_parent);
  ASSERT_TRUE(with_null.has_value());
  EXPECT_EQ(with_null->create_placeholder()->parent_operation_id, std::nullopt);

  const std::string without_downloaded = "{\"CreatePlaceholder\": {\"item_kind\": \"Folder\", \"placement\": " +
                                         placement_json + ", \"logical_size\": 0}}";
  expect_refused<TaskPayload>(without_downloaded, "missing field `downloaded_bytes`");
}

TEST(RemoteApplyTaskPayload, remote_apply_absent_dependency_and_time_read_as_none_and_zero) {
  auto task = read_ok<TaskPayload>(
      "{\"RemoteApply\": {\"effect\": \"RefreshResident\", \"logical_size\": 5, \"depends_on_operation_id\": null}}");
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(*task, TaskPayload{(RemoteApplyTask{RemoteApplyTaskEffect::refresh_resident, 5, 0, std::nullopt})});
  EXPECT_EQ(read_ok<TaskPayload>("{\"RemoteApply\":{\"logical_size\":5,\"effect\":\"RefreshResident\"}}"), *task);
  // The writer always emits the dependency key.
  EXPECT_EQ(json::write(*task),
            "{\"RemoteApply\":{\"effect\":\"RefreshResident\",\"logical_size\":5,\"modified_unix_ms\":0,"
            "\"depends_on_operation_id\":null}}");
}

TEST(RemoteApplyTaskPayload, canonical_documents_round_trip) {
  const std::string bind =
      "{\"CreatePlaceholder\":{\"item_kind\":\"File\",\"materialization_mode\":\"BindExistingResident\","
      "\"placement\":" +
      binding_json(byte_array(0), "null") +
      ",\"logical_size\":18446744073709551615,\"modified_unix_ms\":1700000000123,\"downloaded_bytes\":0,"
      "\"parent_operation_id\":\"op:\\\"parent\\\"\"}}";
  const std::string create =
      "{\"CreatePlaceholder\":{\"item_kind\":\"Folder\",\"materialization_mode\":\"InspectOnly\",\"placement\":"
      "{\"platform\":\"MacOs\",\"relative_path\":\"\",\"collision_key\":\"\"},\"logical_size\":0,"
      "\"modified_unix_ms\":5,\"downloaded_bytes\":7,\"parent_operation_id\":null}}";
  const std::string remote_apply =
      "{\"RemoteApply\":{\"effect\":\"RelocateSameLink\",\"logical_size\":9,\"modified_unix_ms\":3,"
      "\"depends_on_operation_id\":\"remote-apply:17:placement:x\"}}";

  expect_round_trip<TaskPayload>("\"None\"");
  expect_round_trip<TaskPayload>(bind);
  expect_round_trip<TaskPayload>(create);
  expect_round_trip<TaskPayload>(remote_apply);
  expect_round_trip<std::vector<RemoteApplyPrecondition>>(
      "[\"ItemActive\",{\"ExpectedRevision\":18446744073709551615},\"ParentPlacementResolvable\","
      "\"NoDurableLink\",\"TargetVacant\",\"CanonicalTargetInspection\"]");
  // Every effect word reads back to itself.
  for (const char* effect : {"UpdateOnlineOnly", "InvalidateOnlineOnly", "RefreshResident", "RelocateSameLink",
                             "RemoveSameLink", "DehydrateResidency"}) {
    expect_round_trip<TaskPayload>(std::string("{\"RemoteApply\":{\"effect\":\"") + effect +
                                   "\",\"logical_size\":1,\"modified_unix_ms\":2,\"depends_on_operation_id\":null}}");
  }
  // The same value from parsed JSON and from text.
  auto parsed = json::parse(remote_apply);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json::from_value<TaskPayload>(*parsed), read_ok<TaskPayload>(remote_apply).value());
}

// A placeholder is created where the stored path points, so a plain placement
// is rebuilt from its path and must give back the stored collision key.
TEST(RemoteApplyTaskPayload, plain_placement_is_rebuilt_and_an_unsafe_one_is_refused) {
  struct Case {
    const char* name;
    std::string platform;
    std::string path;
    std::string key;
    bool safe;
  };
  const Case cases[] = {
      {"folded key", "Windows", "Docs/A.txt", "docs/a.txt", true},
      {"root", "Windows", "", "", true},
      {"decomposed name, composed key", "Windows", "e\u0301.txt", "\u00e9.txt", true},
      {"name allowed on MacOs only", "MacOs", "a:b", "a:b", true},
      {"key not folded", "Windows", "A/B", "A/B", false},
      {"key of another name", "Windows", "a", "b", false},
      {"key with fewer components", "Windows", "a/b", "a", false},
      {"doubled slash", "Windows", "a//b", "a//b", false},
      {"leading slash", "Windows", "/a", "/a", false},
      {"trailing slash", "Windows", "a/", "a/", false},
      {"parent step", "Windows", "a/../b", "a/../b", false},
      {"device name", "Windows", "CON", "con", false},
      {"device name with an extension", "Windows", "docs/aux.txt", "docs/aux.txt", false},
      {"colon on Windows", "Windows", "a:b", "a:b", false},
      {"unnormalised key", "Windows", "e\u0301", "e\u0301", false},
      {"root with a key", "Windows", "", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string placement = "{\"platform\":\"" + c.platform + "\",\"relative_path\":\"" + c.path +
                                  "\",\"collision_key\":\"" + c.key + "\"}";
    auto value = json::parse(placement);
    ASSERT_TRUE(value.has_value());
    auto stored = json::from_value<SerializedPlacement>(*value);
    ASSERT_TRUE(stored.has_value());
    const std::string task = "{\"CreatePlaceholder\":{\"item_kind\":\"File\",\"placement\":" + placement +
                             ",\"logical_size\":1,\"downloaded_bytes\":0}}";
    auto direct = read_task_placement(*value);
    if (c.safe) {
      ASSERT_TRUE(direct.has_value()) << direct.error().describe();
      EXPECT_EQ(*direct, *stored);
      auto read = read_ok<TaskPayload>(task);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->create_placeholder()->placement, PlaceholderPlacementBinding{*stored});
    } else {
      ASSERT_FALSE(direct.has_value());
      EXPECT_EQ(direct.error().kind, json::ErrorKind::custom);
      EXPECT_EQ(direct.error().message, "placement value is unsafe");
      // Nor does it read as a binding, so the task is refused.
      expect_refused<TaskPayload>(task, "data did not match any variant of untagged enum PlaceholderPlacementBinding");
    }
  }

  // An object with the keys of both forms whose placement is unsafe (path "A",
  // the binding's key "a.txt") is read as the binding.
  std::string both = binding_json();
  both.insert(1, "\"platform\":\"Windows\",\"relative_path\":\"A\",");
  auto bound = read_ok<TaskPayload>("{\"CreatePlaceholder\":{\"item_kind\":\"File\",\"placement\":" + both +
                                    ",\"logical_size\":1,\"downloaded_bytes\":0}}");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->create_placeholder()->placement, PlaceholderPlacementBinding{expected_binding()});
}

TEST(RemoteApplyTaskPayload, array_forms_must_hold_exactly_the_fields) {
  auto create = read_ok<TaskPayload>("{\"CreatePlaceholder\":[\"File\",\"InspectOnly\"," + placement_json +
                                     ",10,20,0,null]}");
  ASSERT_TRUE(create.has_value());
  const auto& c = *create->create_placeholder();
  EXPECT_EQ(c.materialization_mode, PlaceholderMaterializationMode::inspect_only);
  EXPECT_EQ(c.logical_size, 10u);
  EXPECT_EQ(c.modified_unix_ms, 20u);
  EXPECT_EQ(read_ok<TaskPayload>("{\"RemoteApply\":[\"RemoveSameLink\",1,2,\"dep\"]}"),
            TaskPayload{(RemoteApplyTask{RemoteApplyTaskEffect::remove_same_link, 1, 2, "dep"})});
  // The binding's nine values in order, the optional fingerprint included.
  const std::string binding_array =
      "[" + byte_array(1) + "," + byte_array(200) + ",\"a.txt\",\"a.txt\",4,10,\"fp\",2,3]";
  auto bound = read_ok<TaskPayload>("{\"CreatePlaceholder\":[\"File\",\"BindExistingResident\"," + binding_array +
                                    ",10,0,0,null]}");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->create_placeholder()->placement, PlaceholderPlacementBinding{expected_binding()});

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"create placeholder short", "{\"CreatePlaceholder\":[\"File\",\"InspectOnly\"," + placement_json + ",10,20,0]}",
       "invalid length 6, expected struct variant TaskPayload::CreatePlaceholder with 7 elements"},
      {"create placeholder long",
       "{\"CreatePlaceholder\":[\"File\",\"InspectOnly\"," + placement_json + ",10,20,0,null,1]}",
       "invalid length 8, expected struct variant TaskPayload::CreatePlaceholder with 7 elements"},
      {"empty create placeholder", "{\"CreatePlaceholder\":[]}",
       "invalid length 0, expected struct variant TaskPayload::CreatePlaceholder with 7 elements"},
      {"remote apply short", "{\"RemoteApply\":[\"RemoveSameLink\",1,2]}",
       "invalid length 3, expected struct variant TaskPayload::RemoteApply with 4 elements"},
      {"remote apply long", "{\"RemoteApply\":[\"RemoveSameLink\",1,2,null,null]}",
       "invalid length 5, expected struct variant TaskPayload::RemoteApply with 4 elements"},
      {"binding of eight values",
       "{\"CreatePlaceholder\":[\"File\",\"BindExistingResident\",[" + byte_array(1) + "," + byte_array(200) +
           ",\"a.txt\",\"a.txt\",4,10,2,3],10,0,0,null]}",
       "data did not match any variant of untagged enum PlaceholderPlacementBinding"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const json::Error e = expect_refused<TaskPayload>(k.text, k.message);
    EXPECT_EQ(e.message, k.message);
  }
}

TEST(RemoteApplyTaskPayload, malformed_documents_are_refused_with_the_reader_message) {
  auto create = [](const std::string& fields) { return "{\"CreatePlaceholder\":{" + fields + "}}"; };
  const std::string placement = "\"placement\":" + placement_json;
  const std::string sizes = "\"logical_size\":1,\"downloaded_bytes\":0";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"struct variant as a bare name", "\"CreatePlaceholder\"",
       "invalid type: unit variant, expected struct variant TaskPayload::CreatePlaceholder"},
      {"remote apply as a bare name", "\"RemoteApply\"",
       "invalid type: unit variant, expected struct variant TaskPayload::RemoteApply"},
      {"unknown variant", "\"Nothing\"", "unknown variant `Nothing`, expected one of `None`, `CreatePlaceholder`, `RemoteApply`"},
      {"lower-case variant", "{\"remoteApply\":{}}", "unknown variant `remoteApply`"},
      {"two variant keys", "{\"None\":null,\"RemoteApply\":{}}", "expected map with a single key"},
      {"none with a body", "{\"None\":{}}", "invalid type: map, expected unit"},
      {"number", "5", "invalid type: integer `5`, expected enum TaskPayload"},
      {"first missing field", create(placement), "missing field `item_kind`"},
      {"missing placement", create("\"item_kind\":\"File\"," + sizes), "missing field `placement`"},
      {"repeated size", create("\"item_kind\":\"File\"," + placement + "," + sizes + ",\"logical_size\":2"),
       "duplicate field `logical_size`"},
      {"lower-case item kind", create("\"item_kind\":\"file\"," + placement + "," + sizes),
       "unknown variant `file`, expected `File` or `Folder`"},
      {"unknown mode", create("\"item_kind\":\"File\",\"materialization_mode\":\"Create\"," + placement + "," + sizes),
       "unknown variant `Create`, expected one of `CreateIfMissing`, `InspectOnly`, `BindExistingResident`, "
       "`RestoreExistingExactLink`"},
      {"negative size", create("\"item_kind\":\"File\"," + placement + ",\"logical_size\":-1,\"downloaded_bytes\":0"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional size",
       create("\"item_kind\":\"File\"," + placement + ",\"logical_size\":1.0,\"downloaded_bytes\":0"),
       "invalid type: floating point `1.0`, expected u64"},
      {"placement of the wrong platform word",
       create("\"item_kind\":\"File\",\"placement\":{\"platform\":\"windows\",\"relative_path\":\"a\","
              "\"collision_key\":\"a\"}," +
              sizes),
       "data did not match any variant of untagged enum PlaceholderPlacementBinding"},
      {"placement without a key", create("\"item_kind\":\"File\",\"placement\":{\"platform\":\"Windows\"," "\"relative_path\":\"a\"}," + sizes),
       "data did not match any variant of untagged enum PlaceholderPlacementBinding"},
      {"missing effect", "{\"RemoteApply\":{\"logical_size\":1}}", "missing field `effect`"},
      {"effect in another case", "{\"RemoteApply\":{\"effect\":\"refreshResident\",\"logical_size\":1}}",
       "unknown variant `refreshResident`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused<TaskPayload>(c.text, c.message);
  }
}

TEST(RemoteApplyTaskPayload, the_remaining_shapes_of_stored_task_documents) {
  const std::string create = "{\"CreatePlaceholder\":{\"item_kind\":\"File\",\"placement\":" + placement_json;
  struct Case {
    const char* name;
    std::string text;
    const char* refused;  // a part of the message; null: read
  };
  const Case cases[] = {
      {"none as a word", "\"None\"", nullptr},
      {"none as a key with null", "{\"None\":null}", nullptr},
      {"an empty object", "{}", "expected map with a single key"},
      {"the number 7", "7", "expected enum TaskPayload"},
      {"a variant outside the list", "{\"Remove\":{}}", "unknown variant `Remove`"},
      {"the largest size", create + ",\"logical_size\":18446744073709551615,\"downloaded_bytes\":0}}", nullptr},
      {"a size past the largest", create + ",\"logical_size\":18446744073709551616,\"downloaded_bytes\":0}}",
       "u64"},
      {"the inspect mode as a key with null",
       create + ",\"materialization_mode\":{\"InspectOnly\":null},\"logical_size\":1,\"downloaded_bytes\":0}}",
       nullptr},
      {"an extra array member of a removal",
       "{\"RemoteApply\":{\"effect\":\"RemoveSameLink\",\"logical_size\":1,\"extra\":[1,[2]]}}", nullptr},
      {"the effect twice", "{\"RemoteApply\":{\"effect\":\"RemoveSameLink\",\"effect\":\"RemoveSameLink\","
                           "\"logical_size\":1}}",
       "duplicate field `effect`"},
      {"a removal of two values", "{\"RemoteApply\":[\"RemoveSameLink\",1]}", "invalid length"},
      {"a removal of one value", "{\"RemoteApply\":[\"RemoveSameLink\"]}", "invalid length 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::expect_read_or_refused<TaskPayload>(c.text, c.refused);
  }
  EXPECT_EQ(read_ok<TaskPayload>("\"None\""), read_ok<TaskPayload>("{\"None\":null}"));
  auto largest = read_ok<TaskPayload>(create + ",\"logical_size\":18446744073709551615,\"downloaded_bytes\":0}}");
  ASSERT_TRUE(largest && largest->create_placeholder());
  EXPECT_EQ(largest->create_placeholder()->logical_size, 18446744073709551615u);
  auto inspect = read_ok<TaskPayload>(create + ",\"materialization_mode\":\"InspectOnly\",\"logical_size\":1,"
                                               "\"downloaded_bytes\":0}}");
  EXPECT_EQ(inspect, read_ok<TaskPayload>(create + ",\"materialization_mode\":{\"InspectOnly\":null},"
                                                   "\"logical_size\":1,\"downloaded_bytes\":0}}"));
}

TEST(RemoteApplyTaskPayload, guards_read_words_and_the_revision_object) {
  using G = std::vector<RemoteApplyPrecondition>;
  const G expected = {precondition::ItemActive{}, precondition::ExpectedRevision{7}, precondition::TargetVacant{}};
  EXPECT_EQ(read_ok<G>("[\"ItemActive\",{\"ExpectedRevision\":7},{\"TargetVacant\":null}]"), expected);

  expect_refused<G>("[\"ExpectedRevision\"]", "invalid type: unit variant, expected newtype variant");
  expect_refused<G>("[{\"ExpectedRevision\":null}]", "invalid type: null, expected u64");
  expect_refused<G>("[{\"ExpectedRevision\":-3}]", "invalid value: integer `-3`, expected u64");
  expect_refused<G>("[\"TargetVacant\",\"targetVacant\"]", "unknown variant `targetVacant`");
  expect_refused<G>("[{\"ItemActive\":1}]", "invalid type: integer `1`, expected unit");
}

TEST(RemoteApplyTaskPayload, placement_binding_reads_the_plain_placement_first) {
  using B = PlaceholderPlacementBinding;
  EXPECT_EQ(read_ok<B>(placement_json), B{expected_placement()});
  EXPECT_TRUE(B{expected_placement()}.is_plain());
  EXPECT_EQ(read_ok<B>(binding_json()), B{expected_binding()});
  EXPECT_FALSE(B{expected_binding()}.is_plain());

  // Both forms' keys at once: the plain placement wins and the rest is skipped.
  // The shared "collision_key" stands once, so either form alone would read it.
  std::string both = binding_json();
  both.replace(both.find("\"collision_key\":\"a.txt\""), std::string("\"collision_key\":\"a.txt\"").size(),
               "\"collision_key\":\"docs/a.txt\",\"platform\":\"Windows\",\"relative_path\":\"Docs/A.txt\"");
  EXPECT_EQ(read_ok<B>(both), B{expected_placement()});
  EXPECT_EQ(read_ok<ExistingLocalBinding>(both).value().collision_key, "docs/a.txt");

  // A binding's fingerprint may be null or missing.
  ExistingLocalBinding no_fingerprint = expected_binding();
  no_fingerprint.fingerprint.reset();
  EXPECT_EQ(read_ok<B>(binding_json(byte_array(1), "null")), B{no_fingerprint});
  std::string without = binding_json();
  without.replace(without.find(",\"fingerprint\":\"fp\""), std::string(",\"fingerprint\":\"fp\"").size(), "");
  EXPECT_EQ(read_ok<B>(without), B{no_fingerprint});
  EXPECT_EQ(json::write(B{no_fingerprint}), binding_json(byte_array(1), "null"));

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"31-byte object id", binding_json(byte_array(1, 31))},
      {"33-byte object id", binding_json(byte_array(1, 33))},
      {"byte 256", binding_json(byte_array(1, 31, "256"))},
      {"byte -1", binding_json(byte_array(1, 31, "-1"))},
      {"object id as text", binding_json("\"0102\"")},
      {"missing component", "{\"local_object_id\":" + byte_array(1) + "}"},
      {"null", "null"},
      {"text", "\"Docs/A.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Error e =
        expect_refused<B>(c.text, "data did not match any variant of untagged enum PlaceholderPlacementBinding");
    EXPECT_EQ(e.kind, json::ErrorKind::no_matching_variant);
  }
}

TEST(RemoteApplyTaskPayload, columns_hold_null_for_none_and_for_no_guards) {
  EXPECT_EQ(task_payload_column(TaskPayload{}), std::nullopt);
  EXPECT_EQ(task_guards_column({}), std::nullopt);
  const TaskPayload apply{RemoteApplyTask{RemoteApplyTaskEffect::remove_same_link, 3, 4, std::nullopt}};
  const auto text = task_payload_column(apply);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"RemoteApply\":{\"effect\":\"RemoveSameLink\",\"logical_size\":3,\"modified_unix_ms\":4,"
            "\"depends_on_operation_id\":null}}");
  EXPECT_EQ(task_payload_from_column(text), apply);
  EXPECT_EQ(task_payload_from_column(std::nullopt), TaskPayload{});

  const std::vector<RemoteApplyPrecondition> guards = {precondition::ItemActive{}, precondition::ExpectedRevision{2}};
  EXPECT_EQ(task_guards_column(guards), std::optional<std::string>("[\"ItemActive\",{\"ExpectedRevision\":2}]"));
  EXPECT_EQ(task_guards_from_column(task_guards_column(guards)), guards);
  EXPECT_EQ(task_guards_from_column(std::nullopt), std::vector<RemoteApplyPrecondition>{});
  EXPECT_FALSE(task_guards_from_column(std::string("{}")).has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
