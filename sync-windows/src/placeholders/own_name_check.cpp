#include "placeholders/own_name_check.h"

#include "placeholders/native_opens.h"
#include "raw/handle_replies.h"
#include "raw/placeholder_port.h"
#include "shell_ui/exact_name_check.h"

namespace velmora::windows {

FileResult<InspectionOutcome> inspect_exact_path(win::HANDLE handle) {
  const auto port = windows_placeholder_port();
  const auto name = leaf_name_utf8(*port, handle);
  if (!name) return std::unexpected(FileHandleError::unexpected());
  // The handle stands as its own parent: there is no folder handle here.
  BorrowedHandleProbe probe(*port, handle, 1);
  return inspect_exact_path_for_shell(probe, 1, 1, *name);
}

FileResult<InspectionOutcome> inspect_exact_path(OwnedFileHandle& handle) {
  return handle.with_win32([](win::HANDLE h) { return inspect_exact_path(h); });
}

MarkingReport inspect_then_mark_in_sync(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                        std::int64_t expected_usn) {
  const auto inspected = inspect_exact_path(handle);
  if (!inspected) return MarkingReport{true, 4, 0, inspected.error()};
  const auto code = inspected->code;
  // Inspected (1) or Absent (2) are the first two outcomes; only an item
  // that is there can be marked.
  if (code != InspectionOutcomeCode::Inspected || !inspected->inspection)
    return MarkingReport{true, 4, static_cast<std::int64_t>(code), std::nullopt};
  return mark_in_sync_classifying_failure(handle, identity, expected_usn);
}

}  // namespace velmora::windows
