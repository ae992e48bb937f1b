#pragma once

// The new file the upload tests share: local object 0xa1 at sequence 1, not
// yet planned, to be created as "a.txt" in folder-1 of root-a.

#include <cstdint>
#include <expected>
#include <string>

#include "model/operation/definition.h"
#include "model/operation/payload_bodies.h"
#include "support/byte_arrays.h"
#include "support/removed_item_fixture.h"
#include "support/schema_db.h"

namespace velmora::test {

// The object's row with its pending journal entry.
inline std::string new_file_object_sql() {
  std::string sql = replaced(removed_item::local_object_sql(1, "present", false), "'clean'", "'dirty'");
  sql = replaced(sql, "'settled'", "'pending'");
  sql = replaced(sql, "observed_modified_100ns, status", "observed_modified_100ns, after_placement, status");
  return replaced(sql, ", 0, 'pending', 0, ", ", 0, " + placement("a.txt") + ", 'pending', 0, ");
}

// Its upload as a new file of `size` bytes.
inline core::UploadContentPayloadV1 new_file_upload(std::uint64_t size = 10) {
  core::UploadContentPayloadV1 u;
  u.snapshot_provenance.local_object_id = core::LocalObjectId(filled<32>(0xa1));
  u.snapshot_provenance.platform_key = core::PlatformKey(filled<32>(0xb1));
  u.snapshot_provenance.platform_identity_generation = 1;
  u.snapshot_provenance.sequence = 1;
  u.expected_parent_item_id = "folder-1";
  u.client_mutation_id = filled<32>(0xc1);
  u.snapshot_size = size;
  u.snapshot_md5 = filled<16>(0x5d);
  u.unlinked_file_create = true;
  return u;
}

// The operation "upload-1" that uploads `u` for object "local-1", planned
// from journal event "e1".
inline std::expected<core::OperationDefinition, core::OperationDefinitionError> upload_definition(
    const core::UploadContentPayloadV1& u) {
  core::OperationDefinitionParts p;
  p.operation_id = "upload-1";
  p.idempotency_key = "upload-1";
  p.intent = core::OperationIntent::upload_content;
  p.priority = core::OperationLane::p3_user_mutation;
  p.source_event_ids = {"e1"};
  p.affected_identities = {"local-1"};
  p.expected_revision = u.expected_revision;
  p.payload = core::OperationPayload{u};
  return core::build_operation_definition(std::move(p));
}

}  // namespace velmora::test
