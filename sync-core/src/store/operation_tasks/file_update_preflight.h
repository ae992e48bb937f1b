#pragma once

// Just before new content of an existing remote file is sent, the store
// checks that the running upload attempt still matches every fact it was
// planned on (its echo expectation, local object, tree item, runtime state,
// scope and lease), rebuilds the item's remote path from the tree, and binds
// all of it into one preflight digest. Any disagreement is a one-byte
// refusal and the upload is not sent.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_check_failure.h"

namespace velmora::core {

struct UploadPreflightRequest {
  OperationId operation_id;
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
  Digest32 request_key{};  // names the request among the reconciler's; not interpreted here
};

// Supplied by the upload pipeline; enters the digest as given.
struct UploadPreflightEvidence {
  std::uint64_t number = 0;
  std::array<std::uint8_t, 40> bytes{};

  friend bool operator==(const UploadPreflightEvidence&, const UploadPreflightEvidence&) = default;
};

struct UploadPreflightResolution {
  OperationId operation_id;
  std::int64_t attempt_number = 0;
  std::int64_t lease_generation = 0;
  Digest32 request_key{};
  std::vector<std::string> remote_path;  // scope path components, then the names down to the file
  Digest32 preflight_digest{};
  UploadPreflightEvidence evidence;
};

// Inside the caller's transaction; writes nothing. Refusals: `refused` for a
// missing or undecodable echo row or task, an unreadable scope root or path,
// or a path out of bounds; `invalid` for any fact that no longer agrees;
// `precondition_failed` when the walk up the tree fails (cycle, more than 256
// ancestors, a bad name or kind); `busy` when the object changed again after
// the echo's sequence; `store_failure` for a failing secondary check.
std::expected<UploadPreflightResolution, StoreCheckFailure> resolve_upload_echo_request(
    StateStore& store, const RootKey& root_key, const UploadPreflightRequest& request,
    const UploadPreflightEvidence& evidence);

// The same in its own immediate transaction, committed after a resolution
// (a failed commit is `store_failure`) and rolled back after a refusal;
// outside the store `busy` is reported as `precondition_failed`.
std::expected<UploadPreflightResolution, StoreCheckFailure> preflight_upload_echo_request(
    StateStore& store, const RootKey& root_key, const UploadPreflightRequest& request,
    const UploadPreflightEvidence& evidence);

}  // namespace velmora::core
