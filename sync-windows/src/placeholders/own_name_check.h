#pragma once

// Checks an open handle against its own stored name, the handle standing as
// its own parent: the probe over it checks the name, the kind and the
// placeholder facts.

#include <cstdint>
#include <vector>

#include "raw/file_handle_port.h"
#include "raw/placeholder_facts.h"
#include "raw/owned_file_handle.h"

namespace velmora::windows {

FileResult<InspectionOutcome> inspect_exact_path(win::HANDLE handle);
FileResult<InspectionOutcome> inspect_exact_path(OwnedFileHandle& handle);

// The second form when the inspection shows the item present and due for
// marking; otherwise the inspection's outcome stands (reported as outcome 4
// with the inspection code in the detail).
MarkingReport inspect_then_mark_in_sync(OwnedFileHandle& handle, const std::vector<std::uint8_t>& identity,
                                        std::int64_t expected_usn);

}  // namespace velmora::windows
