#pragma once

// Writing planned operations into the operation journal: one immutable task
// row per operation with its stored payload document, its dependency edges
// and its first attempt. Also the root-key check every journal entry point
// shares.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/shape.h"
#include "operation/definition.h"
#include "operation/payload.h"
#include "operation/vocabulary.h"
#include "remote_apply/vocabulary.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// The `payload` column of `operation_tasks`. SQL reads it by path
// ("$.execution_binding", "$.guards", "$.payload.TransferProgress..."), so
// the key names are a storage contract. An absent execution binding reads as
// durable.
struct StoredOperationPayloadDocument {
  OperationPayload payload;
  std::vector<RemoteApplyPrecondition> guards;
  OperationDurability execution_binding = OperationDurability::durable;

  friend bool operator==(const StoredOperationPayloadDocument&, const StoredOperationPayloadDocument&) = default;
};

constexpr auto json_shape(std::type_identity<StoredOperationPayloadDocument>) {
  using T = StoredOperationPayloadDocument;
  return json::record<T>("StoredPayload", json::field<&T::payload>("payload"), json::field<&T::guards>("guards"),
                         json::field<&T::execution_binding>("execution_binding", json::defaulted));
}
extern template struct json::ShapeCodec<StoredOperationPayloadDocument>;

// One planned operation as the journal stores it; its execution binding is
// the definition's durability.
struct OperationTaskRecord {
  std::string plan_id;
  OperationDefinition definition;
};

struct OperationTaskInsertion {
  std::vector<std::string> inserted;        // operation ids written now
  std::vector<std::string> already_stored;  // found with identical content
};

// Inserts each task with created_order one above the root's highest (0 for
// the first), its dependency edges and attempt 0 ("runnable", or "pending"
// while it has prerequisites). A task already stored with identical content
// is reported, not written again; the same operation id or idempotency key
// with other content is the journal failure "definition_conflict". Runs its
// statements inside the caller's transaction (none open is invalid input) and
// leaves commit or rollback to it.
std::expected<OperationTaskInsertion, StoreError> insert_operation_task(StateStore& store, std::string_view root_key,
                                                                        std::span<const OperationTaskRecord> tasks);

// The root key when it is a bounded identifier and `sync_roots` holds it;
// otherwise invalid input, or a load failure of the database.
std::expected<std::string, StoreError> resolve_registered_root_key(StateStore& store, std::string_view root_key);

// The column texts the journal writes for a definition; the readers of the
// journal parse the same forms back.
std::string encode_text_list(std::span<const std::string> texts);
std::string encode_stored_payload(const OperationDefinition& definition);

}  // namespace velmora::core
