#pragma once

// When a handed-off file's journal USN is allowed to have moved past the USN
// its refresh lease expected: the editor's own rename right after the file's
// last change, and content scans of the file that explain every later USN.
// The statements that prove a hand-off splice this condition in; it reads the
// aliases office_old (the edited file's local object), office_lease (the
// refresh's lease facts), office_origin (the rename proposal that carried the
// hand-off) and office_origin_journal (that rename's journal entry).

#include "store/db/sql_text.h"

namespace velmora::core {

namespace office_usn_detail {

// The file's own scans after the lease's USN: at most 33 read, newest first,
// each with whether it is a plain content scan of this very file and whether
// it is the file's last observation.
inline constexpr sql::ConstText scans_after_lease =
    "(SELECT scan.sequence AS sequence,"
    "  CASE WHEN scan.source IN ('initial_scan', 'watcher_scan') AND scan.kind='content_modified'"
    "  AND scan.status IN ('pending', 'coalesced', 'settled') AND scan.planned_operation_id IS NULL"
    "  AND scan.suppression_key IS NULL AND scan.suppression_operation_id IS NULL"
    "  AND scan.observed_platform_key=office_old.platform_key"
    "  AND scan.observed_generation=office_old.platform_identity_generation"
    "  AND scan.observed_creation_evidence=office_old.creation_evidence"
    "  AND scan.observed_journal_id=office_old.journal_id"
    "  AND scan.after_placement=office_old.current_placement"
    "  AND (scan.before_placement IS NULL OR scan.before_placement=office_old.current_placement)"
    "  AND NOT EXISTS(SELECT 1 FROM operation_tasks AS owner, json_each(owner.source_event_ids) AS named"
    "   WHERE owner.root_key=scan.root_key AND named.value=scan.event_id)"
    "  AND NOT EXISTS(SELECT 1 FROM stable_content_snapshots AS snapshot WHERE snapshot.root_key=scan.root_key"
    "   AND snapshot.local_object_id=scan.local_object_id AND snapshot.sequence=scan.sequence)"
    "  AND NOT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo WHERE echo.root_key=scan.root_key"
    "   AND echo.local_object_id=scan.local_object_id AND echo.sequence=scan.sequence)"
    "  AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS earlier WHERE earlier.root_key=scan.root_key"
    "   AND earlier.local_object_id=scan.local_object_id AND earlier.sequence<scan.sequence"
    "   AND earlier.observed_usn>office_lease.expected_usn AND earlier.observed_usn>=scan.observed_usn)"
    "  THEN 1 ELSE 0 END AS plain,"
    "  CASE WHEN scan.sequence=office_old.local_change_sequence AND scan.event_id=office_old.last_event_id"
    "  AND scan.observed_usn=office_old.observed_usn AND scan.observed_size=office_old.current_size"
    "  AND scan.observed_modified_100ns=office_old.current_modified_100ns THEN 1 ELSE 0 END AS last"
    " FROM local_observation_journal AS scan WHERE scan.root_key=office_old.root_key"
    " AND scan.local_object_id=office_old.local_object_id AND scan.sequence<=office_old.local_change_sequence"
    " AND scan.observed_usn>office_lease.expected_usn ORDER BY scan.sequence DESC LIMIT 33)";

}  // namespace office_usn_detail

inline constexpr auto office_source_usn_clause =
    " (office_old.observed_usn=office_lease.expected_usn OR (office_lease.expected_usn>0"
    " AND office_old.observed_usn>office_lease.expected_usn"
    " AND office_origin.decision_state='accepted' AND office_origin.sequence=office_old.local_change_sequence+1"
    " AND office_origin_journal.local_object_id=office_old.local_object_id"
    " AND office_origin_journal.sequence=office_origin.sequence"
    " AND office_origin_journal.source='cfapi' AND office_origin_journal.kind='renamed'"
    " AND ((office_origin.completion_state='pending' AND office_origin_journal.status='pending')"
    "  OR (office_origin.completion_state='completed' AND office_origin_journal.status='settled')"
    "  OR (office_origin.completion_state='cancelled' AND office_origin_journal.status IN ('pending', 'suppressed')))"
    " AND office_origin_journal.planned_operation_id IS NULL AND office_origin_journal.suppression_operation_id IS NULL"
    " AND office_origin_journal.suppression_key IS NULL"
    " AND office_origin_journal.observed_platform_key=office_old.platform_key"
    " AND office_origin_journal.observed_generation=office_old.platform_identity_generation"
    " AND office_origin_journal.observed_creation_evidence=office_old.creation_evidence"
    " AND office_origin_journal.observed_journal_id=office_old.journal_id"
    " AND office_origin_journal.observed_usn=office_old.observed_usn"
    " AND office_origin_journal.observed_size=office_old.current_size"
    " AND office_origin_journal.observed_modified_100ns=office_old.current_modified_100ns"
    " AND office_origin_journal.before_placement=office_old.current_placement"
    " AND office_origin_journal.after_placement=office_origin.destination_placement"
    " AND EXISTS(SELECT 1 FROM (SELECT COUNT(*) AS taken, MAX(prefix.sequence) AS newest,"
    "  MIN(prefix.sequence) AS oldest, SUM(prefix.plain) AS plain, SUM(prefix.last) AS last FROM " +
    office_usn_detail::scans_after_lease +
    " AS prefix) AS scans WHERE scans.taken BETWEEN 1 AND 32 AND scans.newest=office_old.local_change_sequence"
    "  AND scans.newest-scans.oldest+1=scans.taken AND scans.plain=scans.taken AND scans.last=1)))";

}  // namespace velmora::core
