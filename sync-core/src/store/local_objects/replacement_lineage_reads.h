#pragma once

// The two reads over a replacement lineage: the chain of local objects an
// editor leaves when it saves through a new file, followed from each new side
// to its old side, at most 16 deep. One decides whether the newest object is
// the same document as a linked predecessor, the other counts the journal
// entries a replacement would have to absorb. Each is one fixed text run as a
// single-row read inside the caller's transaction; a failure of the read
// comes back as the connection reported it. None writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {

namespace replacement_lineage_sql {

// ?1 root; ?2 the newest object; ?3 its own upload's operation id or NULL;
// ?4 most source events a plan may carry; ?5 longest source event list text;
// ?6 lower-case hex ids admitted as lineage members (JSON array). The linked
// predecessor's id.
extern const std::string_view find_linked_lineage_predecessor;
// ?1 root; ?2 object; ?3 event id of a pending platform rename or NULL;
// ?4 planned watcher content edits absorbable (not 0); ?5 file-create echo
// coverage excuses (1); ?6 operation ids whose planned entries are excused
// (JSON array); ?7 lineage upload coverage excuses (not 0); ?8 that
// coverage's sequence bound. Always one row: (open, absorbable).
extern const std::string_view count_open_journal_entries_for_replacement;

}  // namespace replacement_lineage_sql

// The linked predecessor the newest object continues: a replaced file of
// the lineage that still holds the item's present link, with the newest
// object's last edit a pending or planned watcher content change and,
// when `own_upload` is given, that upload planned exactly from it. Several
// would be taken in id order. No predecessor is the frame's no-rows failure.
sql::Result<sql::Bytes> find_linked_lineage_predecessor(sql::Connection& conn, const RootKey& root,
                                                        const LocalObjectId& newest,
                                                        std::optional<std::string_view> own_upload,
                                                        std::int64_t max_plan_events,
                                                        std::int64_t max_plan_event_list_bytes,
                                                        const std::vector<std::string>& admitted_members_hex);

struct OpenReplacementEntries {
  std::int64_t open = 0;
  std::int64_t absorbable = 0;

  bool operator==(const OpenReplacementEntries&) const = default;
};

struct ReplacementEntryExcuses {
  std::optional<std::string_view> pending_rename_event{};
  bool planned_watcher_edits_absorbable = false;
  bool file_create_echo_covers = false;
  std::vector<std::string> excused_operations{};
  bool lineage_uploads_cover = false;
  std::int64_t coverage_sequence_bound = 0;
};

// The object's open journal entries (pending, coalesced, planned, blocked)
// that nothing excuses, and how many of them a replacement may absorb.
sql::Result<OpenReplacementEntries> count_open_journal_entries_for_replacement(sql::Connection& conn,
                                                                               const RootKey& root,
                                                                               const LocalObjectId& object,
                                                                               const ReplacementEntryExcuses& excuses);

}  // namespace velmora::core
