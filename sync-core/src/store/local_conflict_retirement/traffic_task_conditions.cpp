#include "store/local_conflict_retirement/traffic_task_conditions.h"

namespace velmora::core {

std::string resident_task_predicate(std::string_view) { return "0"; }

std::string hydration_progress_condition_sql(std::string_view task_alias, std::string_view attempt_alias,
                                             std::size_t range_limit) {
  const std::string t(task_alias);
  const std::string ranges = "json_extract(" + t + ".payload,'$.payload.TransferProgress.Hydration.requested_ranges')";
  const std::string range_count = "json_array_length(" + ranges + ")";
  const std::string of_task = " FROM transfer_checkpoints AS progress WHERE progress.root_key=" + t +
                              ".root_key AND progress.operation_id=" + t + ".operation_id";
  // The ordinal indexes the requested ranges; a negative one matches none
  // (and is kept out of the path, which could not name it).
  const auto requested = [&](std::string_view member) {
    return "json_extract(" + ranges + ",'$['||progress.segment_ordinal||']." + std::string(member) + "')";
  };
  return std::string(attempt_alias) + ".checkpoint_revision=0 AND json_type(" + ranges + ")='array' AND " +
         range_count + " BETWEEN 1 AND " + std::to_string(range_limit) +
         " AND NOT EXISTS(SELECT 1" + of_task + " AND (progress.checkpoint_kind<>'range' OR progress.committed<>1))"
         " AND (SELECT COUNT(*)" + of_task + ")<=" + range_count +
         " AND (SELECT COUNT(DISTINCT progress.content_fingerprint)" + of_task + ")<=1"
         " AND NOT EXISTS(SELECT 1" + of_task + " AND CASE WHEN progress.segment_ordinal<0 THEN 1 ELSE ("
         "progress.range_start IS NOT " + requested("start") +
         " OR progress.range_end_exclusive IS NOT " + requested("end_exclusive") +
         " OR progress.logical_bytes IS NOT progress.range_end_exclusive-progress.range_start"
         " OR progress.content_revision IS NOT " + t + ".expected_revision"
         " OR progress.content_fingerprint IS NULL OR trim(progress.content_fingerprint)=''"
         " OR length(CAST(progress.content_fingerprint AS BLOB))>1024) END)";
}

}  // namespace velmora::core
