#pragma once

// The pending native echo acknowledgements whose echo the store can prove:
// the change came back through the change feed at the root's active
// authority, and the local object, its link, its runtime state and its
// journal event all show the system's own change at rest. Only such an
// acknowledgement may mark the placeholder in sync.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

// One provable pending acknowledgement; compared as a whole, so any fact that
// moved makes an earlier copy stale.
struct NativeEchoAckCandidate {
  std::string operation_id;
  std::string item_id;
  sql::Bytes local_object_id;
  sql::Bytes platform_key;
  std::int64_t observed_usn = 0;
  std::string placement;
  sql::Bytes link_token;
  std::int64_t link_identity_generation = 0;
  sql::Bytes registration_tag;
  std::int64_t authority_generation = 0;
  std::string object_kind;
  std::int64_t object_size = 0;
  std::string mutation_kind;
  std::int64_t link_validated_usn = 0;
  std::int64_t local_change_sequence = 0;
  std::optional<std::string> fingerprint;
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::int64_t> parent_link_identity_generation;

  friend bool operator==(const NativeEchoAckCandidate&, const NativeEchoAckCandidate&) = default;
};

inline constexpr std::size_t max_native_ack_proof_page = 64;

// The root's provable pending acknowledgements after `after_operation_id`,
// by operation id, at most `limit` (capped at 64); with
// `acknowledgement_operation_id`, only that one. A limit of 0 is invalid
// input; database failures are failures at load.
std::expected<std::vector<NativeEchoAckCandidate>, StoreError> query_echo_proof_for_object(
    StateStore& store, const RootKey& root_key, const std::optional<std::string>& after_operation_id,
    std::size_t limit, const std::optional<std::string>& acknowledgement_operation_id);

// The next page of the root's provable pending acknowledgements for the
// acknowledger's walk: any acknowledgement operation, strictly after
// `after_operation_id`, at most `page_size` (capped at 64). Writes nothing.
std::expected<std::vector<NativeEchoAckCandidate>, StoreError> list_native_echo_ack_candidates(
    StateStore& store, const RootKey& root_key, const std::optional<std::string>& after_operation_id,
    std::size_t page_size);

// The operation's candidate while its acknowledgement is still untouched:
// pending, never attempted, without uncertain native effects and without a
// replacement bind obligation of the operation. None otherwise.
std::expected<std::optional<NativeEchoAckCandidate>, StoreError> load_native_echo_ack_candidate(
    StateStore& store, const RootKey& root_key, const std::string& operation_id);

}  // namespace velmora::core
