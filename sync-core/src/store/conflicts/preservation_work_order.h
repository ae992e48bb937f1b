#pragma once

// Whether preservation work may run, by the work order, and the runnable
// work in that order a page at a time. Each is one statement and writes
// nothing; a failing read is {load, sqlite}.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"
#include "store/operation_tasks/conflict_preservation_rows.h"

namespace velmora::core {

// A place in the work order: priority class, root, authority generation,
// family key, family generation, operation sort key, registration ordinal,
// work revision.
struct PreservationWorkPosition {
  std::int64_t priority_class = 0;
  std::string_view root_key;
  std::int64_t authority_generation = 0;
  std::span<const std::uint8_t> work_family_key;
  std::int64_t family_generation_sort = 0;
  std::span<const std::uint8_t> operation_sort_key;
  std::int64_t registration_ordinal_sort = 0;
  std::int64_t work_revision = 0;
};

// Narrows the work to one root's local-only preservation: that root, its
// authority generation and the registration work id. None admits all work.
struct LocalOnlyWorkScope {
  std::string_view root_key;
  std::int64_t authority_generation = 0;
  std::span<const std::uint8_t> registration_work_id;
};

// Some eligible or started work item, finalization work or of its root's
// active generation, that the local-only scope admits, sorts at or before
// `position`.
std::expected<bool, StoreError> eligible_preservation_work_at_or_before(StateStore& store,
                                                                        const PreservationWorkPosition& position,
                                                                        const std::optional<LocalOnlyWorkScope>& scope);

// The work item at this revision is eligible or started, finalization work
// or of its root's active generation, and the local-only scope admits it.
std::expected<bool, StoreError> preservation_work_eligible(StateStore& store, const Digest32& work_id,
                                                           std::int64_t work_revision,
                                                           const std::optional<LocalOnlyWorkScope>& scope);

// Runnable work (eligible or started, finalization work or of its root's
// active generation) that the local-only scope admits, in the work order,
// strictly after `cursor` when one is given; at most this many items.
inline constexpr std::size_t preservation_work_page_size = 64;
std::expected<std::vector<PreservationWorkCandidateRow>, StoreError> select_preservation_work_page(
    StateStore& store, const std::optional<PreservationWorkPosition>& cursor,
    const std::optional<LocalOnlyWorkScope>& scope);

}  // namespace velmora::core
