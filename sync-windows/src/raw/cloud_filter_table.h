#pragma once

// The thirteen Cloud Files entry points the layer binds by name at run time,
// all or none, once per process; and the two data-transfer operations the
// layer performs through the table's CfExecute.

#include <cstdint>
#include <optional>

#include "raw/api/cloud_files.h"

namespace velmora::windows {

struct CloudFilterTable {
  win::CfGetPlatformInfo_fn CfGetPlatformInfo = nullptr;
  win::CfGetSyncRootInfoByPath_fn CfGetSyncRootInfoByPath = nullptr;
  win::CfGetSyncRootInfoByHandle_fn CfGetSyncRootInfoByHandle = nullptr;
  win::CfGetPlaceholderStateFromAttributeTag_fn CfGetPlaceholderStateFromAttributeTag = nullptr;
  win::CfGetPlaceholderInfo_fn CfGetPlaceholderInfo = nullptr;
  win::CfRegisterSyncRoot_fn CfRegisterSyncRoot = nullptr;
  win::CfUnregisterSyncRoot_fn CfUnregisterSyncRoot = nullptr;
  win::CfDisconnectSyncRoot_fn CfDisconnectSyncRoot = nullptr;
  win::CfConnectSyncRoot_fn CfConnectSyncRoot = nullptr;
  win::CfExecute_fn CfExecute = nullptr;
  win::CfReportProviderProgress_fn CfReportProviderProgress = nullptr;
  win::CfCreatePlaceholders_fn CfCreatePlaceholders = nullptr;
  win::CfConvertToPlaceholder_fn CfConvertToPlaceholder = nullptr;
};

// The process's table, or nothing when the library or any one name was
// missing at the first ask. Loaded once; never retried, refreshed or unloaded.
const CloudFilterTable* cloud_filter_table();

// The loader itself: a complete table, or nothing. The module stays loaded
// either way.
std::optional<CloudFilterTable> load_cloud_filter_table();

inline constexpr std::int64_t max_transfer_length = 1'048'576;

// Hands `length` bytes of fetched content at `offset` to the platform for the
// fetch named by the three keys. True when refused or failed: a length
// outside 1..1 MiB, a negative offset or an overflowing end never reaches
// the platform.
bool execute_transfer_data(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t request_key,
                           std::int64_t offset, const void* buffer, std::int64_t length);

// Asks the platform to restart the hydration of the fetch; true when it
// failed or could not be attempted.
bool execute_restart_hydration(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t request_key);

// The operation header every CfExecute of the layer sends.
win::CF_OPERATION_INFO operation_info(win::CF_OPERATION_TYPE type, std::int64_t connection_key,
                                      std::int64_t transfer_key, std::int64_t request_key);

}  // namespace velmora::windows
