#pragma once

// Our declarations of the storage-provider service and storage folder calls
// the shell registration makes. The platform's interfaces are Windows
// Runtime objects; here each becomes a handle of its own type and a flat
// call per method the layer uses, with the same names and values.

#include <string>
#include <vector>

#include "raw/api/base.h"

namespace velmora::win {

struct StorageFolderObject;
using IStorageFolder = StorageFolderObject*;
struct AsyncFolderOperationObject;
using IAsyncFolderOperation = AsyncFolderOperationObject*;

enum AsyncStatus : std::int32_t { AsyncStatus_Started = 0, AsyncStatus_Completed = 1, AsyncStatus_Canceled = 2, AsyncStatus_Error = 3 };

inline constexpr std::int32_t StorageProviderHydrationPolicy_Progressive = 1;
inline constexpr std::int32_t StorageProviderHydrationPolicyModifier_None = 0;
inline constexpr std::int32_t StorageProviderPopulationPolicy_AlwaysFull = 2;
inline constexpr std::uint32_t StorageProviderInSyncPolicy_Tracked = 0x311;
inline constexpr std::uint32_t StorageProviderHardlinkPolicy_None = 0;
inline constexpr DWORD HAO_READ_ATTRIBUTES = 0x80;

struct StorageProviderItemPropertyDefinition {
  std::int32_t Id = 0;
  std::u16string DisplayNameResource;
};

struct StorageProviderSyncRootInfo {
  std::u16string Id;
  IStorageFolder Path = nullptr;  // a reference the holder releases
  GUID ProviderId{};
  std::u16string Version;
  std::u16string DisplayNameResource;
  std::u16string IconResource;
  std::int32_t HydrationPolicy = 0;
  std::int32_t HydrationPolicyModifier = 0;
  std::int32_t PopulationPolicy = 0;
  std::uint32_t InSyncPolicy = 0;
  std::uint32_t HardlinkPolicy = 0;
  bool AllowPinning = true;
  std::vector<BYTE> Context;
  std::vector<StorageProviderItemPropertyDefinition> StorageProviderItemPropertyDefinitions;
};

void RoUninitialize();

HRESULT StorageFolder_GetFolderFromPathAsync(LPCWSTR path, IAsyncFolderOperation* operation);
AsyncStatus AsyncFolderOperation_Status(IAsyncFolderOperation operation);
HRESULT AsyncFolderOperation_Cancel(IAsyncFolderOperation operation);
HRESULT AsyncFolderOperation_GetResults(IAsyncFolderOperation operation, IStorageFolder* folder);
void AsyncFolderOperation_Release(IAsyncFolderOperation operation);
HRESULT StorageItem_Path(IStorageFolder folder, std::u16string* path);
IStorageFolder StorageFolder_AddRef(IStorageFolder folder);
void StorageFolder_Release(IStorageFolder folder);
// IStorageItemHandleAccess::Create without options and oplock handler.
HRESULT StorageFolder_CreateHandle(IStorageFolder folder, DWORD access, DWORD sharing, HANDLE* handle);

HRESULT StorageProviderSyncRootManager_Register(const StorageProviderSyncRootInfo* info);
HRESULT StorageProviderSyncRootManager_Unregister(LPCWSTR id);
HRESULT StorageProviderSyncRootManager_GetCurrentSyncRoots(std::vector<StorageProviderSyncRootInfo>* roots);
HRESULT StorageProviderSyncRootManager_GetSyncRootInformationForId(LPCWSTR id, StorageProviderSyncRootInfo* info);
HRESULT StorageProviderSyncRootManager_GetSyncRootInformationForFolder(IStorageFolder folder,
                                                                      StorageProviderSyncRootInfo* info);

}  // namespace velmora::win
