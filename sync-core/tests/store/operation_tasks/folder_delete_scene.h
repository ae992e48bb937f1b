#pragma once

// A planned delete of the local folder "docs" and the subfolders planned to
// be created inside it: the work a folder delete's cancellation pages find.

#include <cstdint>
#include <optional>
#include <string>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/payload.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/schema_db.h"

namespace velmora::core::folder_delete_scene {

using test::hex;
using test::key_hex;
using test::placement_json;
using test::sql_quoted;
using test::x;

inline LocalObjectId object_of(std::uint8_t byte) { return test::filled<LocalObjectId>(byte); }
inline std::string object_hex(std::uint8_t byte) { return hex(32, byte); }
inline std::string folder_key(std::uint8_t fill) { return key_hex(PlatformKeyKind::folder, fill); }

// The deleted folder "docs": object 0x0f, key fill 0x50, missing since its
// delete was observed at sequence 3.
inline const std::string docs_key = folder_key(0x50);
inline constexpr std::uint8_t docs_object = 0x0f;

inline std::string task_row(const std::string& id, const std::string& intent, const std::string& events,
                     const OperationPayload& payload) {
  const std::string document =
      json::write(StoredOperationPayloadDocument{payload, {}, OperationDurability::durable});
  return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','p',1,'" + intent + "','metadata',"
         "'p4_background'," + sql_quoted(events) + ",'[]',NULL,'[]'," + sql_quoted(document) + ",'idem-" + id +
         "',1);";
}

inline std::string attempt_row(const std::string& id, int number, const std::string& state, const std::string& lease,
                        const std::string& finished) {
  return "INSERT INTO operation_attempts VALUES ('root-a','" + id + "'," + std::to_string(number) + ",'" + state +
         "'," + lease + ",NULL,NULL," + finished + ",0,NULL,0);";
}

inline int next_order = 10;
inline std::string journal_row(const std::string& event, std::uint8_t object, const std::string& key, int sequence,
                        const std::string& kind, const std::string& planned) {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_size,observed_modified_100ns,"
         "planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest) VALUES ('root-a','" +
         event + "'," + x(object_hex(object)) + "," + std::to_string(sequence) + ",'watcher_scan','" + kind + "'," +
         x(key) + ",1,1,0,0,'" + planned + "','planned',0," + std::to_string(++next_order) + ",zeroblob(32));";
}

inline std::string object_row(std::uint8_t object, const std::string& key, const std::string& lifecycle,
                       const std::string& dirty, const std::string& placement, int sequence) {
  return "INSERT INTO local_objects VALUES ('root-a'," + x(object_hex(object)) + "," + x(key) +
         ",1,1,NULL,NULL,'folder','" + lifecycle + "','" + dirty + "',NULL,NULL,'" + placement + "',0,0," +
         std::to_string(sequence) + ",NULL,NULL,NULL,NULL,'ev',0," + std::to_string(++next_order) + ");";
}

inline EncodedPayload plan(LocalMutationKind intent, std::uint8_t object, std::uint64_t sequence,
                    std::optional<std::uint64_t> generation = 1) {
  EncodedPayload p;
  p.draft_intent = intent;
  p.object_kind = ItemKind::folder;
  p.lane = UnlinkedLane{object_of(object)};
  p.local_object_id = object_of(object);
  p.first_sequence = sequence;
  p.terminal_sequence = sequence;
  p.identity_generation = 1;
  p.source_authority_generation = generation;
  return p;
}

// Root "root-a" (generation 1) and the planned delete "del-1" of docs.
inline std::string folder_delete_rows() {
  return test::root_authority_rows() +
         object_row(docs_object, docs_key, "missing", "delete_pending",
                    placement_json("docs", "docs", "root_anchor", test::root_dir_hex), 3) +
         task_row("del-1", "reconcile_local_observation", "[\"ev-del\"]",
                  OperationPayload(plan(LocalMutationKind::deletion, docs_object, 3))) +
         attempt_row("del-1", 0, "runnable", "NULL", "NULL") +
         journal_row("ev-del", docs_object, docs_key, 3, "deleted", "del-1");
}

// A subfolder `name` (object `object`, key fill `object`) created under the
// folder with key `parent_key`, and its planned, untouched create "mk-<name>".
inline std::string created_folder_rows(const std::string& name, std::uint8_t object, const std::string& parent_key,
                                std::optional<std::uint64_t> generation = 1) {
  const std::string id = "mk-" + name;
  return object_row(object, folder_key(object), "present", "dirty",
                    placement_json(name, name, "platform_directory", parent_key, 555), 2) +
         task_row(id, "reconcile_local_observation", "[\"ev-" + name + "\"]",
                  OperationPayload(plan(LocalMutationKind::create_folder, object, 2, generation))) +
         attempt_row(id, 0, "pending", "NULL", "NULL") +
         journal_row("ev-" + name, object, folder_key(object), 2, "created", id);
}

}  // namespace velmora::core::folder_delete_scene
