#pragma once

// One condition several lookups share: an echo's expected fingerprint is the
// checksum its upload promised for the snapshot it read.

#include "store/db/sql_text.h"

namespace velmora::core {

// The checksum the upload of `echo` promised for the snapshot: the snapshot's
// own checksum in lower-case hexadecimal, or the storage checksum an ordered
// multipart MD5 contract names. The snapshot's alias is spliced in between.
inline constexpr sql::ConstText promised_checksum_head =
    "(SELECT CASE WHEN json_type(checksum_task.payload,'$.payload.UploadContent.checksum_contract') IS NULL"
    " THEN lower(hex(";
inline constexpr sql::ConstText promised_checksum_tail =
    ".checksum)) WHEN json_extract(checksum_task.payload,'$.payload.UploadContent.checksum_contract.contract')"
    "='ordered_multipart_md5_v1'"
    " AND json_type(checksum_task.payload,'$.payload.UploadContent.storage_checksum')='text'"
    " THEN json_extract(checksum_task.payload,'$.payload.UploadContent.storage_checksum') ELSE NULL END"
    " FROM operation_tasks checksum_task WHERE checksum_task.root_key=echo.root_key"
    " AND checksum_task.operation_id=echo.operation_id AND checksum_task.intent='upload_content'"
    " AND checksum_task.executor_family='transfer'"
    " AND json_type(checksum_task.payload,'$.payload.UploadContent')='object')=lower(echo.expected_fingerprint)";

}  // namespace velmora::core
