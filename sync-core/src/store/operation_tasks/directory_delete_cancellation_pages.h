#pragma once

// When a local folder is deleted as one directory delete, the plans made for
// objects inside it (a subfolder to create, an object to delete, the remote
// half of such a plan already handed off, an upload that follows a rename)
// must no longer run on their own. They are cancelled a page at a time: each
// call writes one settled, never-dispatched page task listing the children it
// cancelled and why, cancels their untouched first attempts and settles their
// journal events. A folder delete's pages form a chain the open-time checks
// walk, so every page names the one it continues.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/operation/identifier.h"
#include "model/operation/local_mutation_plan.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

inline constexpr std::string_view directory_delete_cancellation_plan_id = "directory-delete-cancellation-v1";
inline constexpr std::string_view directory_delete_cancellation_precondition =
    "directory delete cancellation is writer-owned and nondispatchable";

// Where the scan pass stopped: the caller hands it back to continue the pass.
struct CancellationResumePosition {
  std::string after_operation_id;  // the last child of the page just written
  std::optional<std::string> scan_predecessor_operation_id;

  friend bool operator==(const CancellationResumePosition&, const CancellationResumePosition&) = default;
};

// The task is not a folder delete plan; nothing was written.
struct CancellationNotApplicable {};

// `cancelled` children; when above 0 the page's operation id and, when a full
// page of candidates was read (there may be more), where to continue.
struct CancellationPageWritten {
  std::size_t cancelled = 0;
  std::optional<std::string> page_operation_id;
  std::optional<CancellationResumePosition> resume;
};

using CancellationPageOutcome = std::variant<CancellationNotApplicable, CancellationPageWritten>;

enum class CancellationPageFailureKind : std::uint8_t {
  store_failure,  // a database failure or a failing store service (`error` set)
  invalid,        // a missing row or a fact that disagrees
  inconsistent,   // two current pages, or a statement changed other rows than required
  insert_failed,  // the task insert refused (`error` set)
};
std::string_view word(CancellationPageFailureKind kind) noexcept;

struct CancellationPageFailure {
  CancellationPageFailureKind kind = CancellationPageFailureKind::invalid;
  std::optional<StoreError> error;
};

// A page holds at most 8 children; candidates that are not the folder's are
// read past until one is, or none are left. Runs inside the caller's
// immediate transaction and never commits: the caller commits after an
// outcome and rolls back after a failure, so a page is written whole or not
// at all. Without `resume` a new scan pass starts, chained to the folder
// delete's current page when there is one.
std::expected<CancellationPageOutcome, CancellationPageFailure> cancel_directory_delete_page(
    StateStore& store, const RootKey& root_key, const OperationId& folder_delete_operation_id,
    const std::optional<CancellationResumePosition>& resume);

// The page's payload text as it is stored and as its operation id is derived
// from; absent ids are left out.
std::string encode_directory_delete_cancellation(const EncodedCancellation& cancellation);

}  // namespace velmora::core
