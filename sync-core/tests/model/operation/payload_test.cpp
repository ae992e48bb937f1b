#include "model/operation/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/operation/samples.h"
#include "store/db/sql.h"
#include "support/json_checks.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::read_ok;
using namespace test::op;

struct Sample {
  const char* name;
  OperationPayload payload;
  std::string text;
};

std::vector<Sample> samples() {
  return {
      {"metadata none", OperationPayload{MetadataPayload{}}, "{\"Metadata\":\"None\"}"},
      {"local mutation plan", OperationPayload{linked_plan()}, "{\"LocalMutationPlanV1\":" + linked_plan_json() + "}"},
      {"placeholder materialization", OperationPayload{PlaceholderMaterializationPayload{TaskPayload{}, {7}}},
       "{\"PlaceholderMaterialization\":{\"task\":\"None\",\"binding\":{\"identity_generation\":7}}}"},
      {"hydration", OperationPayload{TransferProgressPayload{HydrationProgress{{{0, 10}, {10, 20}}}}},
       "{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":[{\"start\":0,\"end_exclusive\":10},"
       "{\"start\":10,\"end_exclusive\":20}]}}}"},
      {"unknown total", OperationPayload{TransferProgressPayload{UnknownTotalProgress{}}},
       "{\"TransferProgress\":\"UnknownTotal\"}"},
      {"multipart upload", OperationPayload{multipart_upload()}, "{\"UploadContent\":" + multipart_upload_json() + "}"},
      {"plain upload", OperationPayload{plain_upload()}, "{\"UploadContent\":" + plain_upload_json() + "}"},
      {"echo hand-off", OperationPayload{MutationEchoHandoffV1{1, "plan-op"}},
       "{\"MutationEchoHandoffV1\":{\"version\":1,\"source_operation_id\":\"plan-op\"}}"},
      {"namespace restoration", OperationPayload{relocation()}, "{\"NamespaceRestorationV1\":" + relocation_json() + "}"},
      {"directory delete cancellation", OperationPayload{cancellation()},
       "{\"DirectoryDeleteCancellationV1\":" + cancellation_json() + "}"},
      {"conflict", OperationPayload{unique_conflict()}, "{\"Conflict\":" + unique_conflict_json() + "}"},
      {"local conflict resolution", OperationPayload{LocalConflictResolutionV1{local_only_conflict(), "preserve-1"}},
       "{\"LocalConflictResolutionV1\":{\"source\":{\"mode\":\"local_only\",\"root_key\":\"root\","
       "\"conflict_id\":\"conflict-1\",\"original_item_id\":\"item-1\",\"local_object_id\":\"object-1\","
       "\"lifecycle_generation\":1,\"base_revision\":0,\"base_content_version\":0,\"base_fingerprint\":\"\","
       "\"pending_revision\":0,\"pending_action\":\"metadata\",\"frozen_local_sequence\":8,"
       "\"reservation_token\":\"reservation\"},\"preservation_operation_id\":\"preserve-1\"}}"},
  };
}

TEST(OperationPayload, every_variant_writes_its_stored_text_and_reads_it_back) {
  std::vector<bool> variant_seen(operation_payload_variant_names.size(), false);
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(write_operation_payload(s.payload), s.text);
    auto read = read_operation_payload_json(s.text);
    ASSERT_TRUE(read.has_value()) << read.error().describe();
    EXPECT_EQ(*read, s.payload);
    EXPECT_EQ(write_operation_payload(*read), s.text);
    // The variant name is the one member, and its number is the variant's.
    EXPECT_TRUE(s.text.starts_with("{\"" + std::string(word(s.payload.kind())) + "\":"));
    variant_seen[static_cast<std::size_t>(s.payload.kind())] = true;

    auto parsed = json::parse(s.text);
    ASSERT_TRUE(parsed.has_value());
    auto decoded = decode_operation_payload(*parsed);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, s.payload);
  }
  for (std::size_t i = 0; i < variant_seen.size(); ++i) EXPECT_TRUE(variant_seen[i]) << word(OperationPayloadVariant(i));
}

