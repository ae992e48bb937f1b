#include "store/hydration/resident_commit.h"

#include <limits>
#include <optional>
#include <string>

#include "store/db/store_transaction.h"
#include "store/item_runtime/content_rows.h"
#include "store/item_runtime/hydration_target.h"
#include "store/roots/resident_range_summary.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"

namespace velmora::core {
namespace {

constexpr std::string_view mark_resident_sql =
    "UPDATE item_runtime_states SET content_version=?1,content_bound_revision=?2,content_fingerprint=?3,"
    "content_presence='resident' WHERE root_key=?4 AND item_id=?5";

// The base is only recorded on the one object that is provably the clean,
// unchanged file the link validated, holding exactly the content just marked
// resident. An existing different base (object or state) blocks it: that base
// is what a pending local edit is measured against.
constexpr std::string_view record_object_base_sql =
    "UPDATE local_objects SET base_remote_revision=?1,base_content_size=?2,base_fingerprint=?3,"
    "base_content_version=?4 WHERE root_key=?5 AND linked_item_id=?6 "
    "AND linked_scope_id=(SELECT link.scope_id FROM platform_item_links AS link WHERE link.root_key=?5 AND "
    "link.item_id=?6) "
    "AND kind='file' AND lifecycle='present' AND dirty_state='clean' AND current_size=?2 "
    "AND journal_id IS NOT NULL AND observed_usn>0 "
    "AND ((base_remote_revision IS NULL AND base_content_size IS NULL AND base_fingerprint IS NULL AND "
    "base_content_version IS NULL) OR (base_remote_revision=?1 AND base_content_size=?2 AND base_fingerprint=?3 "
    "AND base_content_version=?4)) "
    "AND EXISTS(SELECT 1 FROM item_runtime_states AS state WHERE state.root_key=?5 AND state.item_id=?6 "
    "AND state.scope_id=local_objects.linked_scope_id "
    "AND ((state.base_revision IS NULL AND state.base_content_version IS NULL AND "
    "state.base_content_fingerprint IS NULL) OR (state.base_revision=?1 AND state.base_content_version=?4 AND "
    "state.base_content_fingerprint=?3)) "
    "AND state.applied_revision=?1 AND state.local_mutation_state='clean' AND state.content_presence='resident' "
    "AND state.content_version=?4 AND state.content_bound_revision=?1 AND state.content_fingerprint=?3) "
    "AND EXISTS(SELECT 1 FROM platform_item_links AS link WHERE link.root_key=?5 AND link.item_id=?6 "
    "AND link.link_state='present' AND link.link_token=?7 AND link.identity_generation=?8 "
    "AND link.platform_local_identity=local_objects.platform_key "
    "AND link.identity_generation=local_objects.platform_identity_generation "
    "AND link.last_validated_usn=local_objects.observed_usn) "
    "AND EXISTS(SELECT 1 FROM sync_tree_items AS tree WHERE tree.root_key=?5 AND tree.item_id=?6 "
    "AND tree.revision=?1 AND tree.size=?2 AND tree.content_hash=?3 AND tree.tombstone=0 "
    "AND tree.scope_id=local_objects.linked_scope_id)";

constexpr std::string_view record_state_base_sql =
    "UPDATE item_runtime_states SET base_revision=?1,base_content_version=?2,base_content_fingerprint=?3 "
    "WHERE root_key=?4 AND item_id=?5 AND scope_id=?6 AND applied_revision=?1 AND local_mutation_state='clean' "
    "AND content_presence='resident' AND content_version=?2 AND content_bound_revision=?1 "
    "AND content_fingerprint=?3";

using Residency = std::expected<Kept<ResidencyCommitOutcome>, StoreError>;

// The content the item held before: nothing at all for an empty file, else
// the request's content partly resident.
bool prior_content_fits(const RuntimeContentRow& content, const HydrationRequest& request, bool same_content) {
  if (request.logical_size == 0) {
    return content.presence == ContentPresence::online_only && !content.version && !content.bound_revision &&
           !content.fingerprint;
  }
  return content.presence == ContentPresence::partially_resident && same_content;
}

// The committed ranges of the revision are exactly [0, size): none for an
// empty file, else one range.
std::expected<bool, StoreError> ranges_cover_the_file(StateStore& store, const RootKey& root_key,
                                                      const HydrationRequest& request, std::int64_t revision) {
  auto summary = summarize_committed_resident_ranges(store, root_key.view(), request.item_id, revision);
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (request.logical_size == 0) return summary->count == 0;
  if (summary->count != 1 || summary->min_start != 0) return false;
  if (!sql::fits_integer(request.logical_size)) {
    return std::unexpected(StoreError::invalid_input("logical size out of range"));
  }
  return summary->max_end == static_cast<std::int64_t>(request.logical_size);
}

// Marks the content resident and, on the one provably clean copy, records
// the base.
std::expected<void, StoreError> record_resident(sql::Connection& conn, const RootKey& root_key,
                                                const HydrationRequest& request, std::int64_t version,
                                                std::int64_t revision) {
  if (auto u = conn.execute(mark_resident_sql,
                            {version, revision, request.content_fingerprint, root_key.view(), request.item_id});
      !u)
    return std::unexpected(store_db_failure(StoreOperation::write, u.error()));

  if (!sql::fits_integer(request.logical_size) || !sql::fits_integer(request.link_identity_generation))
    return std::unexpected(StoreError::invalid_input("logical size or link generation out of range"));
  auto based = conn.execute(record_object_base_sql,
                            {revision, request.logical_size, request.content_fingerprint, version, root_key.view(),
                             request.item_id, request.link_token.bytes(), request.link_identity_generation});
  if (!based) return std::unexpected(store_db_failure(StoreOperation::write, based.error()));
  // Without exactly one proven copy the content is still resident; only the
  // base stays unrecorded.
  if (*based == 1) {
    if (auto s = conn.execute(record_state_base_sql, {revision, version, request.content_fingerprint, root_key.view(),
                                                      request.item_id, request.scope_id});
        !s)
      return std::unexpected(store_db_failure(StoreOperation::write, s.error()));
  }
  return {};
}

Residency commit_resident(StateStore& store, const RootKey& root_key, const HydrationRequest& request) {
  auto current = load_hydration_target_state(store, root_key, request, AttemptState::running);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return drop(ResidencyCommitOutcome::Stale);

  if (!sql::fits_integer(request.content_version) || !sql::fits_integer(request.revision))
    return std::unexpected(StoreError::invalid_input("content version or revision out of range"));
  const auto version = static_cast<std::int64_t>(request.content_version);
  const auto revision = static_cast<std::int64_t>(request.revision);

  auto& conn = store.connection();
  auto content = read_runtime_content(conn, root_key, request.item_id);
  if (!content) return std::unexpected(store_db_failure(StoreOperation::write, content.error()));
  const bool same_content = content->version == version && content->bound_revision == revision &&
                            content->fingerprint == request.content_fingerprint;
  if (content->presence == ContentPresence::resident && same_content) {
    return keep(ResidencyCommitOutcome::AlreadyResident);
  }
  if (!prior_content_fits(*content, request, same_content)) return drop(ResidencyCommitOutcome::Stale);

  auto covered = ranges_cover_the_file(store, root_key, request, revision);
  if (!covered) return std::unexpected(std::move(covered.error()));
  if (!*covered) return drop(ResidencyCommitOutcome::Stale);

  auto recorded = record_resident(conn, root_key, request, version, revision);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return keep(ResidencyCommitOutcome::Committed);
}

}  // namespace

std::expected<ResidencyCommitOutcome, StoreError> commit_resident_content(StateStore& store, const RootKey& root_key,
                                                                          HydrationRequest request) {
  return in_transaction(store, sql::TransactionBehavior::deferred,
                        [&] { return commit_resident(store, root_key, request); });
}

}  // namespace velmora::core
