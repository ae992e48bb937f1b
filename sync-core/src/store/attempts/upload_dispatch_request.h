#pragma once

// The last store check before an upload request leaves: either the running
// attempt is cancelled because the file was saved again before any byte was
// stored, or the remote base the request replaces is compared with the base
// the local file was edited from and its content version is pinned on the
// echo expectation, so that no retry of the attempt can ever claim another
// base. One immediate transaction of its own.

#include <cstdint>
#include <expected>
#include <string>

#include "model/digest.h"
#include "model/operation/dispatch_failure.h"
#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/operation_tasks/file_update_preflight.h"

namespace velmora::core {

// Why the attempt goes back to the reconciler (`reconciling`); the caller's
// byte, left at `none` by every other answer.
enum class UploadRequestReason : std::uint8_t {
  other_attempt = 0,       // request, attempt and binding do not name one attempt
  request_changed = 1,     // no longer resolvable, resolved differently, or not cancellable
  base_hash_differs = 2,
  base_size_differs = 3,
  version_unpinnable = 4,  // base newer, newer version unexplained, or the echo moved on
  none = 255,
};

// The content the service holds now, which the request will replace.
struct UploadRemoteBase {
  std::string content_hash;
  std::int64_t size = 0;
  std::int64_t content_version = 0;
};

struct ResolvedUploadRequest {
  UploadPreflightResolution request;  // resolved again now
  Digest32 request_digest{};          // the dispatched request's
  Digest32 client_mutation_id{};
  std::int64_t expected_revision = 0;
  std::string expected_fingerprint;  // lower case
  std::int64_t expected_size = 0;
  std::int64_t request_content_version = 0;  // pinned
  UploadPreflightEvidence binding;
};

// `dispatched` is the request as resolved when the attempt was claimed.
// Answers: the resolved request (pinned and committed);
// `superseded_before_dispatch` (the attempt cancelled "local_mutation_superseded"
// and committed); `reconciling` with `reason` set; `not_ready` when the echo
// or its bases are incomplete; `store` for a database failure. Everything but
// the two commits is rolled back.
std::expected<ResolvedUploadRequest, DispatchFailure> resolve_upload_dispatch_request(
    StateStore& store, const RootKey& root_key, const UploadPreflightResolution& dispatched,
    const UploadPreflightRequest& running, const UploadPreflightEvidence& binding, const UploadRemoteBase& remote,
    UploadRequestReason& reason);

}  // namespace velmora::core
