#pragma once

// Whether a replacement bind is still wanted, and whether a bind attempt is
// still the obligation's current one. Plain reads inside the caller's
// transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/replacement_bind_obligation_read.h"

namespace velmora::core {

// The checksum the bound upload promised, over the aliases upload (its task,
// NULL when there is none) and snapshot: the snapshot's MD5 in lower-case hex
// without a checksum contract, the stored storage checksum under an ordered
// multipart contract, otherwise NULL (matches nothing).
inline constexpr sql::ConstText bound_upload_checksum_sql =
    "CASE"
    " WHEN upload.operation_id IS NULL THEN NULL"
    " WHEN COALESCE(json_type(upload.payload, '$.payload.UploadContent.checksum_contract'), 'null')='null'"
    "  THEN lower(hex(snapshot.checksum))"
    " WHEN json_extract(upload.payload, '$.payload.UploadContent.checksum_contract.contract')"
    "='ordered_multipart_md5_v1'"
    "  AND json_type(upload.payload, '$.payload.UploadContent.storage_checksum')='text'"
    "  THEN json_extract(upload.payload, '$.payload.UploadContent.storage_checksum') END";

// One prepared bind attempt, as the runtime holds it between prepare and
// completion.
struct BindAttempt {
  std::string item_id;
  std::string file_update_operation_id;
  std::uint64_t attempt_count = 0;  // beyond the signed range it matches no obligation
  std::int64_t authority_generation = 0;
  LinkToken link_token;
  LocalObjectId new_local_object;
};

// Yes when the obligation of (item, file update) is still "pending" without a
// failure at exactly the attempt's count (never for a count of 0), under the
// root's active authority generation equal to the obligation's and the
// attempt's, and the item's link in the obligation's scope is "present" with
// the attempt's token and the old file's key, generation and validated USN.
std::expected<bool, StoreError> is_bind_attempt_current(StateStore& store, const RootKey& root_key,
                                                        const BindAttempt& attempt);

// The item's link token when every fact the obligation was recorded with
// still holds: the item is dirty on the old file's link, the old file was
// replaced by the new one (within 16 lanes), the new file is present and
// dirty with the recorded facts, the upload was echoed, responded and
// reconciled, its snapshot is stable, and the remote item either still holds
// the uploaded content or moved on to different content without an open
// conflict. None when anything differs or the obligation is neither
// "pending" nor "blocked" (then nothing is read). A link token that is not
// 32 bytes is invalid stored data at "load".
std::expected<std::optional<LinkToken>, StoreError> classify_replacement_bind(
    StateStore& store, const RootKey& root_key, const ReplacementBindObligation& obligation);

// Yes when `authority_generation` is the root's active generation and its row
// records `root_directory_identity`.
std::expected<bool, StoreError> check_root_directory_identity(StateStore& store, const RootKey& root_key,
                                                              std::int64_t authority_generation,
                                                              const PlatformKey& root_directory_identity);

}  // namespace velmora::core
