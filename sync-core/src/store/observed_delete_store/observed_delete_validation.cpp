#include "store/observed_delete_store/observed_delete_validation.h"

#include <string>
#include <string_view>
#include <utility>

#include "store/db/row_pages.h"

namespace velmora::core {
namespace {

constexpr std::string_view scope_drift_sql =
    "SELECT EXISTS(SELECT 1 FROM observed_local_delete_scopes AS scope"
    " JOIN local_objects AS object ON object.root_key=scope.root_key AND object.local_object_id=scope.local_object_id"
    " WHERE object.platform_key<>scope.platform_key OR object.platform_identity_generation<>scope.identity_generation"
    " OR object.creation_evidence<>scope.creation_evidence"
    " OR (scope.phase='absent' AND NOT EXISTS(SELECT 1 FROM observed_local_deletes AS deleted"
    "  WHERE deleted.root_key=scope.root_key AND deleted.local_object_id=scope.local_object_id))"
    " OR (scope.phase='echoed' AND NOT EXISTS(SELECT 1 FROM observed_local_deletes AS deleted"
    "  WHERE deleted.root_key=scope.root_key AND deleted.local_object_id=scope.local_object_id"
    "  AND deleted.phase='echoed')))";
constexpr std::string_view any_observed_delete_sql = "SELECT EXISTS(SELECT 1 FROM observed_local_deletes)";

std::expected<void, StoreError> none_found(sql::Connection& conn, std::string_view exists_sql,
                                           std::string_view what) {
  auto found = conn.query_i64(exists_sql, {}, sql::Caching::uncached);
  if (!found || *found != 0) {
    StoreError e = broken_stored_row();
    e.detail = std::string(what);
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

std::expected<void, StoreError> validate_observed_local_deletes(sql::Connection& conn) {
  if (auto scopes = none_found(conn, scope_drift_sql, "observed delete scope no longer holds"); !scopes)
    return scopes;
  return none_found(conn, any_observed_delete_sql, "observed delete rows this build cannot yet prove");
}

}  // namespace velmora::core
