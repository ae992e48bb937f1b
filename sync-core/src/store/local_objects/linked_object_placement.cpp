#include "store/local_objects/linked_object_placement.h"

#include "store/db/sql.h"
#include "store/observations/placement_comparison.h"

namespace velmora::core {
namespace {

// A clean object's link was validated at its own USN; a dirty one's may lag.
constexpr std::string_view linked_placement_sql =
    "SELECT object.current_placement FROM local_objects AS object"
    " JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id"
    "  AND link.scope_id=object.linked_scope_id AND link.platform_local_identity=object.platform_key"
    " JOIN sync_root_platforms AS platform ON platform.root_key=object.root_key AND platform.platform='windows'"
    " JOIN root_authority_state AS auth ON auth.root_key=object.root_key"
    " JOIN root_authority_generations AS generation ON generation.root_key=auth.root_key"
    "  AND generation.authority_generation=auth.active_authority_generation"
    " WHERE object.root_key=?1 AND object.kind=?2 AND object.lifecycle='present'"
    " AND object.dirty_state IN ('clean', 'dirty') AND object.platform_key=?3 AND object.creation_evidence=?4"
    " AND object.journal_id=?5 AND object.observed_usn>0 AND object.observed_usn<=?6"
    " AND link.link_state='present' AND link.last_validated_usn>0"
    " AND CASE object.dirty_state WHEN 'clean' THEN link.last_validated_usn=object.observed_usn"
    "  ELSE link.last_validated_usn<=object.observed_usn END"
    " AND link.identity_generation=object.platform_identity_generation AND link.identity_generation=?7"
    " AND link.link_token=?8 AND platform.registration_tag=?9 AND auth.active_authority_generation=?10"
    " AND generation.root_directory_identity=?11"
    " LIMIT 2";

}  // namespace

std::expected<bool, StoreError> read_linked_object_placement(StateStore& store, const RootKey& root_key,
                                                             std::int64_t authority_generation,
                                                             const ObservedLinkedObject& observed) {
  if (!observed.identity || observed.identity->kind != observed.kind || observed.identity->observed_usn == 0)
    return false;
  auto blob = parse_placeholder_identity_blob(observed.placeholder_identity);
  if (!blob || !sql::fits_integer(blob->identity_generation)) return false;
  const ObservedIdentityFacts& facts = *observed.identity;
  auto placements = store.connection().query_rows(
      linked_placement_sql,
      {root_key.view(), word(observed.kind), facts.platform_key.bytes(), facts.creation_evidence, facts.journal_id,
       facts.observed_usn, blob->identity_generation, blob->link_token.bytes(), blob->root_tag,
       authority_generation, facts.root_directory_identity},
      [](const sql::Row& row) { return row.text(0); });
  if (!placements) return std::unexpected(store_db_failure(StoreOperation::load, placements.error()));
  if (placements->size() != 1) return false;
  const std::string& stored = placements->front();
  return stored == facts.placement || placements_differ_only_in_collision_key(stored, facts.placement);
}

}  // namespace velmora::core
