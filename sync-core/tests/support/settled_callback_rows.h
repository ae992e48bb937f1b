#pragma once

// A settled file and folder that a platform callback can name, and the
// callback requests for them: the rows a pre-operation proposal is recorded
// against.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/item_state/identity.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/roots/preoperation_proposal.h"

namespace velmora::test {

// The settled file "a.txt" (item-1, revision 8, local change 4, link
// generation 3) and the settled folder "docs" (folder-1, generation 1), both
// at the top of the owner scope.
inline std::string settled_callback_rows() {
  return root_authority_rows() + scope_folder_rows() +
         "INSERT INTO scope_root_identities(root_key,scope_id,item_id) VALUES ('root-a','scope-1','scope-root');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
         "pending_revision,platform_identity_generation) VALUES"
         " ('root-a','scope-root','scope-1',1,'active','present','online_only','clean','none','none','unspecified',"
         "NULL,1),"
         " ('root-a','item-1','scope-1',8,'active','present','online_only','clean','none','none','unspecified',"
         "NULL,3);"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',8,0,0,1,5,'fp');"
         "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",3," +
         x(file_key_hex) + ",500,'present');" + linked_folder_rows() +
         "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) +
         ",3,100,X'0102030405060709',500,'file','present','clean','item-1','scope-1','" +
         placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex) + "',5,0,4,NULL,NULL,NULL,NULL,'ev-1',0,1);";
}

inline std::vector<std::uint8_t> callback_identity_blob(std::uint8_t token_fill, std::uint64_t generation,
                                                        std::uint8_t tag_fill = 0x77) {
  core::PlaceholderIdentity id;
  id.root_tag.fill(tag_fill);
  core::LinkToken::Bytes token{};
  token.fill(token_fill);
  id.link_token = core::LinkToken(token);
  id.identity_generation = generation;
  const auto blob = core::write_placeholder_identity_blob(id);
  return {blob.begin(), blob.end()};
}

// A callback on "a.txt".
inline core::PreoperationProposalRequest file_callback(core::PreoperationKind kind, std::optional<std::string> target,
                                                       std::uint8_t hash_fill = 0xc1) {
  core::PreoperationProposalRequest r;
  r.placeholder_identity = callback_identity_blob(0x11, 3);
  r.target_path = std::move(target);
  r.callback_correlation_hash.fill(hash_fill);
  r.observed_unix_ms = 1'000'000;
  r.requested_kind = kind;
  return r;
}

// A callback on the folder "docs".
inline core::PreoperationProposalRequest folder_callback(core::PreoperationKind kind,
                                                         std::optional<std::string> target) {
  core::PreoperationProposalRequest r = file_callback(kind, std::move(target), 0xd2);
  r.placeholder_identity = callback_identity_blob(0x22, 1);
  r.is_directory = true;
  return r;
}

}  // namespace velmora::test
