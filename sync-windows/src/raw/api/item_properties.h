#pragma once

// Our declarations of the calls that put custom states on a file and read
// them back: the storage file lookup and its handle access, the
// storage-provider item properties and their asynchronous write, the shell
// item with its property store, and the stock icons. As in
// storage_provider.h, each Windows Runtime object is a handle of its own
// type with a flat call per method the layer uses.

#include "raw/api/base.h"
#include "raw/api/files.h"
#include "raw/api/storage_provider.h"

namespace velmora::win {

struct StorageFileObject;
using IStorageFile = StorageFileObject*;
struct AsyncFileOperationObject;
using IAsyncFileOperation = AsyncFileOperationObject*;
struct StorageItemHandleAccessObject;
using IStorageItemHandleAccess = StorageItemHandleAccessObject*;
struct StorageProviderItemPropertyObject;
using IStorageProviderItemProperty = StorageProviderItemPropertyObject*;
struct AsyncActionObject;
using IAsyncAction = AsyncActionObject*;
struct ShellItemObject;
using IShellItem2 = ShellItemObject*;
struct PropertyStoreObject;
using IPropertyStore = PropertyStoreObject*;

inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);
inline constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018u);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);
inline constexpr DWORD HAO_NO_OPTIONS = 0;
inline constexpr DWORD SIGDN_FILESYSPATH = 0x80058000;
inline constexpr DWORD GPS_EXTRINSICPROPERTIESONLY = 0x400;
inline constexpr WORD VT_EMPTY = 0;
inline constexpr WORD VT_LPWSTR = 31;
inline constexpr std::int32_t SIID_ERROR = 80;
inline constexpr UINT SHGSI_NONE = 0;

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};

struct PROPVARIANT {
  WORD vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LPWSTR pwszVal;
    ULONGLONG uhVal;
    struct {
      void* pv0;
      void* pv1;
    } pair;
  } u;
};

using HICON = void*;

struct SHSTOCKICONINFO {
  DWORD cbSize;
  HICON hIcon;
  INT iSysImageIndex;
  INT iIcon;
  WCHAR szPath[MAX_PATH];
};

// Completion of an asynchronous action, called once on a platform thread
// (or at once, on the registering thread, when the action has already
// ended).
using AsyncActionCompletedHandler = void (*)(void* context, IAsyncAction action, AsyncStatus status);

HRESULT StorageFile_GetFileFromPathAsync(LPCWSTR path, IAsyncFileOperation* operation);
AsyncStatus AsyncFileOperation_Status(IAsyncFileOperation operation);
HRESULT AsyncFileOperation_GetResults(IAsyncFileOperation operation, IStorageFile* file);
void AsyncFileOperation_Release(IAsyncFileOperation operation);
void StorageFile_Release(IStorageFile file);
// QueryInterface of the file for IStorageItemHandleAccess.
HRESULT StorageFile_QueryHandleAccess(IStorageFile file, IStorageItemHandleAccess* access);
HRESULT StorageItemHandleAccess_Create(IStorageItemHandleAccess access, DWORD access_mode, DWORD sharing,
                                       DWORD options, void* oplock_breaking_handler, HANDLE* handle);
void StorageItemHandleAccess_Release(IStorageItemHandleAccess access);

HRESULT StorageProviderItemProperty_Activate(IStorageProviderItemProperty* property);
HRESULT StorageProviderItemProperty_put_Id(IStorageProviderItemProperty property, std::int32_t id);
HRESULT StorageProviderItemProperty_put_Value(IStorageProviderItemProperty property, LPCWSTR value);
HRESULT StorageProviderItemProperty_put_IconResource(IStorageProviderItemProperty property, LPCWSTR icon);
HRESULT StorageProviderItemProperty_get_Id(IStorageProviderItemProperty property, std::int32_t* id);
HRESULT StorageProviderItemProperty_get_Value(IStorageProviderItemProperty property, std::u16string* value);
HRESULT StorageProviderItemProperty_get_IconResource(IStorageProviderItemProperty property, std::u16string* icon);
IStorageProviderItemProperty StorageProviderItemProperty_AddRef(IStorageProviderItemProperty property);
void StorageProviderItemProperty_Release(IStorageProviderItemProperty property);

// Replaces the file's whole list of custom states.
HRESULT StorageProviderItemProperties_SetAsync(IStorageFile file, const IStorageProviderItemProperty* properties,
                                               UINT count, IAsyncAction* action);
HRESULT AsyncAction_put_Completed(IAsyncAction action, AsyncActionCompletedHandler handler, void* context);
HRESULT AsyncAction_get_Status(IAsyncAction action, AsyncStatus* status);
HRESULT AsyncAction_Cancel(IAsyncAction action);
HRESULT AsyncAction_GetResults(IAsyncAction action);
void AsyncAction_Release(IAsyncAction action);

HRESULT SHCreateItemFromParsingName(LPCWSTR path, void* bind_context, IShellItem2* item);
// The name is allocated with CoTaskMemAlloc; free it with CoTaskMemFree.
HRESULT ShellItem_GetDisplayName(IShellItem2 item, DWORD sigdn, LPWSTR* name);
HRESULT ShellItem_GetPropertyStore(IShellItem2 item, DWORD flags, IPropertyStore* store);
void ShellItem_Release(IShellItem2 item);
HRESULT PSGetPropertyKeyFromName(LPCWSTR name, PROPERTYKEY* key);
HRESULT PropertyStore_GetValue(IPropertyStore store, const PROPERTYKEY* key, PROPVARIANT* value);
void PropertyStore_Release(IPropertyStore store);
HRESULT PropVariantClear(PROPVARIANT* value);
void CoTaskMemFree(LPVOID memory);

HRESULT SHGetStockIconInfo(std::int32_t siid, UINT flags, SHSTOCKICONINFO* info);

}  // namespace velmora::win
