#include "store/operation_tasks/unlinked_create_target.h"

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/json/codec.h"
#include "model/json/shape.h"
#include "model/operation/payload.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/sql.h"
#include "store/roots/root_reads.h"
#include "store/roots/target_placement.h"
#include "store/roots/echo_expectation_reads.h"

namespace velmora::core {

namespace {

// The one member of a stored echo placement the create needs.
struct PlacementComponent {
  std::string component;
};

constexpr auto json_shape(std::type_identity<PlacementComponent>) {
  return json::record<PlacementComponent>("EchoPlacement", json::field<&PlacementComponent::component>("component"))
      .object_only();
}

constexpr std::string_view upload_payload_sql =
    "SELECT payload FROM operation_tasks WHERE root_key=?1 AND operation_id=?2 AND intent='upload_content'";
constexpr std::string_view create_echo_placement_sql = echo_read_sql::load_file_create_echo_placement;
constexpr std::string_view scope_of_linked_folder_sql =
    "SELECT linked_scope_id FROM local_objects WHERE root_key=?1 AND linked_item_id=?2 AND kind='folder'";

StoreError broken(std::string detail) {
  auto e = StoreError::db(StoreOperation::load, StoreErrorKind::invalid_stored_data);
  e.detail = std::move(detail);
  return e;
}

sql::Result<std::string> unlinked_read_text(const sql::Row& row) { return row.text(0); }
sql::Result<std::optional<std::string>> unlinked_read_opt_text(const sql::Row& row) { return row.opt_text(0); }

// The upload's payload when the task is an upload that creates its file.
std::expected<std::optional<UploadContentPayloadV1>, StoreError> unlinked_create_upload(
    sql::Connection& conn, const RootKey& root_key, const OperationId& operation_id) {
  auto text = conn.query_single_row(upload_payload_sql, {root_key.view(), operation_id.view()}, unlinked_read_text,
                                    sql::Caching::uncached);
  if (!text) {
    if (text.error().is_no_rows()) return std::nullopt;
    return std::unexpected(store_db_failure(StoreOperation::load, text.error()));
  }
  auto envelope = json::read<StoredOperationPayloadEnvelope>(*text);
  if (!envelope) return std::unexpected(broken("upload payload: " + envelope.error().describe()));
  auto* upload = std::get_if<UploadContentPayloadV1>(&envelope->payload);
  if (upload == nullptr || !upload->unlinked_file_create) return std::nullopt;
  return std::move(*upload);
}

// The scope of the parent: the scope it is the root of, else the scope of
// the local folder linked to it.
std::expected<std::string, StoreError> parent_scope(sql::Connection& conn, const RootKey& root_key,
                                                    std::string_view parent_item_id) {
  auto root_scope = find_scope_of_root_item(conn, root_key.view(), parent_item_id);
  if (!root_scope) return std::unexpected(store_db_failure(StoreOperation::load, root_scope.error()));
  if (*root_scope) return std::move(**root_scope);
  auto linked = conn.query_single_row(scope_of_linked_folder_sql, {root_key.view(), parent_item_id}, unlinked_read_opt_text,
                                      sql::Caching::uncached);
  if (linked && *linked) return std::move(**linked);
  return std::unexpected(broken("no scope for the parent of an unlinked create"));
}

std::string checksum_text(const UploadContentPayloadV1& upload) {
  if (!upload.checksum_contract) return hex_lower(upload.snapshot_md5);
  const auto& contract = std::get<OrderedMultipartMd5V1>(*upload.checksum_contract);
  std::string text = hex_lower(contract.storage_md5);
  if (contract.part_count != 0) text += "-" + std::to_string(contract.part_count);
  return text;
}

}  // namespace

std::expected<std::optional<UnlinkedCreateTarget>, StoreError> resolve_unlinked_create_target(
    StateStore& store, const RootKey& root_key, const OperationId& operation_id) {
  auto& conn = store.connection();
  auto upload = unlinked_create_upload(conn, root_key, operation_id);
  if (!upload) return std::unexpected(std::move(upload.error()));
  if (!*upload) return std::nullopt;

  auto placement = conn.query_single_row(create_echo_placement_sql, {root_key.view(), operation_id.view()}, unlinked_read_text,
                                         sql::Caching::uncached);
  if (!placement) return std::unexpected(store_db_failure(StoreOperation::load, placement.error()));
  auto component = json::read<PlacementComponent>(*placement);
  if (!component) return std::unexpected(broken("create echo placement: " + component.error().describe()));

  const std::string& parent = (*upload)->expected_parent_item_id;
  auto scope = parent_scope(conn, root_key, parent);
  if (!scope) return std::unexpected(std::move(scope.error()));

  // The walk reads several rows that must agree with one another.
  auto tx = conn.begin();
  if (!tx) return std::unexpected(store_db_failure(StoreOperation::begin_transaction, tx.error()));
  auto resolved = resolve_remote_item_target_placement(store, root_key, *scope, parent, std::nullopt,
                                                       component->component, std::nullopt);
  (void)tx->rollback();
  if (!resolved) {
    return std::unexpected(broken("create placement unresolvable: " + std::string(word(resolved.error()))));
  }
  const auto& recorded = (*upload)->unlinked_create_request_components;
  if (recorded && *recorded != *resolved) return std::unexpected(broken("create request components moved"));

  UnlinkedCreateTarget target;
  target.parent_item_id = parent;
  target.request_components = recorded ? *recorded : std::move(*resolved);
  target.checksum_text = checksum_text(**upload);
  target.client_mutation_id = (*upload)->client_mutation_id;
  target.content_size = (*upload)->snapshot_size;
  return target;
}

}  // namespace velmora::core
