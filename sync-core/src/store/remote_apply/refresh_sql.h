#pragma once

// Statement pieces the refresh operations share, over the aliases "task"
// (operation_tasks) and "attempt" (operation_attempts).

#include "store/db/sql_text.h"

namespace velmora::core {

// A "refresh_resident_content" transfer task whose payload effect is
// 'RefreshResident' and which names exactly one item. A payload that is not
// JSON is no refresh.
inline constexpr sql::ConstText refresh_task_shape =
    " task.intent='refresh_resident_content' AND task.executor_family='transfer'"
    " AND CASE WHEN json_valid(task.payload)"
    " THEN json_extract(task.payload,'$.payload.Metadata.RemoteApply.effect') END IS 'RefreshResident'"
    " AND json_valid(task.affected_identities) AND json_array_length(task.affected_identities)=1";

// The latest attempt of the task's operation.
inline constexpr sql::ConstText latest_attempt_of_task =
    " attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " AND attempt.attempt_number=(SELECT MAX(latest.attempt_number) FROM operation_attempts AS latest"
    " WHERE latest.root_key=task.root_key AND latest.operation_id=task.operation_id)";

// The first attempt, parked by the download-traffic block before it ever
// started: no lease, no times, no retry, no checkpoint.
inline constexpr sql::ConstText parked_first_attempt =
    " attempt.state='blocked' AND attempt.attempt_number=0"
    " AND attempt.failure_category='download_traffic_blocked' AND attempt.lease_generation IS NULL"
    " AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL"
    " AND attempt.not_before_unix_ms IS NULL AND attempt.retry_count=0 AND attempt.checkpoint_revision=0"
    " AND NOT EXISTS(SELECT 1 FROM remote_apply_checkpoints AS parked WHERE parked.root_key=attempt.root_key"
    " AND parked.operation_id=attempt.operation_id)";

// A refresh attempt that may still be dispatched.
inline constexpr sql::ConstText refresh_attempt_open =
    " (attempt.state IN ('pending','runnable','waiting_retry') OR (" + parked_first_attempt + "))";

}  // namespace velmora::core
