#include "model/operation/task_payload_bodies.h"

// The task payload itself is covered beside its type; here it is read as the
// body of the operation payloads that embed it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "model/operation/payload.h"
#include "store/db/sql.h"
#include "support/json_checks.h"
#include "support/task_payload_samples.h"
#include "support/temp_dir.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::expect_refused;
using test::expect_round_trip;
using test::read_ok;

using test::binding_json;
using test::byte_array;
using test::expected_binding;

TEST(TaskPayload, canonical_documents_round_trip) {
  const std::string create =
      "{\"CreatePlaceholder\":{\"item_kind\":\"File\",\"materialization_mode\":\"BindExistingResident\","
      "\"placement\":" +
      binding_json(byte_array(0), "null") +
      ",\"logical_size\":18446744073709551615,\"modified_unix_ms\":1700000000123,\"downloaded_bytes\":0,"
      "\"parent_operation_id\":\"op:\\\"parent\\\"\"}}";
  const std::string remote_apply =
      "{\"RemoteApply\":{\"effect\":\"RelocateSameLink\",\"logical_size\":9,\"modified_unix_ms\":3,"
      "\"depends_on_operation_id\":\"remote-apply:17:placement:x\"}}";

  expect_round_trip<TaskPayload>("\"None\"");
  expect_round_trip<TaskPayload>(create);
  expect_round_trip<TaskPayload>(remote_apply);
  expect_round_trip<TransferProgressPayload>(
      "{\"Hydration\":{\"requested_ranges\":[{\"start\":0,\"end_exclusive\":4096},{\"start\":8192,"
      "\"end_exclusive\":18446744073709551615}]}}");
  expect_round_trip<TransferProgressPayload>("{\"Hydration\":{\"requested_ranges\":[]}}");
  expect_round_trip<TransferProgressPayload>("{\"Snapshot\":{\"total_bytes\":0}}");
  expect_round_trip<TransferProgressPayload>("\"UnknownTotal\"");

  expect_round_trip<OperationPayload>("{\"Metadata\":\"None\"}");
  expect_round_trip<OperationPayload>("{\"Metadata\":" + remote_apply + "}");
  expect_round_trip<OperationPayload>("{\"PlaceholderMaterialization\":{\"task\":" + create +
                                      ",\"binding\":{\"identity_generation\":7}}}");
  expect_round_trip<OperationPayload>("{\"TransferProgress\":\"UnknownTotal\"}");
  expect_round_trip<OperationPayload>("{\"TransferProgress\":{\"Snapshot\":{\"total_bytes\":12}}}");
  expect_round_trip<OperationPayload>("{\"MutationEchoHandoffV1\":{\"version\":1,\"source_operation_id\":\"op\"}}");
}

TEST(TaskPayload, operation_payload_decodes_the_bodies_built_here) {
  auto metadata = read_ok<OperationPayload>("{\"Metadata\":{\"None\":null}}");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->kind(), OperationPayloadVariant::metadata);
  EXPECT_EQ(std::get<MetadataPayload>(*metadata).task, TaskPayload{TaskPayloadNone{}});

  auto materialization = read_ok<OperationPayload>(
      "{\"PlaceholderMaterialization\":{\"binding\":{\"identity_generation\":7,\"extra\":1},\"task\":\"None\"}}");
  ASSERT_TRUE(materialization.has_value());
  EXPECT_EQ(materialization->kind(), OperationPayloadVariant::placeholder_materialization);
  EXPECT_EQ(std::get<PlaceholderMaterializationPayload>(*materialization).binding.identity_generation, 7u);

  auto progress = read_ok<OperationPayload>("{\"TransferProgress\":{\"UnknownTotal\":null}}");
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(std::get<TransferProgressPayload>(*progress), TransferProgressPayload{UnknownTotalProgress{}});

  auto handoff = read_ok<OperationPayload>("{\"MutationEchoHandoffV1\":[1,\"op\"]}");
  ASSERT_TRUE(handoff.has_value());
  EXPECT_EQ(handoff->kind(), OperationPayloadVariant::mutation_echo_handoff_v1);
  EXPECT_EQ(std::get<MutationEchoHandoffV1>(*handoff).source_operation_id, "op");
}

