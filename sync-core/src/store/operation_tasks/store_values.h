#pragma once

// Small value rules the store families share: a conflict's base content read
// as one unit, and the filter that keeps planned tasks apart from re-applied
// remote changes.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "store/conflicts/conflict_record_row.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct ConflictBaseContent {
  std::string fingerprint;
  std::int64_t revision = 0;
  std::int64_t content_version = 0;

  friend bool operator==(const ConflictBaseContent&, const ConflictBaseContent&) = default;
};

// The three base fields of a conflict are present together or not at all: a
// fingerprint (bounded, not blank) with a revision of 0 or more and a content
// version above 0. Anything between is {load, invalid_stored_data}.
std::expected<std::optional<ConflictBaseContent>, StoreError> conflict_base_content(const ConflictRecord& record);

struct RemoteEntryMark {
  std::string_view item_id;
  std::uint64_t change_sequence = 0;
  bool flagged = false;
};

// False when the task re-applies one of the given remote changes: a source
// event "remote-change:<n>" (n decimal, an optional leading "+", within 64
// bits) whose n is in either set, or, for a flagged entry, a task id of the
// form "remote-apply:<sequence>:...:<item id>". Unparsable ids match nothing.
bool task_outside_remote_changes(std::string_view task_id, std::span<const std::string> source_event_ids,
                                 const std::set<std::uint64_t>& first_changes,
                                 const std::set<std::uint64_t>& second_changes,
                                 std::span<const RemoteEntryMark> remote_entries);

}  // namespace velmora::core
