#pragma once

// Our declarations of the COM interfaces the custom-state handler serves
// and the class-object registration calls of an out-of-process server. The
// interfaces are abstract classes with the platform's method order; a
// Windows Runtime string (HSTRING) crosses as its units and length.

#include <algorithm>
#include <iterator>
#include <string>

#include "raw/api/base.h"
#include "raw/api/item_properties.h"

namespace velmora::win {

using IID = GUID;
using CLSID = GUID;

inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 0x1;
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CO_E_SERVER_STOPPING = static_cast<HRESULT>(0x80080008u);
inline constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FBu);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FCu);

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IMarshal{0x00000003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IWeakReference{0x00000037, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IWeakReferenceSource{0x00000038, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IInspectable{0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
inline constexpr IID IID_IAgileObject{0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
inline constexpr IID IID_IStorageProviderItemPropertySource{
    0x8F6F9C3E, 0xF632, 0x4A9B, {0x8D, 0x99, 0xD2, 0xD7, 0xA1, 0x1D, 0xF5, 0x6A}};
// The iterable collection of item properties a property source answers.
inline constexpr IID IID_IIterableItemProperties{
    0x6B7A5E6C, 0x0D3F, 0x4E1A, {0x9A, 0x3C, 0x51, 0x2E, 0x7B, 0x90, 0x44, 0x21}};

inline bool same_iid(const IID& a, const IID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

enum TrustLevel : std::int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID* iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IInspectable : public IUnknown {
 public:
  virtual HRESULT GetIids(ULONG* count, IID** iids) = 0;  // the list is CoTaskMem
  virtual HRESULT GetRuntimeClassName(std::u16string* name) = 0;
  virtual HRESULT GetTrustLevel(TrustLevel* level) = 0;

 protected:
  ~IInspectable() = default;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const IID* iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

class IWeakReference : public IUnknown {
 public:
  virtual HRESULT Resolve(const IID* iid, IInspectable** object) = 0;

 protected:
  ~IWeakReference() = default;
};

class IWeakReferenceSource : public IUnknown {
 public:
  virtual HRESULT GetWeakReference(IWeakReference** reference) = 0;

 protected:
  ~IWeakReferenceSource() = default;
};

// IIterable of StorageProviderItemProperty, read by position.
class IIterableItemProperties : public IInspectable {
 public:
  virtual UINT Size() = 0;
  // A new reference the caller releases; null past the end.
  virtual IStorageProviderItemProperty GetAt(UINT index) = 0;

 protected:
  ~IIterableItemProperties() = default;
};

class IStorageProviderItemPropertySource : public IInspectable {
 public:
  // The item path as a platform string: its units and length (an empty
  // string may come as null).
  virtual HRESULT GetItemProperties(const WCHAR* path, UINT length, IIterableItemProperties** properties) = 0;

 protected:
  ~IStorageProviderItemPropertySource() = default;
};

LPVOID CoTaskMemAlloc(SIZE_T size);
// The free-threaded marshaler, aggregated by `outer`: its IMarshal lets the
// object be used directly from any apartment.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);
HRESULT CoRegisterClassObject(const CLSID* clsid, IUnknown* factory, DWORD context, DWORD flags, LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

}  // namespace velmora::win
