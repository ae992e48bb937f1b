#include "store/echo/settled_update_chain.h"

#include <string_view>

#include "store/db/store_predicate.h"

namespace velmora::core {

namespace {

// ?1 root, ?2 the first update. The chain follows content updates of the
// same object and item by revision, directly or across one acknowledged
// rename or move per hop; rows are not deduplicated, the depth bound alone
// ends the walk. A link in the chain counts once it crossed a namespace
// change and everything around it holds exactly what its echo left.
constexpr std::string_view settled_chain_sql =
    "WITH RECURSIVE settled_update_chain(operation_id,echo_revision,depth,namespace_hops) AS ("
    "SELECT seed.operation_id,seed.authoritative_echo_revision,0,0 FROM mutation_echo_expectations AS seed "
    "WHERE seed.root_key=?1 AND seed.operation_id=?2 AND seed.expected_mutation_kind='file_update' "
    "AND seed.response_state='responded' AND seed.echo_state='echoed' "
    "UNION ALL "
    "SELECT next.operation_id,next.authoritative_echo_revision,chain.depth+1,chain.namespace_hops "
    "FROM settled_update_chain AS chain "
    "JOIN mutation_echo_expectations AS prior ON prior.root_key=?1 AND prior.operation_id=chain.operation_id "
    "JOIN mutation_echo_expectations AS next ON next.root_key=prior.root_key "
    "AND next.local_object_id=prior.local_object_id AND next.expected_item_id=prior.expected_item_id "
    "WHERE chain.depth<32 AND next.expected_mutation_kind='file_update' "
    "AND next.expected_revision=chain.echo_revision "
    "AND next.response_state='responded' AND next.echo_state='echoed' "
    "UNION ALL "
    "SELECT next.operation_id,next.authoritative_echo_revision,chain.depth+1,chain.namespace_hops+1 "
    "FROM settled_update_chain AS chain "
    "JOIN mutation_echo_expectations AS prior ON prior.root_key=?1 AND prior.operation_id=chain.operation_id "
    "JOIN mutation_echo_expectations AS hop ON hop.root_key=prior.root_key "
    "AND hop.local_object_id=prior.local_object_id AND hop.expected_item_id=prior.expected_item_id "
    "JOIN native_echo_acknowledgements AS ack ON ack.root_key=hop.root_key AND ack.operation_id=hop.operation_id "
    "JOIN mutation_echo_expectations AS next ON next.root_key=prior.root_key "
    "AND next.local_object_id=prior.local_object_id AND next.expected_item_id=prior.expected_item_id "
    "WHERE chain.depth<32 AND hop.expected_mutation_kind IN ('rename','move') "
    "AND hop.expected_revision=chain.echo_revision AND hop.authority_generation=prior.authority_generation "
    "AND hop.response_state='responded' AND hop.echo_state='echoed' "
    "AND ack.ack_state='acknowledged' AND ack.ack_usn>0 "
    "AND next.expected_mutation_kind='file_update' AND next.expected_revision=hop.authoritative_echo_revision "
    "AND next.response_state='responded' AND next.echo_state='echoed') "
    "SELECT EXISTS(SELECT 1 FROM settled_update_chain AS chain "
    "JOIN mutation_echo_expectations AS echo ON echo.root_key=?1 AND echo.operation_id=chain.operation_id "
    "JOIN mutation_receipts AS receipt ON receipt.root_key=echo.root_key AND receipt.operation_id=echo.operation_id "
    "JOIN item_runtime_states AS state ON state.root_key=echo.root_key AND state.item_id=echo.expected_item_id "
    "JOIN local_objects AS object ON object.root_key=echo.root_key AND object.local_object_id=echo.local_object_id "
    "JOIN platform_item_links AS link ON link.root_key=object.root_key AND link.item_id=object.linked_item_id "
    "AND link.scope_id=object.linked_scope_id "
    "JOIN sync_tree_items AS tree ON tree.root_key=state.root_key AND tree.item_id=state.item_id "
    "AND tree.scope_id=state.scope_id "
    "WHERE chain.depth>0 AND chain.namespace_hops>0 "
    "AND receipt.state='reconciled' AND receipt.client_mutation_id=lower(hex(echo.client_mutation_id)) "
    "AND receipt.semantic_result IS NULL AND receipt.remote_item_id IS NULL AND receipt.remote_revision IS NULL "
    "AND receipt.authoritative_echo_revision=echo.authoritative_echo_revision AND receipt.content_version>0 "
    "AND state.applied_revision=chain.echo_revision AND state.base_revision=echo.authoritative_echo_revision "
    "AND state.base_content_version=receipt.content_version "
    "AND lower(state.base_content_fingerprint)=lower(echo.expected_fingerprint) "
    "AND state.local_mutation_state IN ('clean','dirty') AND state.pending_remote_action='none' "
    "AND state.conflict_state='none' "
    "AND object.lifecycle='present' AND object.dirty_state IN ('clean','dirty') "
    "AND object.linked_item_id=echo.expected_item_id AND object.linked_scope_id=state.scope_id "
    "AND object.base_remote_revision=echo.authoritative_echo_revision "
    "AND object.base_content_version=receipt.content_version AND object.base_content_size=echo.expected_size "
    "AND lower(object.base_fingerprint)=lower(echo.expected_fingerprint) "
    "AND object.platform_key=link.platform_local_identity AND object.platform_identity_generation=link.identity_generation "
    "AND object.observed_usn>=link.last_validated_usn AND link.link_state='present' "
    "AND tree.kind='file' AND tree.tombstone=0 AND tree.revision=echo.authoritative_echo_revision "
    "AND tree.parent_item_id=echo.expected_parent_item_id AND tree.size=echo.expected_size "
    "AND lower(tree.content_hash)=lower(echo.expected_fingerprint))";

}  // namespace

std::expected<bool, StoreError> bound_update_namespace_settled(StateStore&, const RootKey&, const OperationId&,
                                                               BoundUpdateMode) {
  return false;
}

std::expected<bool, StoreError> settled_update_chain_proven(StateStore& store, const RootKey& root_key,
                                                            const OperationId& operation_id) {
  auto bound = bound_update_namespace_settled(store, root_key, operation_id, BoundUpdateMode::present);
  if (!bound || *bound) return bound;
  return ask_store_predicate(store, settled_chain_sql, {root_key.view(), operation_id.view()});
}

}  // namespace velmora::core
