// Simulated COM for a local server: the class table (CoRegisterClassObject,
// CoRevokeClassObject — revocation can be refused through a fault), the
// free-threaded marshaler, and Explorer's side: the user actor's
// custom_states(path) activates the class named in the sync root's
// "CustomStateHandler" value on a thread of the multithreaded apartment.
// Activation is a direct call into the registered class object; there is no
// second process and no marshalling (the simulator's model only).

#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

using namespace velmora::win;

namespace {

constexpr std::u16string_view kManagerBase = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager";

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", any letter case.
std::optional<GUID> parse_braced_guid(std::u16string_view text) {
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return std::nullopt;
  std::string hex;
  for (std::size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != u'-') return std::nullopt;
      continue;
    }
    const char16_t c = text[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return std::nullopt;
    hex.push_back(static_cast<char>(c));
  }
  const auto part = [&](std::size_t at, std::size_t n) { return std::strtoull(hex.substr(at, n).c_str(), nullptr, 16); };
  GUID g{};
  g.Data1 = static_cast<std::uint32_t>(part(0, 8));
  g.Data2 = static_cast<std::uint16_t>(part(8, 4));
  g.Data3 = static_cast<std::uint16_t>(part(12, 4));
  for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(part(16 + 2 * i, 2));
  return g;
}

std::u16string registry_text(const RegValue& value) {
  std::u16string text(value.data.size() / 2, u'\0');
  std::memcpy(text.data(), value.data.data(), text.size() * 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

bool folder_holds(std::u16string_view folder, std::u16string_view path) {
  if (path.size() < folder.size() || !equal_folded(path.substr(0, folder.size()), folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == u'\\';
}

// The free-threaded marshaler: an object of its own that answers IMarshal
// and hands every other interface to the object that aggregates it.
class FreeThreadedMarshaler final : public IUnknown {
 public:
  explicit FreeThreadedMarshaler(IUnknown* outer) : outer_(outer) {}
  HRESULT QueryInterface(const IID* iid, void** object) override {
    if (iid == nullptr || object == nullptr) return E_POINTER;
    if (same_iid(*iid, IID_IMarshal)) {
      ++refs_;
      *object = static_cast<IUnknown*>(this);
      return S_OK;
    }
    return outer_->QueryInterface(iid, object);
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  ~FreeThreadedMarshaler() = default;
  std::atomic<ULONG> refs_{1};
  IUnknown* outer_;
};

std::vector<CustomStateRecord> read_collection(IIterableItemProperties* collection) {
  std::vector<CustomStateRecord> records;
  for (UINT i = 0; i < collection->Size(); ++i) {
    IStorageProviderItemProperty p = collection->GetAt(i);
    CustomStateRecord r;
    StorageProviderItemProperty_get_Id(p, &r.id);
    StorageProviderItemProperty_get_Value(p, &r.value);
    StorageProviderItemProperty_get_IconResource(p, &r.icon);
    StorageProviderItemProperty_Release(p);
    records.push_back(std::move(r));
  }
  return records;
}

// What Explorer does on one of COM's threads of the multithreaded apartment.
std::expected<std::vector<CustomStateRecord>, HRESULT> ask_handler(IUnknown* factory_unknown,
                                                                   std::u16string_view path) {
  (void)RoInitialize(RO_INIT_MULTITHREADED);
  IClassFactory* factory = nullptr;
  HRESULT hr = factory_unknown->QueryInterface(&IID_IClassFactory, reinterpret_cast<void**>(&factory));
  factory_unknown->Release();
  std::expected<std::vector<CustomStateRecord>, HRESULT> result = std::unexpected(hr);
  if (hr >= 0) {
    IStorageProviderItemPropertySource* source = nullptr;
    hr = factory->CreateInstance(nullptr, &IID_IStorageProviderItemPropertySource, reinterpret_cast<void**>(&source));
    factory->Release();
    if (hr < 0) {
      result = std::unexpected(hr);
    } else {
      IIterableItemProperties* collection = nullptr;
      hr = source->GetItemProperties(path.empty() ? nullptr : path.data(), static_cast<UINT>(path.size()),
                                     &collection);
      source->Release();
      if (hr < 0 || collection == nullptr) {
        result = std::unexpected(hr < 0 ? hr : E_POINTER);
      } else {
        result = read_collection(collection);
        collection->Release();
      }
    }
  }
  RoUninitialize();
  return result;
}

}  // namespace

std::expected<std::vector<CustomStateRecord>, HRESULT> Machine::custom_states(std::u16string_view path) {
  IUnknown* factory = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    std::optional<GUID> clsid;
    for (const auto& r : s.storage_provider.registrations) {
      if (!folder_holds(r.folder, path)) continue;
      auto value = registry_get_locked(s, true, std::u16string(kManagerBase) + u"\\" + r.info.Id,
                                       u"CustomStateHandler");
      if (value) clsid = parse_braced_guid(registry_text(*value));
    }
    if (!clsid) return std::unexpected(REGDB_E_CLASSNOTREG);
    for (const auto& c : s.shell_model.classes) {
      if (same_guid(c.clsid, *clsid)) factory = c.factory;
    }
    if (factory == nullptr) return std::unexpected(REGDB_E_CLASSNOTREG);
    factory->AddRef();
  }
  std::expected<std::vector<CustomStateRecord>, HRESULT> result = std::unexpected(E_FAIL);
  const std::u16string units(path);
  std::thread mta([&] { result = ask_handler(factory, units); });
  mta.join();
  return result;
}

bool Machine::class_registered(const GUID& clsid) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& c : s.shell_model.classes) {
    if (same_guid(c.clsid, clsid)) return true;
  }
  return false;
}

IUnknown* Machine::class_object(const GUID& clsid) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& c : s.shell_model.classes) {
    if (same_guid(c.clsid, clsid)) {
      c.factory->AddRef();
      return c.factory;
    }
  }
  return nullptr;
}

}  // namespace velmora::winsim

namespace velmora::win {

using winsim::State;
using winsim::state;

LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size); }

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) {
  if (outer == nullptr || marshaler == nullptr) return E_POINTER;
  *marshaler = new winsim::FreeThreadedMarshaler(outer);
  return S_OK;
}

HRESULT CoRegisterClassObject(const CLSID* clsid, IUnknown* factory, DWORD context, DWORD flags, LPDWORD cookie) {
  if (auto f = winsim::before_fault("CoRegisterClassObject")) return static_cast<HRESULT>(f->value);
  if (clsid == nullptr || factory == nullptr || cookie == nullptr) return E_POINTER;
  if (context != CLSCTX_LOCAL_SERVER || flags != REGCLS_MULTIPLEUSE) return E_INVALIDARG;
  // Registering needs an apartment on the calling thread.
  if (winsim::thread_apartment().model < 0) return CO_E_NOTINITIALIZED;
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& c : s.shell_model.classes) {
    if (winsim::same_guid(c.clsid, *clsid)) return CO_E_OBJISREG;
  }
  factory->AddRef();
  const DWORD given = s.shell_model.next_cookie++;
  s.shell_model.classes.push_back({*clsid, factory, given});
  *cookie = given;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  if (auto f = winsim::before_fault("CoRevokeClassObject")) return static_cast<HRESULT>(f->value);
  IUnknown* factory = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto& classes = s.shell_model.classes;
    const auto it = std::find_if(classes.begin(), classes.end(), [&](const auto& c) { return c.cookie == cookie; });
    if (it == classes.end()) return CO_E_OBJNOTREG;
    factory = it->factory;
    classes.erase(it);
  }
  factory->Release();
  return S_OK;
}

}  // namespace velmora::win