TEST(OperationPayload, absent_optional_members_are_left_out_and_read_back_as_absent) {
  // Every present-when-set member of an upload, then none of them.
  UploadContentPayloadV1 full = multipart_upload();
  full.snapshot_size = 524'288'001;
  full.namespace_content_followup = followup();
  full.unlinked_create_request_components = std::vector<std::string>{"a"};
  full.upload_mode_policy = UploadModePolicy::above_500_mib;
  full.newer_save_predecessor = "older-save";
  full.unlinked_file_create = true;
  const std::string full_text = json::write(full);
  for (const char* key : {"\"namespace_content_followup\":", "\"unlinked_file_create\":true",
                          "\"unlinked_create_request_components\":[\"a\"]", "\"upload_mode_policy\":\"above_500_mib\"",
                          "\"newer_save_predecessor\":\"older-save\""}) {
    EXPECT_NE(full_text.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(read_ok<UploadContentPayloadV1>(full_text), full);

  const std::string plain = json::write(plain_upload());
  for (const char* key : {"checksum_contract", "storage_checksum", "namespace_content_followup",
                          "unlinked_file_create", "unlinked_create_request_components", "upload_mode_policy",
                          "newer_save_predecessor"}) {
    EXPECT_EQ(plain.find(key), std::string::npos) << key;
  }
  // An unknown sequence number is written as null, not left out; absent reads the same.
  EXPECT_NE(plain.find("\"observed_usn\":null"), std::string::npos);
  std::string without_usn = plain;
  without_usn.replace(without_usn.find(",\"observed_usn\":null"), std::string(",\"observed_usn\":null").size(), "");
  EXPECT_EQ(read_ok<UploadContentPayloadV1>(without_usn), plain_upload());
  // false is accepted on reading but never written.
  std::string explicit_false = plain;
  explicit_false.insert(explicit_false.size() - 1, ",\"unlinked_file_create\":false");
  auto reread = read_ok<UploadContentPayloadV1>(explicit_false);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(json::write(*reread), plain);

  // The conflict's recovery triple is left out too, and null reads as none.
  ConflictOperationPayload recovery = unique_conflict();
  recovery.recovery_parent_identity = "parent";
  recovery.recovery_collision_key = "key";
  recovery.recovery_selected_name = "name";
  EXPECT_EQ(json::write(recovery),
            unique_conflict_json().substr(0, unique_conflict_json().size() - 1) +
                ",\"recovery_parent_identity\":\"parent\",\"recovery_collision_key\":\"key\","
                "\"recovery_selected_name\":\"name\"}");
  std::string nulls = unique_conflict_json();
  nulls.insert(nulls.size() - 1, ",\"recovery_selected_name\":null");
  EXPECT_EQ(read_ok<ConflictOperationPayload>(nulls), unique_conflict());
}

TEST(OperationPayload, records_also_read_from_arrays_and_skip_unknown_members_where_allowed) {
  EXPECT_EQ(read_ok<MutationEchoHandoffV1>("[1,\"plan-op\"]"), (MutationEchoHandoffV1{1, "plan-op"}));
  EXPECT_EQ(read_ok<NamespaceContentFollowupV1>("[\"ns-source\",\"ns-target\",5,4,2,\"abcd\",10]"), followup());
  // The conflict's array may stop before its recovery triple.
  auto conflict = read_ok<ConflictOperationPayload>(
      "[\"unique_content\",\"root\",\"conflict-1\",\"item-1\",\"object-1\",1,3,2,\"ff00\",4,\"content\",8,"
      "\"reservation\"]");
  EXPECT_EQ(conflict, unique_conflict());

  // The upload, its provenance and the conflict skip what they do not know,
  // whatever its shape; written back, it is gone.
  std::string upload = plain_upload_json();
  upload.insert(1, "\"note\":{\"nested\":[1,2.5,null]},");
  upload.insert(upload.find("\"platform_key\""), "\"extra\":[true],");
  auto read_upload = read_ok<UploadContentPayloadV1>(upload);
  ASSERT_TRUE(read_upload.has_value());
  EXPECT_EQ(json::write(*read_upload), plain_upload_json());
  std::string conflict_text = unique_conflict_json();
  conflict_text.insert(1, "\"later\":1,");
  EXPECT_EQ(read_ok<ConflictOperationPayload>(conflict_text), unique_conflict());
  // An absent mode is the first one.
  std::string no_mode = unique_conflict_json();
  no_mode.erase(1, std::string("\"mode\":\"unique_content\",").size());
  EXPECT_EQ(read_ok<ConflictOperationPayload>(no_mode), unique_conflict());
  EXPECT_EQ(read_ok<ConflictPayloadMode>("{\"local_only\":null}"), ConflictPayloadMode::local_only);
  EXPECT_EQ(read_ok<UploadModePolicy>("{\"above_500_mib\":null}"), UploadModePolicy::above_500_mib);
}

TEST(OperationPayload, malformed_bodies_are_refused_with_the_reader_message) {
  const std::string ten =
      "one of `Metadata`, `LocalMutationPlanV1`, `PlaceholderMaterialization`, `TransferProgress`, "
      "`UploadContent`, `MutationEchoHandoffV1`, `NamespaceRestorationV1`, `DirectoryDeleteCancellationV1`, "
      "`Conflict`, `LocalConflictResolutionV1`";
  auto upload_with = [](const std::string& from, const std::string& to) {
    std::string text = multipart_upload_json();
    text.replace(text.find(from), from.size(), to);
    return "{\"UploadContent\":" + text + "}";
  };
  auto conflict_with = [](const std::string& from, const std::string& to) {
    std::string text = unique_conflict_json();
    text.replace(text.find(from), from.size(), to);
    return "{\"Conflict\":" + text + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // The payload itself.
      {"bare variant name", "\"TransferProgress\"", "invalid type: unit variant, expected newtype variant"},
      {"bare struct variant", "\"PlaceholderMaterialization\"",
       "invalid type: unit variant, expected struct variant OperationPayload::PlaceholderMaterialization"},
      {"unknown name", "\"Upload\"", "unknown variant `Upload`, expected " + ten},
      {"unknown member", "{\"Upload\":{}}", "unknown variant `Upload`, expected " + ten},
      {"two members", "{\"Conflict\":{},\"UploadContent\":{}}", "invalid value: map, expected map with a single key"},
      {"number", "5", "invalid type: integer `5`, expected enum OperationPayload"},
      // Transfer progress.
      {"snapshot as a name", "{\"TransferProgress\":\"Snapshot\"}",
       "invalid type: unit variant, expected struct variant TransferProgressPayload::Snapshot"},
      {"unknown total with a value", "{\"TransferProgress\":{\"UnknownTotal\":0}}",
       "invalid type: integer `0`, expected unit"},
      // Upload.
      {"short mutation id", upload_with("\"client_mutation_id\":" + seq_json(120), "\"client_mutation_id\":" + seq_json(120, 31)),
       "invalid length 31, expected an array of length 32"},
      {"long md5", upload_with("\"snapshot_md5\":" + seq_json(200, 16), "\"snapshot_md5\":" + seq_json(200, 17)),
       "invalid length 17, expected an array of length 16"},
      {"byte 256", upload_with("\"client_mutation_id\":[120,", "\"client_mutation_id\":[256,"),
       "invalid value: integer `256`, expected u8"},
      {"fractional revision", upload_with("\"expected_revision\":7", "\"expected_revision\":7.0"),
       "invalid type: floating point `7.0`, expected u64"},
      {"negative revision", upload_with("\"expected_revision\":7", "\"expected_revision\":-1"),
       "invalid value: integer `-1`, expected u64"},
      {"missing md5", upload_with(",\"snapshot_md5\":" + seq_json(200, 16), ""), "missing field `snapshot_md5`"},
      {"repeated key", upload_with("\"expected_revision\":7", "\"expected_revision\":7,\"expected_revision\":7"),
       "duplicate field `expected_revision`"},
      {"unknown contract", upload_with("ordered_multipart_md5_v1", "whole_md5"),
       "unknown variant `whole_md5`, expected `ordered_multipart_md5_v1`"},
      {"contract with an extra key", upload_with("\"part_count\":1}", "\"part_count\":1,\"parts\":[]}"),
       "unknown field `parts`"},
      {"unknown upload mode", upload_with("\"observed_usn\":77", "\"observed_usn\":77,\"upload_mode_policy\":\"above_1_gib\""),
       "unknown variant `above_1_gib`, expected `above_500_mib`"},
      {"null unlinked flag", upload_with("\"observed_usn\":77", "\"observed_usn\":77,\"unlinked_file_create\":null"),
       "invalid type: null, expected a boolean"},
      {"follow-up with an extra member",
       upload_with("\"observed_usn\":77", "\"observed_usn\":77,\"namespace_content_followup\":" +
                                              followup_json().substr(0, followup_json().size() - 1) + ",\"x\":1}"),
       "unknown field `x`, expected one of `namespace_source_operation_id`, `namespace_target_operation_id`, "
       "`echoed_revision`, `base_revision`, `base_content_version`, `base_fingerprint`, `base_size`"},
      {"provenance as text", upload_with("\"snapshot_provenance\":" + provenance_json(), "\"snapshot_provenance\":\"p\""),
       "invalid type: string \"p\", expected struct UploadSnapshotProvenance"},
      // Hand-off.
      {"hand-off with a third member", "{\"MutationEchoHandoffV1\":{\"version\":1,\"source_operation_id\":\"a\",\"b\":2}}",
       "unknown field `b`, expected `version` or `source_operation_id`"},
      {"hand-off array of one", "{\"MutationEchoHandoffV1\":[1]}",
       "invalid length 1, expected struct MutationEchoHandoffV1 with 2 elements"},
      {"hand-off version 256", "{\"MutationEchoHandoffV1\":{\"version\":256,\"source_operation_id\":\"a\"}}",
       "invalid value: integer `256`, expected u8"},
      // Conflict.
      {"null mode", conflict_with("\"unique_content\"", "null"), "invalid type: null, expected"},
      {"capitalised mode", conflict_with("\"unique_content\"", "\"Unique_Content\""),
       "unknown variant `Unique_Content`, expected one of `unique_content`, `recovery_only`, `local_only`"},
      {"unknown pending action", conflict_with("\"content\"", "\"none\""),
       "unknown variant `none`, expected one of `metadata`, `content`, `tombstone`"},
      {"missing root key", conflict_with("\"root_key\":\"root\",", ""), "missing field `root_key`"},
      {"generation past u64", conflict_with("\"lifecycle_generation\":1", "\"lifecycle_generation\":18446744073709551616"),
       "invalid type: floating point `18446744073709551616`, expected u64"},
      // Local conflict resolution.
      {"resolution source as text", "{\"LocalConflictResolutionV1\":{\"source\":\"x\",\"preservation_operation_id\":\"p\"}}",
       "invalid type: string \"x\", expected struct ConflictOperationPayload"},
      {"resolution with an extra member",
       "{\"LocalConflictResolutionV1\":{\"source\":" + unique_conflict_json() +
           ",\"preservation_operation_id\":\"p\",\"Source\":1}}",
       "unknown field `Source`, expected `source` or `preservation_operation_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Error e = expect_refused<OperationPayload>(c.text, c.message);
    EXPECT_GT(e.line, 0u);
  }
  // Reading from a parsed value gives the same message as reading the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed.has_value());
    auto decoded = decode_operation_payload(*parsed);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, read_operation_payload_json(c.text).error().message);
  }
}

// SQL takes a member that is there as present, so the checksum pair is left
// out when absent and a null in its place is refused, while the other
// optional members read null as none.
TEST(OperationPayload, upload_checksum_members_refuse_null_where_other_optional_members_read_none) {
  auto with = [](const std::string& member) {
    std::string text = plain_upload_json();
    text.insert(text.size() - 1, "," + member);
    return text;
  };
  struct Case {
    const char* member;
    const char* refusal;  // none: reads as the plain upload
  };
  const Case cases[] = {
      {"\"checksum_contract\":null", "invalid type: null, expected"},
      {"\"storage_checksum\":null", "invalid type: null, expected a string"},
      {"\"namespace_content_followup\":null", nullptr},
      {"\"unlinked_create_request_components\":null", nullptr},
      {"\"upload_mode_policy\":null", nullptr},
      {"\"newer_save_predecessor\":null", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string text = with(c.member);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.has_value());
    auto decoded = json::from_value<UploadContentPayloadV1>(*parsed);
    if (c.refusal == nullptr) {
      EXPECT_EQ(read_ok<UploadContentPayloadV1>(text), plain_upload());
      ASSERT_TRUE(decoded.has_value()) << decoded.error().describe();
      EXPECT_EQ(*decoded, plain_upload());
    } else {
      const json::Error e = expect_refused<UploadContentPayloadV1>(text, c.refusal);
      EXPECT_EQ(e.kind, json::ErrorKind::invalid_type);
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message, e.message);
      expect_refused<OperationPayload>("{\"UploadContent\":" + text + "}", c.refusal);
    }
  }
}

