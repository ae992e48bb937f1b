#pragma once

// Whether a stored operation task is exactly the removal that a completed
// bootstrap plans for an item it no longer lists, so that planning again
// after a restart finds the earlier task instead of planning it twice, and
// so that a removal whose item already left the remote tree may rest on it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/json/shape.h"
#include "model/operation/identifier.h"
#include "model/operation/payload.h"
#include "model/operation/vocabulary.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/db/sql.h"
#include "store/db/sql_text.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The key of one absence found by one bootstrap pass:
// "bootstrap-absence:<plan id>:<generation>:<item id>:<revision>". The
// removal task planned for it has the operation id "<key>:tombstone".
std::string bootstrap_absence_key(std::string_view plan_id, std::int64_t generation, std::string_view item_id,
                                  std::int64_t revision);

// Yes only for the task stored under (root, operation id, expected revision)
// whose plan id is "generation:<its generation>", whose only source event is
// the absence key of that plan, generation, item and revision, whose only
// affected identity is the item, whose operation id and idempotency key are
// "<key>:tombstone", whose intent is "apply_remote_tombstone" and whose
// payload is a metadata remote-apply removal on the same link that waits for
// no other operation. No such row, or any other task, is no.
//
// A negative revision is invalid input; source, identity or payload columns
// that do not decode are invalid stored data; a failing read is a {load,
// sqlite} failure. Runs inside the caller's transaction, writes nothing.
std::expected<bool, StoreError> find_matching_operation_task(StateStore& store, const RootKey& root_key,
                                                             std::string_view item_id, const OperationId& operation_id,
                                                             std::int64_t expected_revision);

// The task columns both questions decide on, read in the order of
// `stored_task_facts_columns` (over the alias "task") by
// `read_stored_task_facts`.
inline constexpr sql::ConstText stored_task_facts_columns =
    "task.plan_id,task.generation,task.source_event_ids,task.affected_identities,task.idempotency_key,"
    "task.intent,task.payload";

struct StoredTaskFacts {
  std::string plan_id;
  std::int64_t generation = 0;
  std::string source_event_ids;
  std::string affected_identities;
  std::string idempotency_key;
  std::optional<OperationIntent> intent;  // none for a word that names no intent
  std::string payload;
};
sql::Result<StoredTaskFacts> read_stored_task_facts(const sql::Row& row);

// The comparison of find_matching_operation_task on columns already read:
// yes, no, or invalid stored data when a document does not decode (checked
// before any comparison).
std::expected<bool, StoreError> is_bootstrap_absence_removal(const StoredTaskFacts& task, std::string_view item_id,
                                                             const OperationId& operation_id,
                                                             std::int64_t expected_revision);

// The payload a bootstrap-absence removal is planned with: Metadata holding
// a RemoteApply task of effect RemoveSameLink without a predecessor. Size
// and time are the local facts of the file and are not compared.
bool is_same_link_removal_payload(const OperationPayload& payload) noexcept;

}  // namespace velmora::core