TEST(TaskPayload, array_forms_hold_every_field_in_declaration_order) {
  auto create = read_ok<TaskPayload>("{\"CreatePlaceholder\":[\"File\",\"InspectOnly\"," + binding_json() +
                                     ",10,20,0,null]}");
  ASSERT_TRUE(create.has_value());
  const auto& c = std::get<CreatePlaceholderTask>(*create);
  EXPECT_EQ(c.materialization_mode, PlaceholderMaterializationMode::inspect_only);
  EXPECT_EQ(c.logical_size, 10u);
  EXPECT_EQ(c.modified_unix_ms, 20u);

  EXPECT_EQ(read_ok<TaskPayload>("{\"RemoteApply\":[\"RemoveSameLink\",1,2,\"dep\"]}"),
            TaskPayload{(RemoteApplyTask{RemoteApplyTaskEffect::remove_same_link, 1, 2, "dep"})});
  const TransferProgressPayload ranges{HydrationProgress{{{0, 1}, {2, 3}}}};
  EXPECT_EQ(read_ok<TransferProgressPayload>("{\"Hydration\":[[[0,1],{\"start\":2,\"end_exclusive\":3}]]}"), ranges);
  const OperationPayload materialization{PlaceholderMaterializationPayload{TaskPayload{}, {5}}};
  EXPECT_EQ(read_ok<OperationPayload>("{\"PlaceholderMaterialization\":[\"None\",[5]]}"), materialization);
  // The binding's nine values in order, the optional fingerprint included.
  const std::string binding_array = "[" + byte_array(1) + "," + byte_array(200) + ",\"a.txt\",\"a.txt\",4,10,\"fp\",2,3]";
  auto bound = read_ok<TaskPayload>("{\"CreatePlaceholder\":[\"File\",\"BindExistingResident\"," + binding_array +
                                    ",10,0,0,null]}");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(std::get<CreatePlaceholderTask>(*bound).placement, PlaceholderPlacementBinding{expected_binding()});

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"create placeholder short", "{\"CreatePlaceholder\":[\"File\",\"InspectOnly\"," + binding_json() + ",10,20,0]}",
       "invalid length 6, expected struct variant TaskPayload::CreatePlaceholder with 7 elements"},
      {"create placeholder long", "{\"CreatePlaceholder\":[\"File\",\"InspectOnly\"," + binding_json() + ",10,20,0,null,1]}",
       "invalid length 8, expected struct variant TaskPayload::CreatePlaceholder with 7 elements"},
      {"remote apply short", "{\"RemoteApply\":[\"RemoveSameLink\",1,2]}",
       "invalid length 3, expected struct variant TaskPayload::RemoteApply with 4 elements"},
      {"empty create placeholder", "{\"CreatePlaceholder\":[]}",
       "invalid length 0, expected struct variant TaskPayload::CreatePlaceholder with 7 elements"},
      {"range short", "{\"Hydration\":{\"requested_ranges\":[[1]]}}",
       "invalid length 1, expected struct EncodedRange with 2 elements"},
      {"snapshot empty", "{\"Snapshot\":[]}",
       "invalid length 0, expected struct variant TransferProgressPayload::Snapshot with 1 element"},
      {"binding of eight values",
       "{\"CreatePlaceholder\":[\"File\",\"BindExistingResident\",[" + byte_array(1) + "," + byte_array(200) +
           ",\"a.txt\",\"a.txt\",4,10,2,3],10,0,0,null]}",
       "data did not match any variant of untagged enum PlaceholderPlacementBinding"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const bool transfer = std::string_view(k.name).starts_with("range") || std::string_view(k.name).starts_with("snapshot");
    const json::Error e = transfer ? expect_refused<TransferProgressPayload>(k.text, k.message)
                                   : expect_refused<TaskPayload>(k.text, k.message);
    EXPECT_EQ(e.message, k.message);
  }
}

