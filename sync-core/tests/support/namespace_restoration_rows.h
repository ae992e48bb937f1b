#pragma once

// A namespace restoration of item-1 in root-a as its remote-apply checkpoint
// stands: operation "restore-op-1" (its own idempotency key), attempt 1
// running, and a "relocate_same_link" checkpoint in the phase and with the
// prepared context a case asks for. The payload is the sample relocation
// (authority generation 2, facts digest bytes 80 to 111); the contexts are
// written out by hand in their stored form.

#include <optional>
#include <string>
#include <string_view>

#include "model/json/codec.h"
#include "model/operation/samples.h"
#include "store/operation_store/journal_insert.h"

namespace velmora::test {

inline constexpr std::string_view restoration_operation = "restore-op-1";

// The staging name of the sample's facts digest: its first 12 bytes in hex.
inline constexpr std::string_view restoration_staging_name = ".velmora-restore-505152535455565758595a5b";

inline std::string restoration_payload(core::NamespaceRestorationKind kind) {
  core::NamespaceRestorationV1 r = op::relocation();
  r.restoration_kind = kind;
  return core::json::write(core::StoredOperationPayloadDocument{core::OperationPayload{r}, {}, {}});
}

// The canonical context around a recipe given as JSON ("null" for none).
inline std::string restoration_context(std::string_view recipe_json) {
  return "{\"version\":1,\"source_facts_digest\":" + op::seq_json(80) +
         ",\"provider_generation\":3,\"session_generation\":4,\"plan_generation\":5,"
         "\"root_authority_generation\":2,\"case_only_recipe\":" + std::string(recipe_json) + "}";
}

inline std::string direct_recipe(std::string_view stage) {
  return "{\"kind\":\"direct\",\"stage\":\"" + std::string(stage) + "\"}";
}

struct RestorationCheckpoint {
  std::string payload = restoration_payload(core::NamespaceRestorationKind::relocate_same_link);
  std::string intent = "reconcile_local_observation";
  std::string idempotency_key = std::string(restoration_operation);
  std::string effect = "relocate_same_link";
  std::string phase = "running_lease";
  std::optional<std::string> context = restoration_context(direct_recipe("before_first_effect"));
};

inline std::string sql_text(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The rows of the restoration, root and item included.
inline std::string restoration_rows(const RestorationCheckpoint& c) {
  const std::string op = sql_text(restoration_operation);
  return "INSERT INTO sync_roots (root_key) VALUES ('root-a');"
         "INSERT INTO item_runtime_states(root_key,item_id,scope_id,applied_revision,remote_lifecycle,"
         "placeholder_presence,content_presence,local_mutation_state,pending_remote_action,conflict_state,pin_intent)"
         " VALUES ('root-a','item-1','scope-1',1,'active','present','online_only','clean','none','none',"
         "'unspecified');"
         "INSERT INTO operation_tasks VALUES ('root-a'," + op + ",'plan',1," + sql_text(c.intent) +
         ",'metadata','p3_user_mutation','[]','[\"item-1\"]',NULL,'[]'," + sql_text(c.payload) + "," +
         sql_text(c.idempotency_key) + ",0);"
         "INSERT INTO operation_attempts VALUES ('root-a'," + op + ",0,'runnable',NULL,NULL,NULL,NULL,0,NULL,0);"
         "INSERT INTO operation_attempts VALUES ('root-a'," + op + ",1,'running',1,NULL,1000,NULL,0,NULL,0);"
         "INSERT INTO remote_apply_checkpoints VALUES ('root-a'," + op + "," + sql_text(c.idempotency_key) +
         ",1,'item-1',1,zeroblob(32),1," + sql_text(c.effect) + ",'online_only'," + sql_text(c.phase) +
         ",NULL," + (c.context ? sql_text(*c.context) : std::string("NULL")) + ");";
}

}  // namespace velmora::test
