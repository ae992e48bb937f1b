#include "store/echo/relocate_echo_settlement.h"

#include <cstdint>
#include <string>

#include "store/db/sql.h"
#include "store/db/statement_outcome.h"
#include "store/observations/echo_proof.h"

namespace velmora::core {
namespace {

// ?1 root, ?2 item, ?3 the source file's key, ?4 its expected USN, ?5 the
// prior identity generation, ?6 the target generation.
std::string relocate_echo_settled_sql() {
  return "SELECT EXISTS(SELECT 1 FROM mutation_echo_expectations AS echo "
         "JOIN root_authority_state AS authority ON authority.root_key=echo.root_key "
         "JOIN local_objects AS object ON object.root_key=echo.root_key "
         "AND object.local_object_id=echo.local_object_id "
         "JOIN local_observation_journal AS journal ON journal.root_key=echo.root_key "
         "AND journal.local_object_id=echo.local_object_id AND journal.sequence=echo.sequence "
         "JOIN platform_item_links AS link ON link.root_key=echo.root_key AND link.item_id=echo.expected_item_id "
         "JOIN item_runtime_states AS state ON state.root_key=echo.root_key "
         "AND state.item_id=echo.expected_item_id "
         "WHERE echo.root_key=?1 AND echo.expected_item_id=?2 AND echo.expected_mutation_kind IN ('rename','move') "
         "AND echo.echo_state='echoed' AND echo.authoritative_echo_revision>0 "
         "AND echo.authority_generation=authority.active_authority_generation "
         "AND (echo.response_state='responded' OR " +
         echo_proof_predicate_sql("echo", true, false) +
         ") "
         "AND object.lifecycle='present' AND object.dirty_state='clean' "
         "AND object.current_placement=echo.expected_placement AND object.platform_key=?3 "
         "AND object.observed_usn=?4 AND object.platform_identity_generation=?5 "
         "AND link.link_state='present' AND link.identity_generation=?6 AND link.last_validated_usn=?4 "
         "AND state.local_mutation_state='clean' AND state.applied_revision=echo.authoritative_echo_revision "
         // Only an initial scan's note of the file exactly as it is may be
         // open after the echo's own observation.
         "AND NOT EXISTS(SELECT 1 FROM local_observation_journal AS later WHERE later.root_key=object.root_key "
         "AND later.local_object_id=object.local_object_id AND later.sequence>journal.sequence "
         "AND later.status<>'settled' AND NOT (later.source='initial_scan' AND later.kind='metadata_modified' "
         "AND later.observed_platform_key=object.platform_key "
         "AND later.observed_generation=object.platform_identity_generation "
         "AND later.observed_usn IS object.observed_usn AND later.after_placement=object.current_placement)))";
}

}  // namespace

std::expected<bool, StoreError> check_relocate_echo_settled(StateStore& store, const RootKey& root_key,
                                                           const RemoteApplyLeaseFacts& facts) {
  if (facts.checkpoint.effect != RemoteApplyEffect::relocate_same_link || !facts.source_local_identity ||
      !facts.expected_usn)
    return false;
  if (!sql::fits_integer(*facts.expected_usn) || !sql::fits_integer(facts.prior_identity_generation) ||
      !sql::fits_integer(facts.target_identity_generation))
    return std::unexpected(
        StoreError::invalid_stored_data("remote-apply lease precondition: relocation facts out of range"));
  static const std::string statement = relocate_echo_settled_sql();
  return row_presence_result(
      StoreOperation::load,
      store.connection().query_single_row(
          statement,
          {root_key.view(), facts.checkpoint.item_id, sql::blob(*facts.source_local_identity),
           static_cast<std::int64_t>(*facts.expected_usn), static_cast<std::int64_t>(facts.prior_identity_generation),
           static_cast<std::int64_t>(facts.target_identity_generation)},
          [](const sql::Row& row) { return row.boolean(0); }, sql::Caching::uncached));
}

}  // namespace velmora::core
