#include "store/roots/echo_lineage_checks.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "model/item_state/identity.h"
#include "store/local_conflict_store/replacement_predecessor.h"
#include "store/db/row_columns.h"
#include "store/echo/namespace_source_certification.h"
#include "store/echo/upload_pre_storage_retries.h"
#include "store/local_objects/upload_lineage.h"
#include "store/roots/optional_load_row.h"

namespace velmora::core {

namespace {

struct EchoSourceObject {
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::int64_t creation_evidence = 0;
};

sql::Result<EchoSourceObject> read_echo_source_object(const sql::Row& row) {
  EchoSourceObject r;
  return sql::RowColumns(row)(r.local_object_id)(r.platform_key)(r.creation_evidence).finish(std::move(r));
}

}  // namespace

std::expected<bool, StoreError> echo_source_has_pending_replacement(StateStore& store, const RootKey& root_key,
                                                                    std::string_view operation_id) {
  auto source = optional_load_row(store.connection().query_single_row(
      echo_lineage_sql::echo_source_object, {root_key.view(), operation_id}, &read_echo_source_object));
  if (!source) return std::unexpected(std::move(source.error()));
  if (!*source) return false;
  auto object = LocalObjectId::from_bytes((*source)->local_object_id);
  auto key = PlatformKey::from_bytes((*source)->platform_key);
  if (!object || !key) return false;
  auto certificate = certify_namespace_source(store, root_key, *object, false);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  if (!*certificate) return false;
  const auto& certified = (*certificate)->operation_ids;
  if (std::find(certified.begin(), certified.end(), operation_id) == certified.end()) return false;
  return find_replacement_predecessor(store, root_key, *key, (*source)->creation_evidence);
}

std::expected<bool, StoreError> upload_source_supersession_state(StateStore& store, const RootKey& root_key,
                                                                 std::string_view upload_operation_id) {
  auto object_id = optional_load_row(store.connection().query_single_row(
      echo_lineage_sql::echo_local_object_id, {root_key.view(), upload_operation_id},
      [](const sql::Row& row) { return row.opt_blob(0); }));
  if (!object_id) return std::unexpected(std::move(object_id.error()));
  if (!*object_id || !**object_id) return false;
  auto object = LocalObjectId::from_bytes(***object_id);
  if (!object) return false;
  auto lineage = find_content_observation_upload(store.connection(), root_key.view(), *object, upload_operation_id,
                                                UploadLineageAdmissions{});
  if (!lineage) return std::unexpected(std::move(lineage.error()));
  if (*lineage && **lineage == upload_operation_id) return true;
  return classify_upload_pre_storage_retries(store.connection(), root_key.view(), upload_operation_id,
                                             PreStorageTail::superseded);
}

}  // namespace velmora::core
