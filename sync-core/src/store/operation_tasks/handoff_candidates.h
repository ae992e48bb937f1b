#pragma once

// Pages of local mutation plans whose remote half can make progress: plans
// not handed off yet that wait to run, and handed-off plans whose remote
// mutation is ready to be dispatched. The ids are always those of the source
// plans, never of the remote tasks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_check_failure.h"

namespace velmora::core {

// Which kinds of plan a page admits.
enum class HandoffCandidateScope : std::uint8_t {
  all_plans,
  namespace_only,        // renames and moves
  namespace_and_create,  // renames, moves and folder creates; linked deletes when asked for
};

inline constexpr std::int64_t max_handoff_candidate_page = 8;

struct HandoffCandidatePage {
  std::optional<std::string_view> after_operation_id;  // the last id of the previous page
  std::int64_t limit = max_handoff_candidate_page;
  std::int64_t now_unix_ms = 0;
  bool allow_unscheduled_retry = false;  // a waiting retry without a time is due
  bool include_linked_deletes = false;   // namespace_and_create only
};

// Ascending ids after `after_operation_id`, at most `limit` (1 to 8). An
// argument out of bounds is `invalid` before any statement runs; a failing
// read, or an id that is blank or over 1024 bytes, is `store_failure`. Reads
// only, inside whatever transaction the caller holds.
std::expected<std::vector<std::string>, StoreCheckFailure> list_handoff_candidates(HandoffCandidateScope scope,
                                                                                   StateStore& store,
                                                                                   const RootKey& root_key,
                                                                                   const HandoffCandidatePage& page);

}  // namespace velmora::core
