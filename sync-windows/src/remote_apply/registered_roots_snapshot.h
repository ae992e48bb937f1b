#pragma once

// The sync roots the state database records as registered on the platform,
// read for the retirement inventory without opening the store for use: one
// read-only connection, one deferred transaction with the schema and the
// foreign keys of the root tables checked first, always rolled back. The
// file is never changed, also not on failure.

#include <expected>
#include <filesystem>
#include <vector>

#include "raw/api/base.h"
#include "store/root_switch_store/registry_document.h"
#include "store/root_switch_store/root_switch_error.h"

namespace velmora::windows {

// The caller resolves "sync-state.sqlite" and handles its absence: here a
// missing file, a folder or a link in its place is a failure like any other.
std::expected<std::vector<core::RetainedRootBinding>, core::RootSwitchStoreError> read_registered_sync_roots_snapshot(
    const std::filesystem::path& database);

// The same read for the shell layer, whose failures are HRESULTs: every
// store failure is 0x8007000D.
std::expected<std::vector<core::RetainedRootBinding>, win::HRESULT> read_retained_root_bindings(
    const std::filesystem::path& database);

}  // namespace velmora::windows
