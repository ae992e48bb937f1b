#pragma once

// A root holding one dirty file whose content is its base: "item-1"
// ("a.txt" directly under the scope root, revision 8, 5 bytes with hash
// same_hash), linked (token 0x11, generation 2, validated at USN 500) to the
// present file object 0x0a (key 0x4b, journal id 01…08, USN 600). Its journal
// holds the settled creation (sequence 1) and the scan that found it changed
// (sequence 2, pending). `writer_echo()` turns revision 9 into the echo of the
// system's own upload "up-1" of sequence 1.

#include <cstdint>
#include <string>

#include "store/echo/same_content_proof.h"
#include "store/local_objects/local_object_fixture.h"
#include "support/checked_keys.h"
#include "support/loose_rows.h"

namespace velmora::test {

inline const std::string same_hash = "0123456789abcdef0123456789abcdef";
inline const std::string same_hash_blob = "X'0123456789ABCDEF0123456789ABCDEF'";
inline const std::string same_journal_id = "X'0102030405060708'";
inline const std::string same_placement = placement_json("a.txt", "a.txt", "root_anchor", root_dir_hex);

// A journal entry of object 0x0a at `sequence` with the object's facts.
inline std::string same_content_entry(int sequence, const std::string& kind, const std::string& status,
                                      const std::string& placement = same_placement, std::int64_t usn = 600,
                                      std::int64_t size = 5) {
  const std::string s = std::to_string(sequence);
  return "INSERT INTO local_observation_journal VALUES ('root-a','ev-" + s + "'," + x(object_id_hex) + "," + s +
         ",'watcher_scan','" + kind + "'," + x(file_key_hex) + ",2,100," + same_journal_id + "," +
         std::to_string(usn) + "," + std::to_string(size) + ",0,NULL,'" + placement + "',NULL,NULL,NULL,'" + status + "',0," + s + "," +
         x(hex(32, static_cast<std::uint8_t>(sequence))) + ");";
}

class SameContentProofTest : public LocalObjectStoreTest {
 protected:
  // The size of the file, its base, the tree item and the writer's upload.
  std::int64_t size_ = 5;

  // `placement` goes in unchecked, so a case may store one the schema refuses.
  void seed_same_content(const std::string& placement = same_placement) {
    run(loose(root_authority_rows() + scope_folder_rows() +
        "INSERT INTO scope_root_identities VALUES ('root-a','scope-1','scope-root');"
        "INSERT INTO sync_tree_items VALUES ('root-a','item-1','scope-root','scope-1','file','a.txt',8,0,0,1," + std::to_string(size_) + ",'" +
        same_hash + "');"
        "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
        "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent,"
        "base_revision,base_content_version,base_content_fingerprint,local_change_sequence,"
        "platform_identity_generation) VALUES ('root-a','item-1','scope-1',8,'active','present','online_only',"
        "'dirty','none','none','unspecified',8,3,'" + same_hash + "',2,2);"
        "INSERT INTO platform_item_links VALUES ('root-a','item-1','scope-1'," + x(token_hex) + ",2," +
        x(file_key_hex) + ",500,'present');"
        "INSERT INTO local_objects VALUES ('root-a'," + x(object_id_hex) + "," + x(file_key_hex) + ",2,100," +
        same_journal_id + ",600,'file','present','dirty','item-1','scope-1','" + placement +
        "'," + std::to_string(size_) + ",0,2,8," + std::to_string(size_) + ",'" + same_hash + "',3,'ev-2',0,2);" +
        same_content_entry(1, "created", "settled", placement, 600, size_) +
        same_content_entry(2, "content_modified", "pending", placement, 600, size_)));
  }

  // Revision 9 is the echo of upload "up-1" of sequence 1 (expected 8); the
  // object's base moved to 9 while the runtime state still applies 8.
  void writer_echo(const std::string& payload = "{\"payload\":{\"UploadContent\":{}}}") {
    run("UPDATE sync_tree_items SET revision=9 WHERE item_id='item-1';"
        "UPDATE local_objects SET base_remote_revision=9 WHERE local_object_id=" + x(object_id_hex) + ";"
        "UPDATE item_runtime_states SET base_revision=9 WHERE item_id='item-1';"
        "INSERT INTO operation_tasks VALUES ('root-a','up-1','plan',1,'upload_content','transfer',"
        "'p3_user_mutation','[\"ev-1\"]','[\"item-1\"]',8,'[]','" + payload + "','idem-up-1',1);"
        "INSERT INTO operation_attempts VALUES ('root-a','up-1',1,'succeeded',4,NULL,1000,2000,0,NULL,7);"
        "INSERT INTO mutation_echo_expectations VALUES ('root-a',1,'up-1'," + x(hex(32, 0xc1)) + "," +
        x(object_id_hex) + ",1,'file_update','file','item-1','scope-root',8,'" + same_hash + "'," +
        std::to_string(size_) + ",'" + same_placement + "','responded','observed','echoed',9,3,0);"
        "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",1," + x(file_key_hex) +
        ",2," + std::to_string(size_) + ",'md5'," + same_hash_blob + ",100,0," + same_journal_id + ",550,'stable'," +
        parts() + ",0);");
  }

  // The part columns a snapshot of size_ must carry.
  std::string parts() const {
    if (size_ < 33554432) return "NULL,NULL";
    return "8388608," + std::to_string((size_ + 8388607) / 8388608);
  }

  std::expected<std::optional<core::SameContentProof>, core::StoreError> proof() {
    return core::load_same_content_proof(store(), as_root("root-a"), key_of(core::PlatformKeyKind::file, 0x4b));
  }
};

}  // namespace velmora::test
