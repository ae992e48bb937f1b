#include "store/observations/running_apply_scan_match.h"

#include <utility>

#include "store/attempts/placement_parent_link.h"
#include "store/db/row_columns.h"
#include "store/db/sql.h"
#include "store/local_objects/settled_object_recognition.h"
#include "store/observations/placement_comparison.h"

namespace velmora::core {

namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t unix_epoch_100ns = 116'444'736'000'000'000;

bool fully_identified_file(const ScannedEntry& e) {
  return e.kind_marker == ScannedEntry::file_marker && e.presence_flags == ScannedEntry::fully_identified_file &&
         !e.has_failure && !e.has_reparse_target && !e.has_hardlink_peer && e.placement && e.journal_id;
}

}  // namespace

std::optional<std::int64_t> whole_unix_ms_of(std::int64_t modified_100ns) noexcept {
  if (modified_100ns < unix_epoch_100ns) return std::nullopt;
  const std::int64_t since = modified_100ns - unix_epoch_100ns;
  if (since % 10'000 != 0) return std::nullopt;
  return since / 10'000;
}

std::expected<bool, StoreError> scan_entry_matches_running_remote_apply(StateStore& store, const RootKey& root_key,
                                                                        const ScannedEntry& entry) {
  if (!fully_identified_file(entry)) return false;
  if (entry.creation_evidence < 0 || entry.usn < 0 || entry.size < 0 || entry.identity_generation < 0 ||
      entry.modified_100ns < 0) {
    return std::unexpected(invalid_stored_data_at_load("scanned entry with a negative fact"));
  }
  auto row = sql::optional_row(store.connection().query_single_row(
      settled_object_sql::find_object_under_running_content_apply,
      {root_key.view(), entry.platform_key.bytes(), entry.creation_evidence, *entry.journal_id, entry.usn,
       *entry.placement, entry.size, whole_unix_ms_of(entry.modified_100ns), entry.identity_generation,
       entry.modified_100ns},
      &read_object_under_running_content_apply, sql::Caching::uncached));
  if (!row) return std::unexpected(store_db_failure(StoreOperation::load, row.error()));
  if (!*row) return false;
  const ObjectUnderRunningContentApply& object = **row;
  if (object.current_placement == *entry.placement) return true;
  // The file was met under its expected folder by a name that folds
  // differently: the folder must be the one the lease and the tree name.
  if (!placements_differ_only_in_collision_key(object.current_placement, *entry.placement) ||
      !object.parent_expected_identity || !object.parent_item_id || !entry.parent) {
    return false;
  }
  return resolve_placement_parent_link(
      store, root_key, object.current_placement, *entry.placement,
      ExpectedPlacementParent{*object.parent_item_id, object.scope_id, entry.parent->registration_tag,
                              entry.parent->authority_generation});
}

}  // namespace velmora::core
