#include "shell_registration/shell_status_server.h"

#include <initializer_list>
#include <optional>
#include <vector>

#include "raw/api/oplocks.h"
#include "raw/owned_file_handle.h"
#include "shell_registration/item_custom_states.h"
#include "shell_registration/sync_root_port.h"
#include "wide_text.h"

namespace velmora::windows {

// One-slot channels between the starter, the handle and the server thread.
// A side that is gone closes the channel for the other.
struct StopChannel {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool sender_gone = false;

  void send() {
    std::lock_guard lock(mu);
    pending = true;
    cv.notify_all();
  }
  void close_sender() {
    std::lock_guard lock(mu);
    sender_gone = true;
    cv.notify_all();
  }
  // Until a stop message arrives or the handle is gone.
  void receive() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending || sender_gone; });
    pending = false;
  }
};

namespace {

constexpr std::u16string_view handler_class_name = u"Windows.Storage.Provider.IStorageProviderItemPropertySource";
constexpr std::u16string_view thread_name = u"velmora-shell-status-class";

struct ReadyChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<win::HRESULT> message;
  bool sender_gone = false;
  bool receiver_gone = false;

  bool send(win::HRESULT result) {
    std::lock_guard lock(mu);
    if (receiver_gone) return false;
    message = result;
    cv.notify_all();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mu);
    sender_gone = true;
    cv.notify_all();
  }
  std::optional<win::HRESULT> receive() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return message.has_value() || sender_gone; });
    receiver_gone = true;
    return message;
  }
};

void set_finished(ShellStatusState& state) {
  std::lock_guard lock(state.mu);
  state.finished = true;
  state.changed.notify_all();
}

// QueryInterface of an object that answers only the given interface ids,
// all with the same pointer.
template <class Interface>
win::HRESULT answer_interfaces(Interface* self, const win::IID* iid, void** object,
                               std::initializer_list<const win::IID*> answered) {
  if (iid == nullptr || object == nullptr) return win::E_POINTER;
  *object = nullptr;
  for (const win::IID* id : answered) {
    if (!win::same_iid(*iid, *id)) continue;
    self->AddRef();
    *object = self;
    return win::S_OK;
  }
  return win::E_NOINTERFACE;
}

// The reference count of a COM object and what its weak references resolve
// through: the count lives here so a weak reference can take a strong one
// only while the object is alive.
struct ComLife {
  std::atomic<win::ULONG> refs{1};
  win::IUnknown* identity = nullptr;

