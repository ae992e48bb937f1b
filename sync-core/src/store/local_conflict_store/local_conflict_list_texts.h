#pragma once

// The longer list texts of the local conflict store, read through the row
// readers of local_conflict_rows.h. Their conditions are this store's own;
// every list stays bounded.

#include <string_view>

namespace velmora::core::local_conflict_row_sql {

// ?1 root, ?2 local object id, ?3 sequence, ?4 the largest payload in bytes.
// Every started attempt of an upload planned from a journal entry of the
// object or of an object it replaced (at most 256 lanes back): planned by the
// entry, waiting on the entry's operation, or named by the entry's echo
// expectation. An upload that succeeded and came back with a newer
// authoritative revision is past, except for the entry (?2, ?3) itself; a
// create carries no expected revision, so any echoed revision is newer.
// Column 1 is true only for an untouched first attempt of another object's
// upload that waits on one dependency after a clean second attempt. A task
// may come back once per attempt, with different answers.
inline constexpr std::string_view lineage_uploads =
    "WITH RECURSIVE lineage(object,depth) AS (SELECT CAST(?2 AS BLOB),0 UNION ALL"
    " SELECT lane.old_local_object_id,lineage.depth+1 FROM lineage JOIN local_replacement_lanes AS lane"
    " ON lane.root_key=?1 AND lane.new_local_object_id=lineage.object WHERE lineage.depth<256),"
    " planned(object,sequence,operation_id) AS ("
    "SELECT entry.local_object_id,entry.sequence,entry.planned_operation_id FROM local_observation_journal AS entry"
    " JOIN lineage ON entry.local_object_id=lineage.object WHERE entry.root_key=?1"
    " AND entry.planned_operation_id IS NOT NULL"
    " UNION SELECT entry.local_object_id,entry.sequence,dep.operation_id FROM local_observation_journal AS entry"
    " JOIN lineage ON entry.local_object_id=lineage.object JOIN operation_dependencies AS dep"
    " ON dep.root_key=entry.root_key AND dep.depends_on_operation_id=entry.planned_operation_id"
    " WHERE entry.root_key=?1"
    " UNION SELECT echo.local_object_id,echo.sequence,echo.operation_id FROM mutation_echo_expectations AS echo"
    " JOIN lineage ON echo.local_object_id=lineage.object WHERE echo.root_key=?1)"
    " SELECT task.operation_id,"
    "attempt.attempt_number=0 AND attempt.state='runnable' AND COALESCE(attempt.lease_generation,0)=0"
    " AND attempt.started_unix_ms IS NULL AND attempt.finished_unix_ms IS NULL AND attempt.failure_category IS NULL"
    " AND attempt.retry_count=0 AND attempt.checkpoint_revision=0 AND planned.object<>?2"
    " AND length(CAST(task.payload AS BLOB))<=?4"
    " AND (SELECT count(*) FROM operation_dependencies AS d WHERE d.root_key=task.root_key"
    " AND d.operation_id=task.operation_id)=1"
    " AND (SELECT count(*) FROM operation_attempts AS a WHERE a.root_key=task.root_key"
    " AND a.operation_id=task.operation_id)=2"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS second WHERE second.root_key=task.root_key"
    " AND second.operation_id=task.operation_id AND second.attempt_number=1 AND second.state='succeeded'"
    " AND second.lease_generation>0 AND second.started_unix_ms IS NOT NULL AND second.finished_unix_ms IS NOT NULL"
    " AND second.checkpoint_revision>0 AND second.failure_category IS NULL)"
    " FROM planned JOIN operation_tasks AS task ON task.root_key=?1 AND task.operation_id=planned.operation_id"
    " JOIN operation_attempts AS attempt ON attempt.root_key=task.root_key AND attempt.operation_id=task.operation_id"
    " WHERE task.intent='upload_content'"
    " AND (attempt.lease_generation>0 OR attempt.started_unix_ms IS NOT NULL OR attempt.checkpoint_revision>0"
    " OR EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=task.root_key"
    " AND checkpoint.operation_id=task.operation_id))"
    " AND ((planned.object=?2 AND planned.sequence=?3) OR NOT (attempt.state='succeeded'"
    " AND EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=task.root_key"
    " AND echo.operation_id=task.operation_id AND echo.echo_state='echoed'"
    " AND echo.authoritative_echo_revision IS NOT NULL"
    " AND (echo.expected_revision IS NULL OR echo.authoritative_echo_revision>echo.expected_revision))))"
    " LIMIT 257";

// ?1 root, ?2 local object id, ?3 platform key, ?4 identity generation,
// ?5 sequence, ?6 authority generation, ?7 size, ?8 MD5 digest. The source
// whose original file is retired and whose facts a sealed file still
// carries: its journal entry records the same facts, its platform key lies
// on the volume of the root's active directory (bytes 9 to 16), and its
// generation's upload is still the untouched, cancelled placeholder task of a
// local-only preservation (one attempt, never leased or started, no transfer).
inline constexpr std::string_view completed_source_facts =
    "SELECT source.conflict_id,source.generation,source.creation_evidence,source.modified_100ns,source.size,"
    "source.journal_id,source.usn,source.placement FROM local_conflict_sources AS source"
    " JOIN conflict_generations AS generation ON generation.root_key=source.root_key"
    " AND generation.conflict_id=source.conflict_id AND generation.generation=source.generation"
    " JOIN operation_tasks AS upload ON upload.root_key=generation.root_key"
    " AND upload.operation_id=generation.upload_operation_id"
    " JOIN operation_tasks AS preserve ON preserve.root_key=generation.root_key"
    " AND preserve.operation_id=generation.preservation_operation_id"
    " JOIN local_observation_journal AS entry ON entry.root_key=source.root_key"
    " AND entry.local_object_id=source.local_object_id AND entry.sequence=source.sequence"
    " JOIN root_authority_state AS authority ON authority.root_key=source.root_key"
    " JOIN root_authority_generations AS active ON active.root_key=authority.root_key"
    " AND active.authority_generation=authority.active_authority_generation"
    " WHERE source.root_key=?1 AND source.phase='original_completed' AND source.local_object_id=?2"
    " AND source.platform_key=?3 AND source.identity_generation=?4 AND source.sequence=?5"
    " AND source.authority_generation=?6 AND source.size=?7 AND source.md5=?8"
    " AND entry.observed_platform_key=source.platform_key AND entry.observed_generation=source.identity_generation"
    " AND entry.observed_creation_evidence=source.creation_evidence"
    " AND entry.observed_modified_100ns=source.modified_100ns AND entry.observed_size=source.size"
    " AND entry.observed_journal_id=source.journal_id AND entry.observed_usn=source.usn"
    " AND entry.after_placement=source.placement"
    " AND substr(source.platform_key,9,8)=substr(active.root_directory_identity,9,8)"
    " AND upload.intent='upload_content' AND preserve.intent='preserve_conflict'"
    " AND json_extract(preserve.payload,'$.payload.Conflict.mode')='local_only'"
    " AND (SELECT count(*) FROM operation_attempts AS a WHERE a.root_key=upload.root_key"
    " AND a.operation_id=upload.operation_id)=1"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS sentinel WHERE sentinel.root_key=upload.root_key"
    " AND sentinel.operation_id=upload.operation_id AND sentinel.attempt_number=0 AND sentinel.state='cancelled'"
    " AND sentinel.lease_generation IS NULL AND sentinel.started_unix_ms IS NULL"
    " AND sentinel.finished_unix_ms IS NULL AND sentinel.not_before_unix_ms IS NULL"
    " AND sentinel.failure_category IS NULL AND sentinel.retry_count=0 AND sentinel.checkpoint_revision=0)"
    " AND NOT EXISTS(SELECT 1 FROM transfer_checkpoints AS checkpoint WHERE checkpoint.root_key=upload.root_key"
    " AND checkpoint.operation_id=upload.operation_id)"
    " LIMIT 2";

// ?1 root, ?2 the operation id after which to list. Operations a retired
// original may have ended without their effect, 32 at a time in id order:
// placeholder creations of a source's remote item (at its snapshot revision,
// or its frozen base when it came through a link) after its business child
// completed, that were cancelled first as invalidated metadata or ran and
// succeeded; the office hand-offs of the renames that office successors of a
// completed generation replaced; and the preservation and apply operations
// of generations behind their family's active tail.
inline constexpr std::string_view retired_projection_candidates =
    "SELECT operation_id FROM ("
    "SELECT task.operation_id AS operation_id FROM local_conflict_sources AS source"
    " JOIN local_conflict_business_children AS child ON child.root_key=source.root_key"
    " AND child.conflict_id=source.conflict_id AND child.generation=source.generation AND child.phase='completed'"
    " JOIN operation_tasks AS task ON task.root_key=source.root_key AND task.intent='create_placeholder'"
    " AND task.affected_identities=json_array(json_extract(source.canonical_snapshot,'$.item_id'))"
    " AND task.expected_revision=CASE WHEN source.source_link_token IS NULL"
    " THEN json_extract(source.canonical_snapshot,'$.revision') ELSE source.frozen_base_revision END"
    " WHERE source.root_key=?1 AND task.operation_id>?2"
    " AND EXISTS(SELECT 1 FROM operation_attempts AS attempt WHERE attempt.root_key=task.root_key"
    " AND attempt.operation_id=task.operation_id AND ((attempt.attempt_number=0 AND attempt.state='cancelled'"
    " AND attempt.failure_category='remote_metadata_invalidated') OR (attempt.state='succeeded'"
    " AND attempt.lease_generation>0 AND attempt.started_unix_ms IS NOT NULL AND attempt.finished_unix_ms IS NOT NULL)))"
    " UNION SELECT proposal.office_handoff_operation_id FROM local_conflict_sources AS completed"
    " JOIN local_conflict_business_children AS child ON child.root_key=completed.root_key"
    " AND child.conflict_id=completed.conflict_id AND child.generation=completed.generation AND child.phase='completed'"
    " JOIN local_conflict_sources AS successor ON successor.root_key=completed.root_key"
    " AND successor.conflict_id=completed.conflict_id AND successor.generation<=completed.generation"
    " AND successor.source_relationship='office_plain_successor'"
    " AND successor.canonical_snapshot=completed.canonical_snapshot"
    " AND successor.source_link_token=completed.source_link_token"
    " JOIN local_replacement_lanes AS lane ON lane.root_key=successor.root_key"
    " AND lane.new_local_object_id=successor.local_object_id"
    " JOIN preoperation_proposals AS proposal ON proposal.root_key=lane.root_key"
    " AND proposal.local_object_id=lane.old_local_object_id AND proposal.decision_state='accepted'"
    " AND proposal.completion_state IN ('completed', 'cancelled')"
    " WHERE completed.root_key=?1 AND proposal.office_handoff_operation_id>?2"
    " UNION SELECT task.operation_id FROM conflict_generations AS generation"
    " JOIN conflict_records AS family ON family.root_key=generation.root_key"
    " AND family.conflict_id=generation.conflict_id"
    " JOIN operation_tasks AS task ON task.root_key=generation.root_key"
    " AND task.operation_id IN (generation.preservation_operation_id, generation.apply_operation_id)"
    " WHERE generation.root_key=?1 AND generation.generation<family.active_tail_generation AND task.operation_id>?2)"
    " ORDER BY operation_id LIMIT 32";

}  // namespace velmora::core::local_conflict_row_sql
