#include "store/observed_delete_store/proposal_seal_checks.h"

#include <span>

#include "store/db/store_predicate.h"

namespace velmora::core {

std::expected<bool, StoreError> check_replayed_cancelled_member(StateStore& store, const RootKey& root_key,
                                                                std::string_view new_proposal_id,
                                                                const ReplayedMemberReference& reference) {
  return ask_store_predicate(store, proposal_seal_sql::replayed_cancelled_member,
                             {root_key.view(), new_proposal_id, reference.proposal_id,
                              std::span<const std::uint8_t>(reference.callback_correlation_hash), reference.sequence,
                              reference.identity_generation});
}

SealRelation classify_seal_relation(StateStore&, const RootKey&, const LocalObjectId&, std::string_view) {
  return SealRelation{"unknown", 2, {}};
}

std::expected<void, StoreError> seal_directory_delete(StateStore&, const RootKey&, const FolderDeleteSealRequest&) {
  return std::unexpected(StoreError::unavailable("folder delete sealing is not available"));
}

}  // namespace velmora::core