TEST(OperationPayload, the_remaining_shapes_of_stored_operation_documents) {
  const auto range = [](int start, int end) {
    return "{\"start\":" + std::to_string(start) + ",\"end_exclusive\":" + std::to_string(end) + "}";
  };
  const auto hydration = [](const std::string& ranges) {
    return "{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":[" + ranges + "]}}}";
  };
  const auto conflict = [](const std::string& from, const std::string& to) {
    std::string text = "{\"Conflict\":" + unique_conflict_json() + "}";
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string upload = "{\"UploadContent\":" + plain_upload_json() + "}";
  const auto with_policy = [&](const std::string& policy) {
    return upload.substr(0, upload.size() - 2) + ",\"upload_mode_policy\":" + policy + "}}";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* refused;  // a part of the message; null: read
  };
  const std::vector<Case> cases = {
      {"metadata alone", "\"Metadata\"", "expected newtype variant"},
      {"materialization without its binding", "{\"PlaceholderMaterialization\":{\"task\":\"None\"}}",
       "missing field `binding`"},
      {"materialization with an extra member",
       "{\"PlaceholderMaterialization\":{\"task\":\"None\",\"note\":[1],\"binding\":{\"identity_generation\":7}}}",
       nullptr},
      {"two ranges", hydration(range(0, 4096) + "," + range(8192, 12288)), nullptr},
      {"no ranges", hydration(""), nullptr},
      {"an empty range", hydration(range(10, 10)), "invalid operation task"},
      {"an inverted range after a valid one", hydration(range(0, 4) + "," + range(11, 10)), "invalid operation task"},
      {"a snapshot without its total", "{\"TransferProgress\":{\"Snapshot\":{}}}", "missing field `total_bytes`"},
      {"no upload mode policy", with_policy("null"), nullptr},
      {"the large upload policy", with_policy("\"above_500_mib\""), nullptr},
      {"another upload policy", with_policy("\"above_1_gib\""), "unknown variant"},
      {"a pending action in another case", conflict("\"content\"", "\"Content\""), "unknown variant"},
      {"a mode of two members", conflict("\"unique_content\"", "{\"local_only\":null,\"unique_content\":null}"),
       "expected"},
      {"a variant outside the ten", "{\"Remove\":{}}", "unknown variant `Remove`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::expect_read_or_refused<OperationPayload>(c.text, c.refused);
  }
  const OperationPayload two_ranges{TransferProgressPayload{HydrationProgress{{{0, 4096}, {8192, 12288}}}}};
  EXPECT_EQ(read_ok<OperationPayload>(hydration(range(0, 4096) + "," + range(8192, 12288))), two_ranges);
  EXPECT_EQ(read_ok<OperationPayload>(with_policy("null")), read_ok<OperationPayload>(upload));
}

TEST(OperationPayload, unknown_total_reads_from_its_name_or_a_null_object) {
  const OperationPayload unknown{TransferProgressPayload{UnknownTotalProgress{}}};
  EXPECT_EQ(read_ok<OperationPayload>("{\"TransferProgress\": \"UnknownTotal\"}"), unknown);
  EXPECT_EQ(read_ok<OperationPayload>(" { \"TransferProgress\" : { \"UnknownTotal\" : null } } "), unknown);
  EXPECT_EQ(write_operation_payload(unknown), "{\"TransferProgress\":\"UnknownTotal\"}");
}

// The store's statements read payload members by JSON path; the written
// documents must answer the paths they use, and an absent member must read as
// SQL NULL rather than as a JSON null.
class OperationPayloadStorage : public test::TempDirTest {};

TEST_F(OperationPayloadStorage, store_json_paths_find_the_written_members) {
  auto conn = sql::Connection::open(dir_.file("payloads.sqlite"), sql::OpenMode::read_write_create);
  ASSERT_TRUE(conn.has_value()) << conn.error().describe();
  ASSERT_TRUE(conn->execute("CREATE TABLE docs(name TEXT PRIMARY KEY, payload TEXT NOT NULL)").has_value());
  for (const Sample& s : samples()) {
    const std::string document =
        "{\"payload\":" + write_operation_payload(s.payload) + ",\"guards\":[],\"execution_binding\":\"durable\"}";
    ASSERT_TRUE(conn->execute("INSERT INTO docs(name, payload) VALUES (?1, ?2)", {s.name, document}).has_value());
  }
  auto text_at = [&](std::string_view name, std::string_view path) -> std::string {
    auto r = conn->query_single_row(
        "SELECT COALESCE(CAST(json_extract(payload, ?2) AS TEXT), '<null>') || ':' || "
        "COALESCE(json_type(payload, ?2), '<absent>') FROM docs WHERE name=?1",
        {name, path}, [](const sql::Row& row) { return row.text(0); });
    if (!r) return "<error>";
    return *r;
  };
  EXPECT_EQ(text_at("local mutation plan", "$.payload.LocalMutationPlanV1.draft_intent"), "update_content:text");
  EXPECT_EQ(text_at("local mutation plan", "$.payload.LocalMutationPlanV1.lane.kind"), "linked:text");
  EXPECT_EQ(text_at("local mutation plan", "$.payload.LocalMutationPlanV1.terminal_sequence"), "6:integer");
  EXPECT_EQ(text_at("local mutation plan", "$.payload.LocalMutationPlanV1.base.fingerprint"), "abcd:text");
  EXPECT_EQ(text_at("local mutation plan", "$.payload.LocalMutationPlanV1.reservation_binding_digest"), "<null>:null");
  EXPECT_EQ(text_at("local mutation plan", "$.payload.LocalMutationPlanV1.supersession"), "<null>:<absent>");
  EXPECT_EQ(text_at("placeholder materialization", "$.payload.PlaceholderMaterialization.binding.identity_generation"),
            "7:integer");
  EXPECT_EQ(text_at("hydration", "$.payload.TransferProgress.Hydration.requested_ranges[1].end_exclusive"),
            "20:integer");
  EXPECT_EQ(text_at("echo hand-off", "$.payload.MutationEchoHandoffV1.source_operation_id"), "plan-op:text");
  EXPECT_EQ(text_at("multipart upload", "$.payload.UploadContent.checksum_contract.contract"),
            "ordered_multipart_md5_v1:text");
  EXPECT_EQ(text_at("multipart upload", "$.payload.UploadContent.storage_checksum"),
            "000102030405060708090a0b0c0d0e0f-1:text");
  EXPECT_EQ(text_at("plain upload", "$.payload.UploadContent.namespace_content_followup"), "<null>:<absent>");
  EXPECT_EQ(text_at("plain upload", "$.payload.UploadContent.unlinked_file_create"), "<null>:<absent>");
  EXPECT_EQ(text_at("plain upload", "$.payload.UploadContent.observed_usn"), "<null>:null");
  EXPECT_EQ(text_at("conflict", "$.payload.Conflict.mode"), "unique_content:text");
  EXPECT_EQ(text_at("conflict", "$.payload.Conflict.lifecycle_generation"), "1:integer");
  EXPECT_EQ(text_at("namespace restoration", "$.payload.NamespaceRestorationV1.selected_undo_snapshot"),
            "<null>:<absent>");
  EXPECT_EQ(text_at("directory delete cancellation",
                    "$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id"),
            "<null>:<absent>");
  EXPECT_EQ(text_at("directory delete cancellation", "$.payload.DirectoryDeleteCancellationV1.children[1].source_operation_id"),
            "child-b:text");

  // A child's object id is compared as compact array text.
  auto matches = conn->query_i64(
      "SELECT COUNT(*) FROM docs, json_each(docs.payload, '$.payload.DirectoryDeleteCancellationV1.children') AS child "
      "WHERE json_extract(child.value, '$.local_object_id') = json('" + seq_json(2) + "')");
  ASSERT_TRUE(matches.has_value()) << matches.error().describe();
  EXPECT_EQ(*matches, 1);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