TEST(TaskPayload, malformed_bodies_are_refused_with_the_reader_message) {
  // Every document is read as the operation payload the store keeps, so a
  // failure deep inside a body fails the whole payload.
  auto create = [](const std::string& fields) { return "{\"Metadata\":{\"CreatePlaceholder\":{" + fields + "}}}"; };
  const std::string placement = "\"placement\":" + binding_json();
  const std::string sizes = "\"logical_size\":1,\"downloaded_bytes\":0";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"first missing field", create(placement), "missing field `item_kind`"},
      {"missing placement", create("\"item_kind\":\"File\"," + sizes), "missing field `placement`"},
      {"missing downloaded bytes", create("\"item_kind\":\"File\"," + placement + ",\"logical_size\":1"),
       "missing field `downloaded_bytes`"},
      {"negative size", create("\"item_kind\":\"File\"," + placement + ",\"logical_size\":-1,\"downloaded_bytes\":0"),
       "invalid value: integer `-1`, expected u64"},
      {"fractional size", create("\"item_kind\":\"File\"," + placement + ",\"logical_size\":1.5,\"downloaded_bytes\":0"),
       "invalid type: floating point `1.5`, expected u64"},
      {"exponent size", create("\"item_kind\":\"File\"," + placement + ",\"logical_size\":1e3,\"downloaded_bytes\":0"),
       "invalid type: floating point `1e3`, expected u64"},
      {"size past u64", create("\"item_kind\":\"File\"," + placement + ",\"logical_size\":18446744073709551616,\"downloaded_bytes\":0"),
       "invalid type: floating point"},
      {"repeated size", create("\"item_kind\":\"File\"," + placement + "," + sizes + ",\"logical_size\":2"),
       "duplicate field `logical_size`"},
      {"lower-case item kind", create("\"item_kind\":\"file\"," + placement + "," + sizes),
       "unknown variant `file`, expected `File` or `Folder`"},
      {"unknown mode", create("\"item_kind\":\"File\",\"materialization_mode\":\"Create\"," + placement + "," + sizes),
       "unknown variant `Create`, expected one of `CreateIfMissing`, `InspectOnly`, `BindExistingResident`, "
       "`RestoreExistingExactLink`"},
      {"parent id not text", create("\"item_kind\":\"File\"," + placement + "," + sizes + ",\"parent_operation_id\":5"),
       "invalid type: integer `5`, expected a string"},
      {"placement not a binding", create("\"item_kind\":\"File\",\"placement\":\"x\"," + sizes),
       "data did not match any variant of untagged enum PlaceholderPlacementBinding"},
      {"struct variant as a name", "{\"Metadata\":\"CreatePlaceholder\"}",
       "invalid type: unit variant, expected struct variant TaskPayload::CreatePlaceholder"},
      {"unknown task variant", "{\"Metadata\":{\"Create\":{}}}",
       "unknown variant `Create`, expected one of `None`, `CreatePlaceholder`, `RemoteApply`"},
      {"none with a value", "{\"Metadata\":{\"None\":{}}}", "invalid type: map, expected unit"},
      {"body of the wrong kind", "{\"Metadata\":{\"RemoteApply\":\"RefreshResident\"}}",
       "invalid type: string \"RefreshResident\", expected struct variant TaskPayload::RemoteApply"},
      {"unknown effect", "{\"Metadata\":{\"RemoteApply\":{\"effect\":\"Refresh\",\"logical_size\":1}}}",
       "unknown variant `Refresh`"},
      {"missing effect", "{\"Metadata\":{\"RemoteApply\":{\"logical_size\":1}}}", "missing field `effect`"},
      {"empty snapshot", "{\"TransferProgress\":{\"Snapshot\":{}}}", "missing field `total_bytes`"},
      {"hydration as a name", "{\"TransferProgress\":\"Hydration\"}",
       "invalid type: unit variant, expected struct variant TransferProgressPayload::Hydration"},
      {"ranges not a list", "{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":{}}}}",
       "invalid type: map, expected a sequence"},
      {"range without end", "{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":[{\"start\":1}]}}}",
       "missing field `end_exclusive`"},
      {"range of text", "{\"TransferProgress\":{\"Hydration\":{\"requested_ranges\":[\"0-1\"]}}}",
       "invalid type: string \"0-1\", expected struct EncodedRange"},
      {"materialization without binding", "{\"PlaceholderMaterialization\":{\"task\":\"None\"}}",
       "missing field `binding`"},
      {"binding generation as text",
       "{\"PlaceholderMaterialization\":{\"task\":\"None\",\"binding\":{\"identity_generation\":\"1\"}}}",
       "invalid type: string \"1\", expected u64"},
      {"binding generation zero",
       "{\"PlaceholderMaterialization\":{\"task\":\"None\",\"binding\":{\"identity_generation\":0}}}",
       "invalid value: integer `0`, expected a nonzero u64"},
      {"materialization body of the wrong kind", "{\"PlaceholderMaterialization\":\"None\"}",
       "invalid type: string \"None\", expected struct variant OperationPayload::PlaceholderMaterialization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Error e = expect_refused<OperationPayload>(c.text, c.message);
    EXPECT_EQ(e.line, 1u);
    EXPECT_GT(e.column, 0u);
  }
}

TEST(TaskPayload, failure_points_at_line_and_column_inside_the_document) {
  const std::string text =
      "{\"Metadata\": {\n"
      "  \"RemoteApply\": {\n"
      "    \"effect\": \"UpdateOnlineOnly\",\n"
      "    \"logical_size\": 1,\n"
      "    \"logical_size\": 2\n"
      "  }\n"
      "}}";
  const json::Error e = expect_refused<OperationPayload>(text, "duplicate field `logical_size`");
  EXPECT_EQ(e.kind, json::ErrorKind::duplicate_field);
  EXPECT_EQ(e.describe(), "duplicate field `logical_size` at line 5 column 18");

  const json::Error missing = expect_refused<TaskPayload>("{\"RemoteApply\": {\n  \"logical_size\": 1\n}}",
                                                          "missing field `effect`");
  EXPECT_EQ(missing.line, 3u);
  EXPECT_EQ(missing.column, 1u);
}

// The store's SQL reads these documents by JSON path, so the written nesting
// must answer the paths it uses.
class TaskPayloadStorage : public test::TempDirTest {};

TEST_F(TaskPayloadStorage, sqlite_json_paths_find_the_written_fields) {
  auto conn = sql::Connection::open(dir_.file("payloads.sqlite"), sql::OpenMode::read_write_create);
  ASSERT_TRUE(conn.has_value()) << conn.error().describe();
  ASSERT_TRUE(conn->execute("CREATE TABLE docs(id INTEGER PRIMARY KEY, body TEXT NOT NULL)").has_value());

  CreatePlaceholderTask create;
  create.item_kind = PlaceholderItemKind::file;
  create.placement = PlaceholderPlacementBinding{expected_binding()};
  create.logical_size = 10;
  const std::string plan_payload = json::write(TaskPayload{create});
  const std::string stored_payload =
      "{\"payload\":" +
      json::write(OperationPayload{PlaceholderMaterializationPayload{TaskPayload{create}, {9}}}) + "}";
  const std::string remote_apply_payload =
      "{\"payload\":" +
      json::write(OperationPayload{MetadataPayload{
          TaskPayload{RemoteApplyTask{RemoteApplyTaskEffect::refresh_resident, 5, 0, std::nullopt}}}}) +
      "}";
  const std::string hydration_payload =
      "{\"payload\":" +
      json::write(OperationPayload{TransferProgressPayload{HydrationProgress{{{0, 4096}, {8192, 10000}}}}}) + "}";
  for (const std::string* body : {&plan_payload, &stored_payload, &remote_apply_payload, &hydration_payload}) {
    ASSERT_TRUE(conn->execute("INSERT INTO docs(body) VALUES (?1)", {*body}).has_value());
  }

  auto text_at = [&](std::int64_t id, std::string_view path) -> std::string {
    auto r = conn->query_single_row(
        "SELECT COALESCE(json_extract(body, ?2), '<null>') FROM docs WHERE id=?1", {id, path},
        [](const sql::Row& row) { return row.value(0); });
    if (!r) return "<error>";
    if (const auto* s = std::get_if<std::string>(&*r)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&*r)) return std::to_string(*n);
    return "<other>";
  };
  EXPECT_EQ(text_at(1, "$.CreatePlaceholder.materialization_mode"), "CreateIfMissing");
  EXPECT_EQ(text_at(1, "$.CreatePlaceholder.placement.component"), "a.txt");
  EXPECT_EQ(text_at(1, "$.CreatePlaceholder.placement.local_object_id[31]"), "32");
  EXPECT_EQ(text_at(2, "$.payload.PlaceholderMaterialization.task.CreatePlaceholder.item_kind"), "File");
  EXPECT_EQ(text_at(2, "$.payload.PlaceholderMaterialization.binding.identity_generation"), "9");
  EXPECT_EQ(text_at(3, "$.payload.Metadata.RemoteApply.effect"), "RefreshResident");
  EXPECT_EQ(text_at(3, "$.payload.Metadata.RemoteApply.depends_on_operation_id"), "<null>");

  auto object_rows = conn->query_i64(
      "SELECT COUNT(*) FROM docs WHERE json_type(body, '$.payload.PlaceholderMaterialization') IS 'object'");
  ASSERT_TRUE(object_rows.has_value());
  EXPECT_EQ(*object_rows, 1);

  auto requested = conn->query_i64(
      "SELECT SUM(json_extract(r.value, '$.end_exclusive') - json_extract(r.value, '$.start')) "
      "FROM docs, json_each(docs.body, '$.payload.TransferProgress.Hydration.requested_ranges') AS r "
      "WHERE docs.id = 4");
  ASSERT_TRUE(requested.has_value()) << requested.error().describe();
  EXPECT_EQ(*requested, 4096 + (10000 - 8192));

  // What SQLite stored reads back to the same value.
  auto stored = conn->query_single_row("SELECT body FROM docs WHERE id=2", {},
                                       [](const sql::Row& row) { return row.text(0); });
  ASSERT_TRUE(stored.has_value()) << stored.error().describe();
  auto payload = read_ok<json::Value>(*stored);
  ASSERT_TRUE(payload.has_value());
  auto decoded = json::from_value<OperationPayload>(*payload->find("payload"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().describe();
  EXPECT_EQ(std::get<PlaceholderMaterializationPayload>(*decoded).binding.identity_generation, 9u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
