#include "store/local_conflict_store/targeted_witnesses.h"

#include <optional>
#include <string_view>

#include "model/item_state/placement.h"
#include "store/db/sql.h"
#include "store/db/store_transaction.h"

namespace velmora::core {
namespace {

constexpr std::string_view clear_witnesses_sql = "DELETE FROM temp.local_conflict_targeted_witnesses";

// ?1 root, ?2 local identity, ?3 relative placement, ?4 platform key,
// ?5 creation evidence, ?6 modified time, ?7 size, ?8 journal id, ?9 USN,
// ?10 placement text, ?11..?14 provider, session, membership, authority,
// ?15 epoch. The object's last event must be the one the scan saw.
constexpr std::string_view insert_witnesses_sql =
    "INSERT OR REPLACE INTO temp.local_conflict_targeted_witnesses(root_key,local_object_id,local_identity,"
    "relative_placement,collision_key,event_id,sequence,platform_key,identity_generation,creation_evidence,"
    "modified_100ns,size,journal_id,usn,placement,provider,session,membership,authority,epoch) "
    "SELECT object.root_key,object.local_object_id,?2,?3,json_extract(object.current_placement,'$.collision_key'),"
    "object.last_event_id,object.local_change_sequence,object.platform_key,object.platform_identity_generation,"
    "object.creation_evidence,object.current_modified_100ns,object.current_size,object.journal_id,"
    "object.observed_usn,object.current_placement,?11,?12,?13,?14,?15 "
    "FROM local_objects AS object JOIN local_observation_journal AS journal ON journal.root_key=object.root_key "
    "AND journal.local_object_id=object.local_object_id AND journal.event_id=object.last_event_id "
    "AND journal.sequence=object.local_change_sequence "
    "WHERE object.root_key=?1 AND object.platform_key=?4 AND object.creation_evidence=?5 "
    "AND object.current_modified_100ns=?6 AND object.current_size=?7 AND object.journal_id=?8 "
    "AND object.observed_usn=?9 AND object.current_placement=?10 AND object.lifecycle='present' "
    "AND object.kind='file' AND object.dirty_state='dirty' AND object.linked_item_id IS NULL "
    "AND object.linked_scope_id IS NULL AND journal.kind IN ('created','content_modified') "
    "AND journal.status='pending' AND journal.planned_operation_id IS NULL "
    "AND journal.suppression_operation_id IS NULL";

constexpr std::string_view witness_objects_sql =
    "SELECT local_object_id FROM temp.local_conflict_targeted_witnesses WHERE root_key=?1 ORDER BY local_object_id";

bool batch_admits_witnesses(const LocalScanBatch& batch, const WriterFence& fence, std::uint64_t epoch) {
  if (!batch.targeted || !batch.batch_identity || epoch == 0) return false;
  // The batch's three words are the provider, session and authority it was
  // taken under.
  const ScanBatchIdentity& taken = *batch.batch_identity;
  return taken.first == fence.provider && taken.second == fence.session && taken.third == fence.authority;
}

// No stored counter is this large, so such an entry matches no object.
bool entry_counters_fit(const LocalScanEntry& entry) {
  const ScanIdentityFacts& facts = *entry.identity_facts;
  return sql::fits_integer(facts.creation_100ns) && sql::fits_integer(facts.modified_100ns) && entry.size >= 0;
}

}  // namespace

std::expected<void, StoreError> clear_targeted_conflict_witnesses(StateStore& store) {
  return in_transaction(store, sql::TransactionBehavior::deferred, [&]() -> std::expected<void, StoreError> {
    if (auto cleared = store.connection().execute(clear_witnesses_sql); !cleared)
      return std::unexpected(store_db_failure(StoreOperation::write, cleared.error()));
    return {};
  });
}

std::expected<void, StoreError> insert_targeted_conflict_witnesses(StateStore& store, const RootKey& root_key,
                                                                   const LocalScanBatch& batch,
                                                                   const WriterFence& fence, std::uint64_t epoch) {
  if (!batch_admits_witnesses(batch, fence, epoch)) return {};
  for (const std::uint64_t word : {fence.provider, fence.session, fence.membership, fence.authority, epoch}) {
    if (!sql::fits_integer(word)) return refuse_input("witness fence or epoch beyond the stored range");
  }
  for (const LocalScanEntry& entry : batch.entries) {
    if (entry.failure || !entry.identity_facts) continue;
    const ScanIdentityFacts& facts = *entry.identity_facts;
    if (!facts.usn_facts || facts.usn_facts->usn == 0) continue;
    const std::optional<SerializedPlacement> placement =
        placement_from_native_path(PlacementPlatform::windows, entry.relative_placement);
    if (!placement) return std::unexpected(invalid_stored_data_at_load("witness entry path"));
    if (!entry_counters_fit(entry)) continue;
    auto inserted = store.connection().execute(
        insert_witnesses_sql,
        {root_key.view(), entry.local_identity, placement->relative_path, sql::blob(facts.platform_key.bytes()),
         facts.creation_100ns, facts.modified_100ns, entry.size, sql::blob(facts.usn_facts->journal_id),
         facts.usn_facts->usn, facts.placement, fence.provider, fence.session, fence.membership, fence.authority,
         epoch});
    if (!inserted) return std::unexpected(store_db_failure(StoreOperation::write, inserted.error()));
  }
  return {};
}

std::expected<std::vector<LocalObjectId>, StoreError> list_targeted_witness_objects(StateStore& store,
                                                                                    const RootKey& root_key) {
  auto rows = store.connection().query_rows(
      witness_objects_sql, {root_key.view()}, [](const sql::Row& row) -> sql::Result<std::optional<LocalObjectId>> {
        auto id = row.blob(0);
        if (!id) return std::unexpected(std::move(id.error()));
        return LocalObjectId::from_bytes(*id);
      });
  if (!rows) return std::unexpected(store_db_failure(StoreOperation::load, rows.error()));
  std::vector<LocalObjectId> objects;
  objects.reserve(rows->size());
  for (const std::optional<LocalObjectId>& id : *rows) {
    if (!id) return std::unexpected(invalid_stored_data_at_load("witness object id"));
    objects.push_back(*id);
  }
  return objects;
}

}  // namespace velmora::core
