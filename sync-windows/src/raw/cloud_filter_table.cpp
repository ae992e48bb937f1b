#include "raw/cloud_filter_table.h"

#include <limits>
#include <mutex>

namespace velmora::windows {

namespace {

std::once_flag table_once;
std::optional<CloudFilterTable> process_table;

template <class Fn>
bool bind(win::HMODULE module, const char* name, Fn& slot) {
  const win::FARPROC address = win::GetProcAddress(module, name);
  if (address == nullptr) return false;
  // Through the generic function pointer type, as GetProcAddress callers do.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
  return true;
}

}  // namespace

std::optional<CloudFilterTable> load_cloud_filter_table() {
  const win::HMODULE module = win::LoadLibraryExW(win::CLOUD_FILES_LIBRARY, nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return std::nullopt;
  // Stop at the first missing name: the names after it are not looked up.
  CloudFilterTable t;
  const char* const* names = win::CLOUD_FILES_EXPORTS;
  const bool complete = bind(module, names[0], t.CfGetPlatformInfo) && bind(module, names[1], t.CfGetSyncRootInfoByPath) &&
                        bind(module, names[2], t.CfGetSyncRootInfoByHandle) &&
                        bind(module, names[3], t.CfGetPlaceholderStateFromAttributeTag) &&
                        bind(module, names[4], t.CfGetPlaceholderInfo) && bind(module, names[5], t.CfRegisterSyncRoot) &&
                        bind(module, names[6], t.CfUnregisterSyncRoot) &&
                        bind(module, names[7], t.CfDisconnectSyncRoot) && bind(module, names[8], t.CfConnectSyncRoot) &&
                        bind(module, names[9], t.CfExecute) && bind(module, names[10], t.CfReportProviderProgress) &&
                        bind(module, names[11], t.CfCreatePlaceholders) &&
                        bind(module, names[12], t.CfConvertToPlaceholder);
  if (!complete) return std::nullopt;
  return t;
}

const CloudFilterTable* cloud_filter_table() {
  std::call_once(table_once, [] { process_table = load_cloud_filter_table(); });
  return process_table && process_table->CfGetPlatformInfo != nullptr ? &*process_table : nullptr;
}

win::CF_OPERATION_INFO operation_info(win::CF_OPERATION_TYPE type, std::int64_t connection_key,
                                      std::int64_t transfer_key, std::int64_t request_key) {
  win::CF_OPERATION_INFO info{};
  info.StructSize = sizeof(win::CF_OPERATION_INFO);
  info.Type = type;
  info.ConnectionKey.Internal = connection_key;
  info.TransferKey = win::large_integer(transfer_key);
  info.CorrelationVector = nullptr;
  info.SyncStatus = nullptr;
  info.RequestKey = win::large_integer(request_key);
  return info;
}

bool execute_transfer_data(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t request_key,
                           std::int64_t offset, const void* buffer, std::int64_t length) {
  const CloudFilterTable* table = cloud_filter_table();
  if (table == nullptr) return true;
  if (length < 1 || length > max_transfer_length || offset < 0) return true;
  if (offset > std::numeric_limits<std::int64_t>::max() - length) return true;
  const auto info = operation_info(win::CF_OPERATION_TYPE_TRANSFER_DATA, connection_key, transfer_key, request_key);
  win::CF_OPERATION_PARAMETERS params{};
  params.ParamSize = win::CF_PARAM_SIZE_TRANSFER_DATA;
  params.TransferData.Flags = 0;
  params.TransferData.CompletionStatus = win::STATUS_SUCCESS;
  params.TransferData.Buffer = buffer;
  params.TransferData.Offset = win::large_integer(offset);
  params.TransferData.Length = win::large_integer(length);
  return table->CfExecute(&info, &params) != win::S_OK;
}

bool execute_restart_hydration(std::int64_t connection_key, std::int64_t transfer_key, std::int64_t request_key) {
  const CloudFilterTable* table = cloud_filter_table();
  if (table == nullptr) return true;
  const auto info = operation_info(win::CF_OPERATION_TYPE_RESTART_HYDRATION, connection_key, transfer_key, request_key);
  win::CF_OPERATION_PARAMETERS params{};
  params.ParamSize = win::CF_PARAM_SIZE_RESTART_HYDRATION;
  params.RestartHydration.Flags = 0;
  params.RestartHydration.FsMetadata = nullptr;
  params.RestartHydration.FileIdentity = nullptr;
  params.RestartHydration.FileIdentityLength = 0;
  return table->CfExecute(&info, &params) != win::S_OK;
}

}  // namespace velmora::windows
