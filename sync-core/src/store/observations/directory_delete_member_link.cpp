#include "store/observations/directory_delete_member_link.h"

#include <utility>

#include "store/observed_delete_store/member_below_folder.h"

namespace velmora::core {

std::expected<std::optional<DirectoryDeleteMemberLink>, StoreError> resolve_directory_delete_member_link(
    StateStore& store, const RootKey& root_key, const ObservedLinkedObject& folder,
    const ProposalReference& reference) {
  if (!folder.identity || folder.kind != PlatformKeyKind::folder) return std::nullopt;
  auto linked = read_linked_object_placement(store, root_key, reference.authority_generation, folder);
  if (!linked) return std::unexpected(std::move(linked.error()));
  if (!*linked) return std::nullopt;
  const PlatformKey& key = folder.identity->platform_key;
  auto member = proposal_below_platform_folder(store, root_key, key, reference.proposal_id,
                                               reference.correlation_hash, reference.sequence,
                                               reference.identity_generation);
  if (!member) return std::unexpected(std::move(member.error()));
  if (!*member) return std::nullopt;
  return DirectoryDeleteMemberLink{reference, key, *folder.identity, **member};
}

}  // namespace velmora::core