  bool try_add_ref() {
    win::ULONG n = refs.load();
    while (n != 0) {
      if (refs.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
};

class WeakReference final : public win::IWeakReference {
 public:
  explicit WeakReference(std::shared_ptr<ComLife> life) : life_(std::move(life)) {}
  win::HRESULT QueryInterface(const win::IID* iid, void** object) override {
    return answer_interfaces<win::IWeakReference>(this, iid, object, {&win::IID_IUnknown, &win::IID_IWeakReference});
  }
  win::ULONG AddRef() override { return ++refs_; }
  win::ULONG Release() override {
    const win::ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  win::HRESULT Resolve(const win::IID* iid, win::IInspectable** object) override {
    if (iid == nullptr || object == nullptr) return win::E_POINTER;
    *object = nullptr;
    if (!life_->try_add_ref()) return win::S_OK;  // gone: a null object, as the platform answers
    const win::HRESULT hr = life_->identity->QueryInterface(iid, reinterpret_cast<void**>(object));
    life_->identity->Release();
    return hr;
  }

 private:
  ~WeakReference() = default;
  std::atomic<win::ULONG> refs_{1};
  std::shared_ptr<ComLife> life_;
};

// The inspectable answers every object here gives: no interface ids, base
// trust, and a class name.
win::HRESULT no_iids(win::ULONG* count, win::IID** iids) {
  if (count == nullptr || iids == nullptr) return win::E_POINTER;
  *count = 0;
  *iids = nullptr;
  return win::S_OK;
}

win::HRESULT base_trust(win::TrustLevel* level) {
  if (level == nullptr) return win::E_POINTER;
  *level = win::BaseTrust;
  return win::S_OK;
}

win::HRESULT class_name(std::u16string* name, std::u16string_view text) {
  if (name == nullptr) return win::E_POINTER;
  *name = text;
  return win::S_OK;
}

// What both of our COM objects share: the count, the free-threaded
// marshaler, weak references, and the inspectable answers.
class ComObject {
 protected:
  explicit ComObject(win::IUnknown* identity) {
    life_->identity = identity;
    if (win::CoCreateFreeThreadedMarshaler(identity, &marshaler_) < 0) marshaler_ = nullptr;
  }
  virtual ~ComObject() {
    if (marshaler_ != nullptr) marshaler_->Release();
  }

  // The answers common to both objects; `own` is the object's own
  // interface pointer for its own interface id.
  win::HRESULT query(const win::IID* iid, void** object, const win::IID& own_iid, void* own, win::IInspectable* inspectable,
                     win::IWeakReferenceSource* weak_source) {
    if (iid == nullptr || object == nullptr) return win::E_POINTER;
    *object = nullptr;
    if (win::same_iid(*iid, win::IID_IMarshal)) {
      if (marshaler_ == nullptr) return win::E_NOINTERFACE;
      return marshaler_->QueryInterface(iid, object);
    }
    if (win::same_iid(*iid, win::IID_IUnknown) || win::same_iid(*iid, win::IID_IAgileObject)) {
      *object = life_->identity;
    } else if (win::same_iid(*iid, win::IID_IInspectable)) {
      *object = inspectable;
    } else if (win::same_iid(*iid, win::IID_IWeakReferenceSource)) {
      *object = weak_source;
    } else if (win::same_iid(*iid, own_iid)) {
      *object = own;
    } else {
      return win::E_NOINTERFACE;
    }
    add_ref();
    return win::S_OK;
  }
  win::ULONG add_ref() { return ++life_->refs; }
  win::ULONG release() {
    const win::ULONG n = --life_->refs;
    if (n == 0) delete this;
    return n;
  }
  win::HRESULT weak_reference(win::IWeakReference** reference) {
    if (reference == nullptr) return win::E_POINTER;
    *reference = new WeakReference(life_);
    return win::S_OK;
  }

 private:
  std::shared_ptr<ComLife> life_ = std::make_shared<ComLife>();
  win::IUnknown* marshaler_ = nullptr;
};

class PropertyCollection final : public win::IIterableItemProperties {
 public:
  PropertyCollection() = default;
  void add(win::IStorageProviderItemProperty property) { items_.push_back(property); }
  win::HRESULT QueryInterface(const win::IID* iid, void** object) override {
    return answer_interfaces<win::IIterableItemProperties>(
        this, iid, object,
        {&win::IID_IUnknown, &win::IID_IInspectable, &win::IID_IAgileObject, &win::IID_IIterableItemProperties});
  }
  win::ULONG AddRef() override { return ++refs_; }
  win::ULONG Release() override {
    const win::ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  win::HRESULT GetIids(win::ULONG* count, win::IID** iids) override { return no_iids(count, iids); }
  win::HRESULT GetRuntimeClassName(std::u16string* name) override { return class_name(name, u""); }
  win::HRESULT GetTrustLevel(win::TrustLevel* level) override { return base_trust(level); }
  win::UINT Size() override { return static_cast<win::UINT>(items_.size()); }
  win::IStorageProviderItemProperty GetAt(win::UINT index) override {
    if (index >= items_.size()) return nullptr;
    return win::StorageProviderItemProperty_AddRef(items_[index]);
  }

 private:
  ~PropertyCollection() {
    for (auto* item : items_) win::StorageProviderItemProperty_Release(item);
  }
  std::atomic<win::ULONG> refs_{1};
  std::vector<win::IStorageProviderItemProperty> items_;
};

win::HRESULT answer(win::IIterableItemProperties** out, PropertyCollection* collection) {
  *out = collection;
  return win::S_OK;
}

// Counts the call in flight until it ends, waking the server thread when
// the count reaches 0.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<ShellStatusState> state) : state_(std::move(state)) {}
  ~InFlight() {
    std::lock_guard lock(state_->mu);
    if (--state_->in_flight == 0) state_->changed.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::shared_ptr<ShellStatusState> state_;
};

class HandlerInstance final : public win::IStorageProviderItemPropertySource, public win::IWeakReferenceSource,
                              private ComObject {
 public:
  explicit HandlerInstance(std::weak_ptr<ShellStatusState> state)
      : ComObject(static_cast<win::IStorageProviderItemPropertySource*>(this)), state_(std::move(state)) {}

  win::HRESULT QueryInterface(const win::IID* iid, void** object) override {
    auto* own = static_cast<win::IStorageProviderItemPropertySource*>(this);
    return query(iid, object, win::IID_IStorageProviderItemPropertySource, own, own,
                 static_cast<win::IWeakReferenceSource*>(this));
  }
  win::ULONG AddRef() override { return add_ref(); }
  win::ULONG Release() override { return release(); }
  win::HRESULT GetIids(win::ULONG* count, win::IID** iids) override { return no_iids(count, iids); }
  win::HRESULT GetRuntimeClassName(std::u16string* name) override { return class_name(name, handler_class_name); }
  win::HRESULT GetTrustLevel(win::TrustLevel* level) override { return base_trust(level); }
  win::HRESULT GetWeakReference(win::IWeakReference** reference) override { return weak_reference(reference); }

  win::HRESULT GetItemProperties(const win::WCHAR* path, win::UINT length,
                                 win::IIterableItemProperties** properties) override {
    if (properties == nullptr) return win::E_POINTER;
    *properties = nullptr;
    auto* empty = new PropertyCollection();
    if (length > max_handler_path_units) return answer(properties, empty);
    std::shared_ptr<ShellStatusState> state = state_.lock();
    if (!state) return answer(properties, empty);
    {
      std::lock_guard lock(state->mu);
      if (!state->active.load()) return answer(properties, empty);
      ++state->in_flight;
    }
    const InFlight counted(state);
    const win::HRESULT entered = win::RoInitialize(win::RO_INIT_MULTITHREADED);
    if (entered < 0 && entered != win::RPC_E_CHANGED_MODE) {
      empty->Release();
      return entered;
    }
    const auto leave = [&] {
      if (entered >= 0) win::RoUninitialize();
    };
    const std::u16string_view units = path == nullptr ? std::u16string_view() : std::u16string_view(path, length);
    const win::HRESULT hr = answer_for(*state, units, *empty);
    leave();
    if (hr < 0) {
      empty->Release();
      return hr;
    }
    return answer(properties, empty);
  }

 private:
  ~HandlerInstance() override = default;

  // Fills the collection with the download-issue property when the
  // predicate says so; S_OK with nothing added otherwise.
  static win::HRESULT answer_for(ShellStatusState& state, std::u16string_view path, PropertyCollection& collection) {
    const std::string text = utf8_from_utf16_lossy(path);
    std::shared_ptr<DownloadIssuePredicate> predicate = state.predicate.lock();
    if (!predicate) return win::S_OK;
    const bool stopped = predicate->downloads_stopped(text);
    predicate.reset();
    if (!stopped || !state.active.load()) return win::S_OK;
    const auto icon = stock_error_icon_resource();
    if (!icon) return icon.error().invalid_text ? win::E_FAIL : icon.error().result;
    auto property = new_item_property(download_issue_state_id, download_issue_text, *icon);
    if (!property) return property.error();
    collection.add(*property);
    return win::S_OK;
  }

  std::weak_ptr<ShellStatusState> state_;
};

class ClassObject final : public win::IClassFactory, public win::IInspectable, public win::IWeakReferenceSource,
                          private ComObject {
 public:
  explicit ClassObject(std::weak_ptr<ShellStatusState> state)
      : ComObject(static_cast<win::IClassFactory*>(this)), state_(std::move(state)) {}

  win::HRESULT QueryInterface(const win::IID* iid, void** object) override {
    return query(iid, object, win::IID_IClassFactory, static_cast<win::IClassFactory*>(this),
                 static_cast<win::IInspectable*>(this), static_cast<win::IWeakReferenceSource*>(this));
  }
  win::ULONG AddRef() override { return add_ref(); }
  win::ULONG Release() override { return release(); }
  win::HRESULT GetIids(win::ULONG* count, win::IID** iids) override { return no_iids(count, iids); }
  win::HRESULT GetRuntimeClassName(std::u16string* name) override { return class_name(name, u""); }
  win::HRESULT GetTrustLevel(win::TrustLevel* level) override { return base_trust(level); }
  win::HRESULT GetWeakReference(win::IWeakReference** reference) override { return weak_reference(reference); }
  win::HRESULT LockServer(win::BOOL) override { return win::S_OK; }

  win::HRESULT CreateInstance(win::IUnknown* outer, const win::IID* iid, void** object) override {
    if (object == nullptr) return win::E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return win::CLASS_E_NOAGGREGATION;
    if (iid == nullptr) return win::E_POINTER;
    std::shared_ptr<ShellStatusState> state = state_.lock();
    if (!state || !state->active.load()) return win::CO_E_SERVER_STOPPING;
    auto* instance = new HandlerInstance(state);
    state.reset();
    const win::HRESULT hr = instance->QueryInterface(iid, object);
    instance->Release();
    return hr;
  }

 private:
  ~ClassObject() override = default;
  std::weak_ptr<ShellStatusState> state_;
};

// The server thread's whole life: register, wait for the stop, revoke
// (retrying), wait for calls in flight, end.
void serve(const std::shared_ptr<ReadyChannel>& ready, const std::shared_ptr<StopChannel>& stop,
           const std::shared_ptr<ShellStatusState>& state, const win::GUID& clsid, const ServerTiming& timing) {
  const std::u16string name(thread_name);
  (void)win::SetThreadDescription(win::GetCurrentThread(), name.c_str());
  if (const win::HRESULT hr = win::RoInitialize(win::RO_INIT_MULTITHREADED); hr < 0) {
    ready->send(hr);
    set_finished(*state);
    return;
  }
  auto* factory = new ClassObject(state);
  win::DWORD cookie = 0;
  if (const win::HRESULT hr = win::CoRegisterClassObject(&clsid, static_cast<win::IClassFactory*>(factory),
                                                         win::CLSCTX_LOCAL_SERVER, win::REGCLS_MULTIPLEUSE, &cookie);
      hr < 0) {
    ready->send(hr);
    set_finished(*state);
    factory->Release();
    win::RoUninitialize();
    return;
  }
  if (!ready->send(win::S_OK)) {
    (void)win::CoRevokeClassObject(cookie);
    state->revoked = true;
    set_finished(*state);
    factory->Release();
    win::RoUninitialize();
    return;
  }
  stop->receive();
  {
    std::lock_guard lock(state->mu);
    state->active = false;
    state->changed.notify_all();
  }
  while (win::CoRevokeClassObject(cookie) < 0) timing.pause(revocation_retry_pause);
  state->revoked = true;
  {
    std::unique_lock lock(state->mu);
    state->changed.wait(lock, [&] { return state->in_flight == 0; });
    state->finished = true;
    state->changed.notify_all();
  }
  factory->Release();
  win::RoUninitialize();
}

}  // namespace

ShellStatusServer::ShellStatusServer(std::shared_ptr<StopChannel> stop, std::shared_ptr<ShellStatusState> state,
                                     std::thread thread, std::shared_ptr<std::atomic<bool>> thread_failed,
                                     ServerTiming timing)
    : stop_(std::move(stop)),
      state_(std::move(state)),
      thread_(std::move(thread)),
      thread_failed_(std::move(thread_failed)),
      timing_(std::move(timing)) {}

ShellStatusServer::~ShellStatusServer() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(state_->mu);
      state_->active = false;
      state_->changed.notify_all();
    }
    stop_->send();
    thread_.join();
  }
  stop_->close_sender();
}

void ShellStatusServer::request_stop() {
  bool finished = false;
  {
    std::lock_guard lock(state_->mu);
    state_->active = false;
    state_->changed.notify_all();
    finished = state_->finished;
  }
  if (!finished) stop_->send();
}

bool ShellStatusServer::stop_and_wait(std::chrono::nanoseconds deadline) {
  request_stop();
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->finished && state_->in_flight == 0) {
      if (!thread_.joinable()) return state_->revoked.load();
      lock.unlock();
      thread_.join();
      return !thread_failed_->load() && state_->revoked.load();
    }
    const auto now = timing_.clock->now();
    if (now >= deadline) return false;
    // The deadline is read on the injected clock; the wait itself is real
    // and short, so a clock that is moved by hand is noticed.
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(5));
    state_->changed.wait_for(lock, slice);
  }
}

std::expected<std::unique_ptr<ShellStatusServer>, win::HRESULT> start_shell_status_server(
    const RegistrationTag& tag, std::weak_ptr<DownloadIssuePredicate> predicate, ServerTiming timing) {
  const auto clsid = custom_state_handler_clsid_for_root(tag);
  if (!clsid) return std::unexpected(clsid.error());
  auto state = std::make_shared<ShellStatusState>();
  state->predicate = std::move(predicate);
  auto ready = std::make_shared<ReadyChannel>();
  auto stop = std::make_shared<StopChannel>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([ready, stop, state, id = *clsid, timing, failed] {
      try {
        serve(ready, stop, state, id, timing);
      } catch (...) {
        failed->store(true);
      }
      ready->close_sender();
    });
  } catch (const std::system_error&) {
    return std::unexpected(win::E_FAIL);
  }
  const auto reported = ready->receive();
  if (!reported || *reported < 0) {
    thread.join();
    return std::unexpected(reported ? *reported : win::E_FAIL);
  }
  return std::make_unique<ShellStatusServer>(std::move(stop), std::move(state), std::move(thread), std::move(failed),
                                             std::move(timing));
}

}  // namespace velmora::windows
