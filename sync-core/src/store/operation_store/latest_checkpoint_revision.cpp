#include "store/operation_store/latest_checkpoint_revision.h"

#include "store/operation_store/journal_error.h"
#include "store/operation_store/journal_upload_resume.h"

namespace velmora::core {
namespace {

constexpr std::string_view latest_revision_sql =
    "SELECT checkpoint_revision FROM operation_attempts WHERE root_key=?1 AND operation_id=?2 "
    "ORDER BY attempt_number DESC LIMIT 1";

}  // namespace

std::expected<void, StoreError> check_latest_checkpoint_revision(StateStore& store, const RootKey& root_key,
                                                                 const OperationId& operation_id,
                                                                 const UploadContentPayloadV1& upload) {
  auto prefix = replay_upload_source_prefix(store, root_key, operation_id, upload);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // No attempt row is a failed read: the row was proven to exist.
  auto revision = store.connection().query_i64(latest_revision_sql, {root_key.view(), operation_id.view()});
  if (!revision) return journal_failure(stage_read, revision.error());
  if (*revision != (prefix->any_segment ? 1 : 0)) {
    return journal_refusal(journal_invalid_stored_data, "the latest attempt did not record the upload's segment");
  }
  return {};
}

}  // namespace velmora::core
