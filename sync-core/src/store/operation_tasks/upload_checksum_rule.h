#pragma once

// The checksum an upload promised, as its own task states it: the snapshot's
// MD5 in lower-case hex, or, under an ordered multipart contract, the stored
// storage checksum text exactly as written (so only a lower-case one can
// match a lower-cased expectation). Any other task shape yields NULL, which
// matches nothing. Over the aliases echo (the expectation) and snapshot.

#include "store/db/sql_text.h"

namespace velmora::core {

inline constexpr sql::ConstText promised_upload_checksum_sql =
    "(SELECT CASE WHEN json_type(checksum_task.payload,'$.payload.UploadContent.checksum_contract') IS NULL "
    "THEN lower(hex(snapshot.checksum)) "
    "WHEN json_extract(checksum_task.payload,'$.payload.UploadContent.checksum_contract.contract')="
    "'ordered_multipart_md5_v1' "
    "AND json_type(checksum_task.payload,'$.payload.UploadContent.storage_checksum')='text' "
    "THEN json_extract(checksum_task.payload,'$.payload.UploadContent.storage_checksum') END "
    "FROM operation_tasks AS checksum_task WHERE checksum_task.root_key=echo.root_key "
    "AND checksum_task.operation_id=echo.operation_id AND checksum_task.intent='upload_content' "
    "AND checksum_task.executor_family='transfer' "
    "AND json_type(checksum_task.payload,'$.payload.UploadContent')='object')";

}  // namespace velmora::core
