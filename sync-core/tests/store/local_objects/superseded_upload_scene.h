#pragma once

// An upload cancelled by the user's next save before it stored anything, as
// the stores leave it, for the tests of the lineage and chain reads.

#include <cstdint>
#include <optional>
#include <string>

#include "model/operation/payload.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/newer_save_scene.h"
#include "support/filled_identity.h"

namespace velmora::test {

// up-1, planned from the fixture file's save at sequence 6, leased and
// started once and cancelled when the user saved again before it stored a
// byte; its snapshot is superseded, its echo untouched, and the file is
// still dirty at that save on base revision 8.
struct SupersededUpload {
  SupersededUpload() {
    source.terminal_status = "'planned'";
    source.echo_fingerprint = "'" + hex(16, 0x5c) + "'";
    auto& p = upload.snapshot_provenance;
    p.local_object_id = filled<core::LocalObjectId>(0x0a);
    p.platform_key = key_of(core::PlatformKeyKind::file, 0x4b);
    p.platform_identity_generation = 2;
    p.sequence = 6;
    upload.expected_item_id = "item-1";
    upload.expected_parent_item_id = "scope-root";
    upload.expected_revision = 8;
    upload.client_mutation_id.fill(0x31);
    upload.snapshot_md5.fill(0x5c);
    upload.creation_evidence = 100;
    upload.modified_100ns = 0;
    upload.observed_usn = 480;
    sized(10);
  }

  // Every row that carries the content's size at once.
  void sized(std::uint64_t bytes) {
    size = bytes;
    upload.snapshot_size = bytes;
    source.content_size = std::to_string(bytes);
  }

  std::string sql() const {
    Source s = source;
    s.upload_payload = upload_payload_sql ? *upload_payload_sql : Chain::document(core::OperationPayload(upload));
    const std::string n = std::to_string(size);
    const std::string multipart =
        size < 33554432 ? "NULL,NULL" : "8388608," + std::to_string((size + 8388607) / 8388608);
    return s.sql() +
           "UPDATE local_objects SET dirty_state='dirty',local_change_sequence=6,current_size=" + n +
           ",observed_usn=480,base_remote_revision=8,base_content_size=5,base_fingerprint='fp',"
           "base_content_version=1 WHERE local_object_id=" + x(object_id_hex) + ";"
           "INSERT INTO operation_attempts VALUES ('root-a','up-1',1,'cancelled',3,NULL,100,200,0,"
           "'local_mutation_superseded',0);"
           "INSERT INTO stable_content_snapshots VALUES ('root-a'," + x(object_id_hex) + ",6," + x(file_key_hex) +
           ",2," + n + ",'md5'," + x(hex(16, 0x5c)) + ",100,0,X'0102030405060709'," + snapshot_usn + "," +
           snapshot_state + "," + multipart +
           ",0);";
  }

  Source source;
  core::UploadContentPayloadV1 upload;
  // Stored in place of the upload's document (an SQL expression); task rows
  // cannot be changed once written.
  std::optional<std::string> upload_payload_sql;
  std::uint64_t size = 0;
  std::string snapshot_state = "'superseded'";
  std::string snapshot_usn = "480";
};

// The user's next save of the scene's file (journal event "ev-7", sequence
// 7, 12 bytes), not planned yet.
inline std::string later_save_row() {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "after_placement,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','ev-7'," +
         x(object_id_hex) + ",7,'watcher_scan','content_modified'," + x(file_key_hex) + ",2,100,12,3," +
         quoted(object_placement(false)) + ",'pending',0,7,zeroblob(32));";
}

}  // namespace velmora::test
