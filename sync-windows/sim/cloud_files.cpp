// The Cloud Files platform: the library loaded by name, sync-root
// registrations and connections, placeholder operations, callbacks raised
// on platform threads, and the checks of every CfExecute.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

#include "sim/oplocks.h"
#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

using namespace velmora::win;

namespace {

constexpr std::int64_t kChunkAlignment = 4096;
constexpr std::int64_t kMaxTransfer = 1 << 20;
// A waiting reader gives up after this much real time even when nobody
// advances the platform clock, so a broken test fails instead of hanging.
constexpr auto kRealTimeLimit = std::chrono::seconds(20);

thread_local const Connection* callback_connection = nullptr;

HRESULT invalid_request() { return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_INVALID_REQUEST); }

// The child `name` of the folder `base` names (case-insensitive lookup).
Located locate_child(State& s, const Located& base, std::u16string_view name) {
  std::u16string path = u"\\\\?\\" + std::u16string(1, base.volume->letter) + u":" + windows_path_of_rel(base.rel());
  if (path.back() != u'\\') path += u'\\';
  path += name;
  auto where = locate(s, path);
  return where ? *where : Located{};
}

void set_times(const Node& node, const FILE_BASIC_INFO& basic) {
  constexpr std::int64_t kEpochDifference = 116444736000000000;
  auto to_timespec = [](std::int64_t filetime) {
    struct timespec ts {};
    if (filetime <= 0) {
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    const std::int64_t since = filetime - kEpochDifference;
    ts.tv_sec = since / 10'000'000;
    ts.tv_nsec = (since % 10'000'000) * 100;
    return ts;
  };
  const struct timespec times[2] = {to_timespec(basic.LastAccessTime.QuadPart), to_timespec(basic.LastWriteTime.QuadPart)};
  ::utimensat(AT_FDCWD, host_of(node).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Dehydration punches holes: the file keeps its size, the data is gone.
void dehydrate(Node& node, std::int64_t offset, std::int64_t length) {
  if (offset < 0 || length <= 0) return;
  length = std::min(length, std::numeric_limits<std::int64_t>::max() - offset);
  const int fd = ::open(host_of(node).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length);
    ::close(fd);
  }
  node.on_disk.remove(offset, offset + length);
  node.modified.remove(offset, offset + length);
}

// Everything a callback's two structures point into, kept alive for the
// callback's whole run on its platform thread.
struct Packet {
  CF_CALLBACK_INFO info{};
  CF_CALLBACK_PARAMETERS params{};
  CF_PROCESS_INFO process{};
  std::u16string volume_guid;
  std::u16string volume_dos;
  std::u16string path;
  std::u16string image;
  std::u16string second_path;
  std::vector<std::uint8_t> identity;
  std::vector<std::uint8_t> root_identity;
};

ULONG param_size(CF_CALLBACK_TYPE type) {
  const ULONG base = offsetof(CF_CALLBACK_PARAMETERS, FetchData);
  switch (type) {
    case CF_CALLBACK_TYPE_FETCH_DATA: return base + sizeof(CF_CALLBACK_PARAMETERS_FETCH_DATA);
    case CF_CALLBACK_TYPE_CANCEL_FETCH_DATA: return base + sizeof(CF_CALLBACK_PARAMETERS_CANCEL);
    case CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE:
    case CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION: return base + sizeof(CF_CALLBACK_PARAMETERS_DEHYDRATE);
    case CF_CALLBACK_TYPE_NOTIFY_RENAME:
    case CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION: return base + sizeof(CF_CALLBACK_PARAMETERS_RENAME);
    default: return base + sizeof(CF_CALLBACK_PARAMETERS_FLAGS_ONLY);
  }
}

std::shared_ptr<Packet> make_packet(const Connection& connection, const Node& node, CF_CALLBACK_TYPE type,
                                    std::int64_t transfer_key, std::int64_t request_key, DWORD process_id) {
  auto p = std::make_shared<Packet>();
  const Volume& volume = *node.volume;
  const SyncRootRegistration& reg = *connection.registration;
  p->volume_guid = u"\\\\?\\Volume" + volume.guid;
  p->volume_dos = std::u16string(1, volume.letter) + u":";
  p->path = windows_path_of(node);
  p->image = image_of_process(state(), process_id);
  p->identity = node.identity;
  p->root_identity = reg.identity;
  p->process.StructSize = sizeof(CF_PROCESS_INFO);
  p->process.ProcessId = process_id;
  p->process.ImagePath = p->image.c_str();
  CF_CALLBACK_INFO& info = p->info;
  info.StructSize = sizeof(CF_CALLBACK_INFO);
  info.ConnectionKey.Internal = connection.key;
  info.CallbackContext = const_cast<void*>(connection.context);
  info.VolumeGuidName = p->volume_guid.c_str();
  info.VolumeDosName = p->volume_dos.c_str();
  info.VolumeSerialNumber = static_cast<DWORD>(volume.serial);
  info.SyncRootFileId.QuadPart = static_cast<LONGLONG>(reg.folder->file_id());
  info.SyncRootIdentity = p->root_identity.empty() ? nullptr : p->root_identity.data();
  info.SyncRootIdentityLength = static_cast<DWORD>(p->root_identity.size());
  info.FileId.QuadPart = static_cast<LONGLONG>(node.file_id());
  info.FileSize.QuadPart = node.logical_size;
  info.FileIdentity = p->identity.empty() ? nullptr : p->identity.data();
  info.FileIdentityLength = static_cast<DWORD>(p->identity.size());
  info.NormalizedPath = p->path.c_str();
  info.TransferKey.QuadPart = transfer_key;
  info.ProcessInfo = &p->process;
  info.RequestKey.QuadPart = request_key;
  p->params.ParamSize = param_size(type);
  return p;
}

// Runs the connection's callback of `type` on a new platform thread. The
// caller holds the lock; the callback runs without it.
bool dispatch(State& s, const std::shared_ptr<Connection>& connection, CF_CALLBACK_TYPE type,
              std::shared_ptr<Packet> packet) {
  const CF_CALLBACK callback = connection->callback(type);
  if (callback == nullptr || connection->ended) return false;
  CallbackRecord record;
  record.type = type;
  record.connection_key = connection->key;
  record.transfer_key = packet->info.TransferKey.QuadPart;
  record.request_key = packet->info.RequestKey.QuadPart;
  record.process_id = packet->process.ProcessId;
  record.flags = packet->params.FetchData.Flags;
  if (type == CF_CALLBACK_TYPE_FETCH_DATA) {
    record.offset = packet->params.FetchData.RequiredFileOffset.QuadPart;
    record.length = packet->params.FetchData.RequiredLength.QuadPart;
  } else if (type == CF_CALLBACK_TYPE_CANCEL_FETCH_DATA) {
    record.offset = packet->params.Cancel.FetchData.FileOffset.QuadPart;
    record.length = packet->params.Cancel.FetchData.Length.QuadPart;
  }
  s.callback_log.push_back(record);
  // Threads whose callback has returned only have to end: joining them here
  // keeps a long test from collecting thousands of them.
  std::erase_if(s.platform_threads, [](State::PlatformThread& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  ++connection->in_flight;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&s, connection, callback, packet, done] {
    callback_connection = connection.get();
    callback(&packet->info, &packet->params);
    callback_connection = nullptr;
    {
      std::lock_guard lock(s.mu);
      --connection->in_flight;
      s.changed.notify_all();
    }
    done->store(true);
  });
  s.platform_threads.push_back({std::move(thread), std::move(done)});
  return true;
}

std::shared_ptr<Connection> live_connection(State& s, const Node& node) {
  auto reg = registration_above(s, node);
  if (!reg) return nullptr;
  for (const auto& c : s.connections) {
    if (!c->ended && c->registration == reg) return c;
  }
  return nullptr;
}

std::shared_ptr<Connection> connection_by_key(State& s, std::int64_t key) {
  for (const auto& c : s.connections) {
    if (c->key == key) return c;
  }
  return nullptr;
}

std::shared_ptr<Request> pending_request(State& s, const Connection& connection, CF_CALLBACK_TYPE type,
                                         std::int64_t transfer_key, std::int64_t request_key) {
  for (const auto& r : s.requests) {
    if (r->connection.get() == &connection && r->type == type && r->transfer_key == transfer_key &&
        r->request_key == request_key && r->state == Request::State::pending) {
      return r;
    }
  }
  return nullptr;
}

void forget(State& s, const std::shared_ptr<Request>& request) {
  s.requests.erase(std::remove(s.requests.begin(), s.requests.end(), request), s.requests.end());
}

// Waits until the provider answers `request`, the platform clock passes its
// deadline, or its connection ends. Returns the request's final state.
Request::State await_answer(std::unique_lock<std::mutex>& lock, State& s, const std::shared_ptr<Request>& request) {
  const auto limit = std::chrono::steady_clock::now() + kRealTimeLimit;
  const bool answered = s.changed.wait_until(lock, limit, [&] {
    return request->state != Request::State::pending || s.clock_ms >= request->deadline || request->connection->ended;
  });
  if (request->state == Request::State::pending) {
    if (!answered) {
      request->state = Request::State::timed_out;
    } else if (request->connection->ended) {
      request->state = Request::State::aborted;
    } else {
      request->state = Request::State::timed_out;
    }
  }
  forget(s, request);
  return request->state;
}

std::shared_ptr<Node> node_at(State& s, std::u16string_view path, DWORD& error) {
  auto where = locate(s, path);
  if (!where) {
    error = where.error();
    return nullptr;
  }
  if (!where->exists || where->device) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  auto node = node_for(s, *where->volume, where->rel());
  if (!node) error = ERROR_FILE_NOT_FOUND;
  return node;
}

void notify_open_close(State& s, const std::shared_ptr<Node>& node, CF_CALLBACK_TYPE type, DWORD process_id) {
  auto connection = live_connection(s, *node);
  if (!connection || !node->placeholder) return;
  dispatch(s, connection, type, make_packet(*connection, *node, type, 0, 0, process_id));
}

// The flags, reason and second path of a delete, rename or dehydrate
// notification or of its completion; each pair shares one layout.
void fill_notification(Packet& packet, CF_CALLBACK_TYPE type, DWORD flags, const std::u16string& path) {
  packet.second_path = path;
  switch (type) {
    case CF_CALLBACK_TYPE_NOTIFY_RENAME:
      packet.params.Rename.Flags = flags;
      packet.params.Rename.TargetPath = packet.second_path.c_str();
      break;
    case CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION:
      packet.params.RenameCompletion.Flags = flags;
      packet.params.RenameCompletion.SourcePath = packet.second_path.c_str();
      break;
    case CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE:
    case CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION:
      packet.params.Dehydrate.Flags = flags;
      packet.params.Dehydrate.Reason = CF_CALLBACK_DEHYDRATION_REASON_USER_MANUAL;
      break;
    default:
      packet.params.Delete.Flags = flags;
      break;
  }
}

// Asks the provider before a delete or rename in a connected root; true
// when the operation may go ahead.
DWORD ask_provider(std::unique_lock<std::mutex>& lock, State& s, const std::shared_ptr<Node>& node,
                   CF_CALLBACK_TYPE type, DWORD flags, const std::u16string& target, DWORD process_id) {
  auto connection = live_connection(s, *node);
  if (!connection || (!node->placeholder && !node->sync_root) || !connection->callback(type)) return ERROR_SUCCESS;
  auto request = std::make_shared<Request>();
  request->type = type;
  request->connection = connection;
  request->node = node;
  request->transfer_key = s.next_transfer_key++;
  request->request_key = s.next_request_key++;
  request->deadline = s.clock_ms + s.fetch_timeout_ms;
  s.requests.push_back(request);
  auto packet = make_packet(*connection, *node, type, request->transfer_key, request->request_key, process_id);
  fill_notification(*packet, type, flags, target);
  dispatch(s, connection, type, packet);
  const Request::State outcome = await_answer(lock, s, request);
  if (outcome == Request::State::done) return ERROR_SUCCESS;
  if (outcome == Request::State::failed) return ERROR_CLOUD_FILE_UNSUCCESSFUL;
  return outcome == Request::State::aborted ? ERROR_OPERATION_ABORTED : ERROR_TIMEOUT;
}

void notify_completion(State& s, const std::shared_ptr<Node>& node, CF_CALLBACK_TYPE type, DWORD flags,
                       const std::u16string& source, DWORD process_id) {
  auto connection = live_connection(s, *node);
  if (!connection) return;
  auto packet = make_packet(*connection, *node, type, 0, 0, process_id);
  fill_notification(*packet, type, flags, source);
  dispatch(s, connection, type, packet);
}

// ---- the thirteen exports of the simulated cldapi.dll ----------------------

HRESULT SimCfGetPlatformInfo(CF_PLATFORM_INFO* platform_version) {
  if (auto f = before_fault("CfGetPlatformInfo")) return static_cast<HRESULT>(f->value);
  if (platform_version == nullptr) return E_POINTER;
  platform_version->BuildNumber = 22631;
  platform_version->RevisionNumber = 1;
  platform_version->IntegrationNumber = 0x400;
  return S_OK;
}

HRESULT fill_sync_root_info(State& s, const Node& node, CF_SYNC_ROOT_INFO_CLASS info_class, PVOID buffer,
                            DWORD length, DWORD* returned) {
  auto reg = registration_above(s, node);
  if (!reg) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
  if (info_class == CF_SYNC_ROOT_INFO_BASIC) {
    if (buffer == nullptr || length < sizeof(LARGE_INTEGER)) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    const LONGLONG id = static_cast<LONGLONG>(reg->folder->file_id());
    std::memcpy(buffer, &id, sizeof id);
    if (returned) *returned = sizeof id;
    return S_OK;
  }
  if (info_class != CF_SYNC_ROOT_INFO_STANDARD) return E_INVALIDARG;
  const DWORD head = offsetof(CF_SYNC_ROOT_STANDARD_INFO, SyncRootIdentity);
  const DWORD size = head + static_cast<DWORD>(reg->identity.size());
  if (buffer == nullptr || length < head) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memset(buffer, 0, length);
  auto* info = static_cast<CF_SYNC_ROOT_STANDARD_INFO*>(buffer);
  info->SyncRootFileId.QuadPart = static_cast<LONGLONG>(reg->folder->file_id());
  info->HydrationPolicy = reg->policies.Hydration;
  info->PopulationPolicy = reg->policies.Population;
  info->InSyncPolicy = reg->policies.InSync;
  info->HardLinkPolicy = reg->policies.HardLink;
  bool connected = false;
  for (const auto& c : s.connections) connected = connected || (!c->ended && c->registration == reg);
  info->ProviderStatus = connected ? 0x1 : 0x0;
  std::memcpy(info->ProviderName, reg->provider_name.data(), std::min<std::size_t>(reg->provider_name.size(), 255) * 2);
  std::memcpy(info->ProviderVersion, reg->provider_version.data(),
              std::min<std::size_t>(reg->provider_version.size(), 255) * 2);
  info->SyncRootIdentityLength = static_cast<ULONG>(reg->identity.size());
  const DWORD room = length - head;
  // An empty identity has no bytes to copy (and may have no storage at all).
  if (!reg->identity.empty()) {
    std::memcpy(static_cast<BYTE*>(buffer) + head, reg->identity.data(),
                std::min<std::size_t>(room, reg->identity.size()));
  }
  if (returned) *returned = std::min(size, length);
  return length < size ? HRESULT_FROM_WIN32(ERROR_MORE_DATA) : S_OK;
}

HRESULT SimCfGetSyncRootInfoByPath(LPCWSTR file_path, CF_SYNC_ROOT_INFO_CLASS info_class, PVOID info_buffer,
                                   DWORD info_buffer_length, DWORD* returned_length) {
  if (auto f = before_fault("CfGetSyncRootInfoByPath")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (file_path == nullptr) return E_INVALIDARG;
  DWORD error = 0;
  auto node = node_at(s, file_path, error);
  if (!node) return HRESULT_FROM_WIN32(error);
  return fill_sync_root_info(s, *node, info_class, info_buffer, info_buffer_length, returned_length);
}

HRESULT SimCfGetSyncRootInfoByHandle(HANDLE file_handle, CF_SYNC_ROOT_INFO_CLASS info_class, PVOID info_buffer,
                                     DWORD info_buffer_length, DWORD* returned_length) {
  if (auto f = before_fault("CfGetSyncRootInfoByHandle")) {
    copy_fault_reply(*f, info_buffer, info_buffer_length, returned_length);
    return static_cast<HRESULT>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = file_of(s, file_handle);
  if (!open) return E_HANDLE;
  if (!open->node) return E_INVALIDARG;
  return fill_sync_root_info(s, *open->node, info_class, info_buffer, info_buffer_length, returned_length);
}

CF_PLACEHOLDER_STATE SimCfGetPlaceholderStateFromAttributeTag(DWORD file_attributes, DWORD reparse_tag) {
  if ((reparse_tag & ~IO_REPARSE_TAG_CLOUD_MASK) != IO_REPARSE_TAG_CLOUD) return CF_PLACEHOLDER_STATE_NO_STATES;
  CF_PLACEHOLDER_STATE state = CF_PLACEHOLDER_STATE_PLACEHOLDER;
  if (reparse_tag & 0x1000) state |= CF_PLACEHOLDER_STATE_IN_SYNC;
  if (reparse_tag & 0x2000) state |= CF_PLACEHOLDER_STATE_SYNC_ROOT;
  if (file_attributes & FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS) state |= CF_PLACEHOLDER_STATE_PARTIAL;
  if (reparse_tag & 0x4000) state |= CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
  return state;
}

HRESULT SimCfGetPlaceholderInfo(HANDLE file_handle, CF_PLACEHOLDER_INFO_CLASS info_class, PVOID info_buffer,
                                DWORD info_buffer_length, PDWORD returned_length) {
  if (auto f = before_fault("CfGetPlaceholderInfo")) {
    copy_fault_reply(*f, info_buffer, info_buffer_length, returned_length);
    return static_cast<HRESULT>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = file_of(s, file_handle);
  if (!open) return E_HANDLE;
  if (!open->node) return E_INVALIDARG;
  const Node& node = *open->node;
  if (!node.placeholder && !node.sync_root) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (info_class != CF_PLACEHOLDER_INFO_STANDARD) return E_INVALIDARG;
  const DWORD head = offsetof(CF_PLACEHOLDER_STANDARD_INFO, FileIdentity);
  const DWORD size = head + static_cast<DWORD>(node.identity.size());
  if (info_buffer == nullptr || info_buffer_length < head) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  std::memset(info_buffer, 0, info_buffer_length);
  auto* info = static_cast<CF_PLACEHOLDER_STANDARD_INFO*>(info_buffer);
  const std::int64_t on_disk = node.directory ? 0 : node.on_disk.total();
  const std::int64_t modified = node.directory ? 0 : node.modified.total();
  info->OnDiskDataSize.QuadPart = on_disk;
  info->ValidatedDataSize.QuadPart = on_disk - modified;
  info->ModifiedDataSize.QuadPart = modified;
  info->PropertiesSize.QuadPart = 0;
  info->PinState = node.pin;
  info->InSyncState = node.in_sync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
  info->FileId.QuadPart = static_cast<LONGLONG>(node.file_id());
  auto reg = registration_above(s, node);
  info->SyncRootFileId.QuadPart = reg ? static_cast<LONGLONG>(reg->folder->file_id()) : 0;
  info->FileIdentityLength = static_cast<ULONG>(node.identity.size());
  const DWORD room = info_buffer_length - head;
  if (!node.identity.empty()) {
    std::memcpy(static_cast<BYTE*>(info_buffer) + head, node.identity.data(),
                std::min<std::size_t>(room, node.identity.size()));
  }
  if (returned_length) *returned_length = std::min(size, info_buffer_length);
  return info_buffer_length < size ? HRESULT_FROM_WIN32(ERROR_MORE_DATA) : S_OK;
}

HRESULT SimCfRegisterSyncRoot(LPCWSTR sync_root_path, const CF_SYNC_REGISTRATION* registration,
                              const CF_SYNC_POLICIES* policies, DWORD register_flags) {
  if (auto f = before_fault("CfRegisterSyncRoot")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (sync_root_path == nullptr || registration == nullptr || policies == nullptr ||
      registration->StructSize != sizeof(CF_SYNC_REGISTRATION) || policies->StructSize != sizeof(CF_SYNC_POLICIES) ||
      registration->ProviderName == nullptr || registration->ProviderVersion == nullptr) {
    return E_INVALIDARG;
  }
  const std::u16string name(registration->ProviderName);
  const std::u16string version(registration->ProviderVersion);
  if (name.empty() || name.size() > 255 || version.size() > 255 || registration->SyncRootIdentityLength > 65536) {
    return E_INVALIDARG;
  }
  DWORD error = 0;
  auto folder = node_at(s, sync_root_path, error);
  if (!folder) return HRESULT_FROM_WIN32(error);
  if (!folder->directory) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
  // Sync roots live on local NTFS volumes only.
  if (folder->volume->file_system != u"NTFS" || folder->volume->letter == 0) {
    return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
  }
  std::shared_ptr<SyncRootRegistration> reg;
  for (const auto& r : s.registrations) {
    if (r->folder == folder) {
      reg = r;
    } else if (registration_above(s, *folder) == r) {
      return invalid_request();  // nested inside another sync root
    } else if (r->folder->volume == folder->volume &&
               (folder->rel.empty() || r->folder->rel.starts_with(folder->rel + "/"))) {
      return invalid_request();  // would contain another sync root
    }
  }
  if (reg && !(register_flags & CF_REGISTER_FLAG_UPDATE)) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
  if (!reg) {
    reg = std::make_shared<SyncRootRegistration>();
    reg->folder = folder;
    s.registrations.push_back(reg);
  }
  reg->provider_name = name;
  reg->provider_version = version;
  const auto* id = static_cast<const std::uint8_t*>(registration->SyncRootIdentity);
  reg->identity.assign(id, id == nullptr ? id : id + registration->SyncRootIdentityLength);
  reg->provider_id = registration->ProviderId;
  reg->policies = *policies;
  folder->sync_root = true;
  if (registration->FileIdentity != nullptr && registration->FileIdentityLength > 0) {
    const auto* fid = static_cast<const std::uint8_t*>(registration->FileIdentity);
    folder->identity.assign(fid, fid + registration->FileIdentityLength);
  }
  if (register_flags & CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT) folder->in_sync = true;
  bump_usn(*folder);
  return S_OK;
}

HRESULT SimCfUnregisterSyncRoot(LPCWSTR sync_root_path) {
  if (auto f = before_fault("CfUnregisterSyncRoot")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (sync_root_path == nullptr) return E_INVALIDARG;
  DWORD error = 0;
  auto folder = node_at(s, sync_root_path, error);
  if (!folder) return HRESULT_FROM_WIN32(error);
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [&](const auto& r) { return r->folder == folder; });
  if (it == s.registrations.end()) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
  for (auto& c : s.connections) {
    if (c->registration == *it) c->ended = true;
  }
  s.registrations.erase(it);
  folder->sync_root = false;
  folder->in_sync = false;
  folder->identity.clear();
  s.changed.notify_all();
  return S_OK;
}

HRESULT connect_sync_root_locked(State& s, LPCWSTR sync_root_path, const CF_CALLBACK_REGISTRATION* callback_table,
                                 LPCVOID callback_context, DWORD connect_flags, CF_CONNECTION_KEY* connection_key) {
  if (sync_root_path == nullptr || callback_table == nullptr) return E_INVALIDARG;
  if (connection_key == nullptr) return E_POINTER;
  DWORD error = 0;
  auto folder = node_at(s, sync_root_path, error);
  if (!folder) return HRESULT_FROM_WIN32(error);
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [&](const auto& r) { return r->folder == folder; });
  if (it == s.registrations.end()) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
  for (const auto& c : s.connections) {
    if (!c->ended && c->registration == *it) return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_ALREADY_CONNECTED);
  }
  auto connection = std::make_shared<Connection>();
  for (int i = 0;; ++i) {
    if (i > 32) return E_INVALIDARG;
    const CF_CALLBACK_REGISTRATION& entry = callback_table[i];
    if (entry.Type == CF_CALLBACK_TYPE_NONE) break;
    if (entry.Type > CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION || entry.Callback == nullptr) return E_INVALIDARG;
    connection->callbacks.push_back(entry);
  }
  connection->key = s.next_connection_key++;
  connection->registration = *it;
  connection->context = callback_context;
  connection->flags = connect_flags;
  s.connections.push_back(connection);
  connection_key->Internal = connection->key;
  return S_OK;
}

// Callbacks may come as soon as the connection exists, before the call
// returns: an "after" fault runs in that window.
HRESULT SimCfConnectSyncRoot(LPCWSTR sync_root_path, const CF_CALLBACK_REGISTRATION* callback_table,
                             LPCVOID callback_context, DWORD connect_flags, CF_CONNECTION_KEY* connection_key) {
  if (auto f = before_fault("CfConnectSyncRoot")) return static_cast<HRESULT>(f->value);
  State& s = state();
  HRESULT result = S_OK;
  {
    std::lock_guard lock(s.mu);
    result = connect_sync_root_locked(s, sync_root_path, callback_table, callback_context, connect_flags,
                                      connection_key);
  }
  return static_cast<HRESULT>(after_fault("CfConnectSyncRoot", result));
}

HRESULT SimCfDisconnectSyncRoot(CF_CONNECTION_KEY connection_key) {
  if (auto f = before_fault("CfDisconnectSyncRoot")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::unique_lock lock(s.mu);
  auto connection = connection_by_key(s, connection_key.Internal);
  if (!connection || connection->ended) return E_INVALIDARG;
  connection->ended = true;
  for (auto& r : s.requests) {
    if (r->connection == connection && r->state == Request::State::pending) r->state = Request::State::aborted;
  }
  s.changed.notify_all();
  // Callbacks still running finish before the disconnect returns, except
  // the one that is making this call.
  if (callback_connection != connection.get()) {
    s.changed.wait_for(lock, kRealTimeLimit, [&] { return connection->in_flight == 0; });
  }
  return S_OK;
}

// Checks one CfExecute against the request it answers; an empty text
// means accepted.
std::string check_transfer(const Request& request, const CF_OPERATION_PARAMETERS_TRANSFER_DATA& data) {
  const std::int64_t offset = data.Offset.QuadPart;
  const std::int64_t length = data.Length.QuadPart;
  const std::int64_t size = request.node->logical_size;
  // A refusal answers the whole required range at once, however long; the
  // platform made that range, so only its identity is checked.
  if (data.CompletionStatus != STATUS_SUCCESS) {
    if (data.Buffer != nullptr) return "failed transfer with a buffer";
    if (offset != request.offset || length != request.length) return "failed transfer of another range";
    return {};
  }
  if (length <= 0) return "empty transfer";
  if (offset < 0 || offset % kChunkAlignment != 0) return "offset not 4 KiB aligned";
  if (offset > size - length) return "transfer past the end of the file";
  if (length % kChunkAlignment != 0 && offset + length != size) return "length not 4 KiB aligned before the end";
  if (length > kMaxTransfer) return "transfer above 1 MiB";
  if (data.Buffer == nullptr) return "transfer without a buffer";
  return {};
}

std::string execute_locked(State& s, const CF_OPERATION_INFO& info, CF_OPERATION_PARAMETERS& params,
                           ExecuteRecord& record) {
  if (info.StructSize != sizeof(CF_OPERATION_INFO)) return "operation info size";
  auto connection = connection_by_key(s, info.ConnectionKey.Internal);
  if (!connection || connection->ended) return "no live connection";
  switch (info.Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA: {
      if (params.ParamSize < CF_PARAM_SIZE_TRANSFER_DATA) return "parameter size";
      const auto& data = params.TransferData;
      auto request = pending_request(s, *connection, CF_CALLBACK_TYPE_FETCH_DATA, record.transfer_key,
                                     record.request_key);
      if (!request) return "no pending fetch with these keys";
      if (auto refusal = check_transfer(*request, data); !refusal.empty()) return refusal;
      if (data.CompletionStatus != STATUS_SUCCESS) {
        request->state = Request::State::failed;
        request->status = data.CompletionStatus;
        s.changed.notify_all();
        return {};
      }
      const int fd = ::open(host_of(*request->node).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return "file gone";
      const ssize_t written = ::pwrite(fd, data.Buffer, static_cast<std::size_t>(record.length), record.offset);
      ::close(fd);
      if (written != record.length) return "host write failed";
      request->node->on_disk.add(record.offset, record.offset + record.length);
      record_tuple(*request->node);  // the platform's own fill is no change of the item
      request->deadline = s.clock_ms + s.fetch_timeout_ms;
      if (request->node->on_disk.covers(request->offset, request->offset + request->length)) {
        request->state = Request::State::done;
      }
      s.changed.notify_all();
      return {};
    }
    case CF_OPERATION_TYPE_RESTART_HYDRATION: {
      if (params.ParamSize < CF_PARAM_SIZE_RESTART_HYDRATION) return "parameter size";
      auto request = pending_request(s, *connection, CF_CALLBACK_TYPE_FETCH_DATA, record.transfer_key,
                                     record.request_key);
      if (!request) return "no pending fetch with these keys";
      request->deadline = s.clock_ms + s.fetch_timeout_ms;
      return {};
    }
    case CF_OPERATION_TYPE_ACK_DELETE:
    case CF_OPERATION_TYPE_ACK_RENAME:
    case CF_OPERATION_TYPE_ACK_DEHYDRATE: {
      const bool dehydrate = info.Type == CF_OPERATION_TYPE_ACK_DEHYDRATE;
      if (params.ParamSize < (dehydrate ? CF_PARAM_SIZE_ACK_DEHYDRATE : CF_PARAM_SIZE_ACK_DELETE)) return "parameter size";
      const CF_CALLBACK_TYPE type = info.Type == CF_OPERATION_TYPE_ACK_DELETE   ? CF_CALLBACK_TYPE_NOTIFY_DELETE
                                    : info.Type == CF_OPERATION_TYPE_ACK_RENAME ? CF_CALLBACK_TYPE_NOTIFY_RENAME
                                                                                : CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE;
      const NTSTATUS status = dehydrate ? params.AckDehydrate.CompletionStatus : params.AckDelete.CompletionStatus;
      auto request = pending_request(s, *connection, type, record.transfer_key, record.request_key);
      if (!request) return "no pending request of this kind with these keys";
      request->state = status == STATUS_SUCCESS ? Request::State::done : Request::State::failed;
      request->status = status;
      s.changed.notify_all();
      return {};
    }
    default:
      return "operation not supported";
  }
}

// What the call asked for, logged whether or not it is accepted.
void note_parameters(const CF_OPERATION_INFO& info, const CF_OPERATION_PARAMETERS& params, ExecuteRecord& record) {
  switch (info.Type) {
    case CF_OPERATION_TYPE_TRANSFER_DATA:
      record.completion_status = params.TransferData.CompletionStatus;
      record.offset = params.TransferData.Offset.QuadPart;
      record.length = params.TransferData.Length.QuadPart;
      record.has_buffer = params.TransferData.Buffer != nullptr;
      break;
    case CF_OPERATION_TYPE_ACK_DEHYDRATE:
      record.completion_status = params.AckDehydrate.CompletionStatus;
      record.has_buffer = params.AckDehydrate.DehydratedFileIdentity != nullptr;
      break;
    case CF_OPERATION_TYPE_ACK_DELETE:
    case CF_OPERATION_TYPE_ACK_RENAME:
      record.completion_status = params.AckDelete.CompletionStatus;
      break;
    default:
      break;
  }
}

HRESULT SimCfExecute(const CF_OPERATION_INFO* op_info, CF_OPERATION_PARAMETERS* op_params) {
  if (auto f = before_fault("CfExecute")) return static_cast<HRESULT>(f->value);
  State& s = state();
  HRESULT result = S_OK;
  {
    std::lock_guard lock(s.mu);
    ExecuteRecord record;
    std::string refusal;
    if (op_info == nullptr || op_params == nullptr) {
      refusal = "missing operation";
    } else {
      record.type = op_info->Type;
      record.connection_key = op_info->ConnectionKey.Internal;
      record.transfer_key = op_info->TransferKey.QuadPart;
      record.request_key = op_info->RequestKey.QuadPart;
      record.param_size = op_params->ParamSize;
      note_parameters(*op_info, *op_params, record);
      refusal = execute_locked(s, *op_info, *op_params, record);
    }
    result = refusal.empty() ? S_OK : invalid_request();
    record.result = result;
    record.refusal = std::move(refusal);
    s.execute_log.push_back(std::move(record));
  }
  return static_cast<HRESULT>(after_fault("CfExecute", result));
}

HRESULT SimCfReportProviderProgress(CF_CONNECTION_KEY connection_key, CF_TRANSFER_KEY transfer_key,
                                    LARGE_INTEGER provider_progress_total, LARGE_INTEGER provider_progress_completed) {
  if (auto f = before_fault("CfReportProviderProgress")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  ProgressRecord record{connection_key.Internal, transfer_key.QuadPart, provider_progress_total.QuadPart,
                        provider_progress_completed.QuadPart, invalid_request()};
  auto connection = connection_by_key(s, connection_key.Internal);
  if (connection && !connection->ended && record.total >= 0 && record.completed >= 0 &&
      record.completed <= record.total) {
    for (auto& r : s.requests) {
      if (r->connection == connection && r->type == CF_CALLBACK_TYPE_FETCH_DATA &&
          r->transfer_key == record.transfer_key && r->state == Request::State::pending) {
        r->deadline = s.clock_ms + s.fetch_timeout_ms;
        record.result = S_OK;
      }
    }
  }
  s.progress_log.push_back(record);
  return record.result;
}

HRESULT create_placeholders_locked(State& s, LPCWSTR base_directory_path, CF_PLACEHOLDER_CREATE_INFO* placeholder_array,
                                   DWORD placeholder_count, DWORD create_flags, PDWORD entries_processed) {
  if (entries_processed) *entries_processed = 0;
  if (base_directory_path == nullptr || (placeholder_array == nullptr && placeholder_count > 0)) return E_INVALIDARG;
  auto base = locate(s, base_directory_path);
  if (!base) return HRESULT_FROM_WIN32(base.error());
  if (!base->exists || !S_ISDIR(base->st.st_mode)) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  auto folder = node_for(s, *base->volume, base->rel());
  if (!registration_above(s, *folder)) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
  HRESULT first_failure = S_OK;
  for (DWORD i = 0; i < placeholder_count; ++i) {
    CF_PLACEHOLDER_CREATE_INFO& entry = placeholder_array[i];
    entry.CreateUsn = 0;
    HRESULT result = S_OK;
    const std::u16string name = entry.RelativeFileName == nullptr ? std::u16string() : entry.RelativeFileName;
    const bool folder_entry = (entry.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::string rel;
    if (!valid_name(name)) {
      result = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    } else if (entry.FileIdentityLength > 4096 || (entry.FileIdentityLength > 0 && entry.FileIdentity == nullptr) ||
               entry.FsMetadata.FileSize.QuadPart < 0) {
      result = E_INVALIDARG;
    } else if (!folder_entry && entry.FileIdentityLength == 0) {
      // A file placeholder must carry an identity for its fetches; a
      // folder may have none.
      result = E_INVALIDARG;
    } else {
      auto where = locate_child(s, *base, name);
      if (where.exists) {
        result = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
      } else {
        rel = where.rel();
        const std::filesystem::path host = base->volume->host / rel;
        bool made = false;
        if (folder_entry) {
          made = ::mkdir(host.c_str(), 0755) == 0;
        } else {
          const int fd = ::open(host.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
          made = fd >= 0 && ::ftruncate(fd, entry.FsMetadata.FileSize.QuadPart) == 0;
          if (fd >= 0) ::close(fd);
        }
        if (!made) result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
      }
    }
    if (result == S_OK) {
      auto node = node_for(s, *base->volume, rel);
      node->placeholder = true;
      const auto* id = static_cast<const std::uint8_t*>(entry.FileIdentity);
      node->identity.assign(id, id == nullptr ? id : id + entry.FileIdentityLength);
      node->logical_size = folder_entry ? 0 : entry.FsMetadata.FileSize.QuadPart;
      node->in_sync = (entry.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) != 0;
      node->created = entry.FsMetadata.BasicInfo.CreationTime.QuadPart;
      set_times(*node, entry.FsMetadata.BasicInfo);
      bump_usn(*node);
      entry.CreateUsn = node->usn;
    }
    entry.Result = result;
    if (entries_processed) *entries_processed = i + 1;
    if (result != S_OK) {
      if (first_failure == S_OK) first_failure = result;
      if (create_flags & CF_CREATE_FLAG_STOP_ON_ERROR) break;
    }
  }
  return first_failure;
}

HRESULT SimCfCreatePlaceholders(LPCWSTR base_directory_path, CF_PLACEHOLDER_CREATE_INFO* placeholder_array,
                                DWORD placeholder_count, DWORD create_flags, PDWORD entries_processed) {
  if (auto f = before_fault("CfCreatePlaceholders")) return static_cast<HRESULT>(f->value);
  State& s = state();
  HRESULT result = S_OK;
  {
    std::lock_guard lock(s.mu);
    result = create_placeholders_locked(s, base_directory_path, placeholder_array, placeholder_count, create_flags,
                                        entries_processed);
    CreationRecord record;
    if (base_directory_path != nullptr) record.base = base_directory_path;
    record.count = placeholder_count;
    record.processed = entries_processed ? *entries_processed : 0;
    record.result = result;
    s.creation_log.push_back(std::move(record));
  }
  return static_cast<HRESULT>(after_fault("CfCreatePlaceholders", result));
}

HRESULT SimCfConvertToPlaceholder(HANDLE file_handle, LPCVOID file_identity, DWORD file_identity_length,
                                  DWORD convert_flags, USN* convert_usn, LPOVERLAPPED) {
  if (auto f = before_fault("CfConvertToPlaceholder")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = file_of(s, file_handle);
  if (!open) return E_HANDLE;
  if (!open->node || file_identity_length > 4096 || (file_identity_length > 0 && file_identity == nullptr)) {
    return E_INVALIDARG;
  }
  Node& node = *open->node;
  // An item may become a placeholder without an identity, but a file that
  // loses its data must keep one to fetch it back by.
  if (file_identity_length == 0 && (convert_flags & CF_CONVERT_FLAG_DEHYDRATE) && !node.directory) return E_INVALIDARG;
  if (!registration_above(s, node)) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
  if (node.placeholder || node.sync_root) return invalid_request();
  struct stat st {};
  if (::lstat(host_of(node).c_str(), &st) != 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const auto* id = static_cast<const std::uint8_t*>(file_identity);
  node.placeholder = true;
  node.identity.assign(id, id == nullptr ? id : id + file_identity_length);
  node.logical_size = node.directory ? 0 : st.st_size;
  node.on_disk.clear();
  node.modified.clear();
  node.on_disk.add(0, node.logical_size);
  node.in_sync = (convert_flags & CF_CONVERT_FLAG_MARK_IN_SYNC) != 0;
  if ((convert_flags & CF_CONVERT_FLAG_DEHYDRATE) && !node.directory) dehydrate(node, 0, node.logical_size);
  record_change(node, change::reparse_point);
  if (convert_usn) *convert_usn = node.usn;
  return S_OK;
}

struct Export {
  const char* name;
  FARPROC address;
};

const Export kExports[] = {
    {"CfGetPlatformInfo", reinterpret_cast<FARPROC>(&SimCfGetPlatformInfo)},
    {"CfGetSyncRootInfoByPath", reinterpret_cast<FARPROC>(&SimCfGetSyncRootInfoByPath)},
    {"CfGetSyncRootInfoByHandle", reinterpret_cast<FARPROC>(&SimCfGetSyncRootInfoByHandle)},
    {"CfGetPlaceholderStateFromAttributeTag", reinterpret_cast<FARPROC>(&SimCfGetPlaceholderStateFromAttributeTag)},
    {"CfGetPlaceholderInfo", reinterpret_cast<FARPROC>(&SimCfGetPlaceholderInfo)},
    {"CfRegisterSyncRoot", reinterpret_cast<FARPROC>(&SimCfRegisterSyncRoot)},
    {"CfUnregisterSyncRoot", reinterpret_cast<FARPROC>(&SimCfUnregisterSyncRoot)},
    {"CfDisconnectSyncRoot", reinterpret_cast<FARPROC>(&SimCfDisconnectSyncRoot)},
    {"CfConnectSyncRoot", reinterpret_cast<FARPROC>(&SimCfConnectSyncRoot)},
    {"CfExecute", reinterpret_cast<FARPROC>(&SimCfExecute)},
    {"CfReportProviderProgress", reinterpret_cast<FARPROC>(&SimCfReportProviderProgress)},
    {"CfCreatePlaceholders", reinterpret_cast<FARPROC>(&SimCfCreatePlaceholders)},
    {"CfConvertToPlaceholder", reinterpret_cast<FARPROC>(&SimCfConvertToPlaceholder)},
};

}  // namespace

HRESULT register_cloud_sync_root(LPCWSTR path, const CF_SYNC_REGISTRATION* registration, const CF_SYNC_POLICIES* policies,
                                 DWORD flags) {
  return SimCfRegisterSyncRoot(path, registration, policies, flags);
}

HRESULT unregister_cloud_sync_root(LPCWSTR path) { return SimCfUnregisterSyncRoot(path); }

DWORD ask_before_delete(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Node>& node, DWORD process_id) {
  const DWORD flags = node->directory ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : CF_CALLBACK_DELETE_FLAG_NONE;
  return ask_provider(lock, state(), node, CF_CALLBACK_TYPE_NOTIFY_DELETE, flags, {}, process_id);
}

namespace {

DWORD rename_flags(State& s, const Node& node, const Located& target) {
  DWORD flags = node.directory ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0;
  auto root = registration_above(s, node);
  if (!root) return flags;
  flags |= CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE;
  const std::string& root_rel = root->folder->rel;
  if (root_rel.empty() || target.parent_rel == root_rel || target.parent_rel.starts_with(root_rel + "/"))
    flags |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  return flags;
}

}  // namespace

DWORD ask_before_rename(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Node>& node, const Located& target,
                        DWORD process_id) {
  State& s = state();
  const DWORD flags = rename_flags(s, *node, target);
  return ask_provider(lock, s, node, CF_CALLBACK_TYPE_NOTIFY_RENAME, flags, windows_path_of_rel(target.rel()),
                      process_id);
}

void notify_renamed(State& s, const std::shared_ptr<Node>& node, const Located& target, const std::u16string& source,
                    DWORD process_id) {
  if (!node->placeholder) return;
  notify_completion(s, node, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, rename_flags(s, *node, target), source,
                    process_id);
}

void notify_deleted(State& s, const std::shared_ptr<Node>& node, DWORD process_id) {
  if (!node->placeholder) return;
  notify_completion(s, node, CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, 0, {}, process_id);
}

// ---- the platform side of reading a placeholder ----------------------------

DWORD hydrate(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Node>& node, std::int64_t offset,
              std::int64_t length, DWORD process_id) {
  State& s = state();
  const std::int64_t size = node->logical_size;
  if (offset < 0 || length <= 0 || offset >= size) return ERROR_SUCCESS;
  // Past the end is the end: no sum here may overflow.
  const std::int64_t last = length >= size - offset ? size : offset + length;
  const std::int64_t begin = offset / kChunkAlignment * kChunkAlignment;
  const std::int64_t end = std::min(size, (last + kChunkAlignment - 1) / kChunkAlignment * kChunkAlignment);
  if (begin >= end || node->on_disk.covers(begin, end)) return ERROR_SUCCESS;
  auto connection = live_connection(s, *node);
  if (!connection || !connection->callback(CF_CALLBACK_TYPE_FETCH_DATA)) return ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING;
  auto request = std::make_shared<Request>();
  request->connection = connection;
  request->node = node;
  request->transfer_key = s.next_transfer_key++;
  request->request_key = s.next_request_key++;
  request->offset = begin;
  request->length = end - begin;
  request->deadline = s.clock_ms + s.fetch_timeout_ms;
  s.requests.push_back(request);
  auto packet = make_packet(*connection, *node, CF_CALLBACK_TYPE_FETCH_DATA, request->transfer_key,
                            request->request_key, process_id);
  auto& fetch = packet->params.FetchData;
  fetch.RequiredFileOffset.QuadPart = begin;
  fetch.RequiredLength.QuadPart = end - begin;
  fetch.OptionalFileOffset.QuadPart = end;
  fetch.OptionalLength.QuadPart = size - end;
  dispatch(s, connection, CF_CALLBACK_TYPE_FETCH_DATA, packet);
  const Request::State outcome = await_answer(lock, s, request);
  if (outcome == Request::State::done) return ERROR_SUCCESS;
  if (outcome == Request::State::failed) return ERROR_CLOUD_FILE_UNSUCCESSFUL;
  if (outcome == Request::State::timed_out && !connection->ended) {
    // The platform tells the provider it gave up.
    auto cancel = make_packet(*connection, *node, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, request->transfer_key,
                              request->request_key, process_id);
    cancel->params.Cancel.Flags = CF_CALLBACK_CANCEL_FLAG_IO_TIMEOUT;
    cancel->params.Cancel.FetchData.FileOffset.QuadPart = begin;
    cancel->params.Cancel.FetchData.Length.QuadPart = end - begin;
    dispatch(s, connection, CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, cancel);
    return ERROR_TIMEOUT;
  }
  return ERROR_OPERATION_ABORTED;
}

// ---- the driver side -------------------------------------------------------

ReadResult Machine::explorer_read(std::u16string_view path, std::int64_t offset, std::int64_t length,
                                  DWORD process_id) {
  State& s = state();
  std::unique_lock lock(s.mu);
  ReadResult out;
  auto where = locate(s, path);
  if (!where || !where->exists || where->device) {
    out.error = where ? ERROR_FILE_NOT_FOUND : where.error();
    return out;
  }
  OpenRequest rq;
  rq.access = GENERIC_READ;
  rq.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  auto opened = open_located(s, *where, rq);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  auto file = file_of(s, *opened);
  file->process_id = process_id;
  auto node = file->node;
  notify_open_close(s, node, CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, process_id);
  const std::int64_t size = node->placeholder ? node->logical_size : static_cast<std::int64_t>(where->st.st_size);
  if (offset < 0 || length < 0) {
    s.handles.erase(reinterpret_cast<std::uintptr_t>(*opened));
    close_open_file(s, *file);
    out.error = ERROR_INVALID_PARAMETER;
    return out;
  }
  const std::int64_t end = length >= size - offset ? size : offset + length;
  if (node->placeholder && end > offset && !node->on_disk.covers(offset, end)) {
    out.error = hydrate(lock, node, offset, end - offset, process_id);
  }
  if (out.error == ERROR_SUCCESS && end > offset) {
    out.bytes.resize(static_cast<std::size_t>(end - offset));
    const ssize_t n = ::pread(file->fd, out.bytes.data(), out.bytes.size(), offset);
    out.bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  s.handles.erase(reinterpret_cast<std::uintptr_t>(*opened));
  close_open_file(s, *file);
  notify_open_close(s, node, CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, process_id);
  return out;
}

namespace {

// Refuses a delete or rename of an item another open holds without
// delete sharing, as the platform does.
bool held_without_delete_sharing(State& s, const std::shared_ptr<Node>& node) {
  for (const auto& [value, entry] : s.handles) {
    if (open_on(entry, node) && !(entry.file->share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

}  // namespace

DWORD Machine::explorer_delete(std::u16string_view path, DWORD process_id) {
  State& s = state();
  std::unique_lock lock(s.mu);
  DWORD error = 0;
  auto node = node_at(s, path, error);
  if (!node) return error;
  // Explorer's open for delete breaks an exclusive protected open first.
  if (!break_handle_oplocks(s, node, DELETE) || held_without_delete_sharing(s, node)) return ERROR_SHARING_VIOLATION;
  if (node->delete_pending || !std::filesystem::exists(std::filesystem::symlink_status(host_of(*node))))
    return ERROR_FILE_NOT_FOUND;
  if (node->directory && !std::filesystem::is_empty(host_of(*node))) return ERROR_DIR_NOT_EMPTY;
  const DWORD flags = node->directory ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : CF_CALLBACK_DELETE_FLAG_NONE;
  const DWORD answer = ask_provider(lock, s, node, CF_CALLBACK_TYPE_NOTIFY_DELETE, flags, {}, process_id);
  if (answer != ERROR_SUCCESS) return answer;
  return remove_item(s, node, process_id) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

namespace {

DWORD rename_in_explorer(std::u16string_view path, std::u16string_view new_path, DWORD process_id, bool recycle) {
  State& s = state();
  std::unique_lock lock(s.mu);
  DWORD error = 0;
  auto node = node_at(s, path, error);
  if (!node) return error;
  auto target = locate(s, new_path);
  if (!target) return target.error();
  if (target->volume != node->volume) return ERROR_NOT_SAME_DEVICE;
  if (target->exists) return ERROR_ALREADY_EXISTS;
  if (!break_handle_oplocks(s, node, DELETE) || held_without_delete_sharing(s, node)) return ERROR_SHARING_VIOLATION;
  auto source_root = registration_above(s, *node);
  const std::u16string target_text = windows_path_of_rel(target->rel());
  bool target_in_scope = false;
  if (source_root && !recycle) {
    const std::string& root_rel = source_root->folder->rel;
    target_in_scope = root_rel.empty() || target->parent_rel == root_rel || target->parent_rel.starts_with(root_rel + "/");
  }
  DWORD flags = node->directory ? CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY : 0;
  if (source_root) flags |= CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE;
  if (target_in_scope) flags |= CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE;
  const std::u16string source_text = windows_path_of(*node);
  const DWORD answer = ask_provider(lock, s, node, CF_CALLBACK_TYPE_NOTIFY_RENAME, flags, target_text, process_id);
  if (answer != ERROR_SUCCESS) return answer;
  // The node may have been renamed or removed while the provider decided.
  DWORD again = 0;
  auto current = node_at(s, path, again);
  if (current != node) return again == 0 ? ERROR_FILE_NOT_FOUND : again;
  OpenFile mover;
  mover.node = node;
  mover.volume = node->volume;
  mover.access = DELETE;
  mover.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  auto fresh_target = locate(s, new_path);
  if (!fresh_target) return fresh_target.error();
  const DWORD moved = rename_open(s, mover, *fresh_target, false);
  close_open_file(s, mover);  // Explorer's own open ends: the close record
  if (moved != ERROR_SUCCESS) return moved;
  if (!recycle || source_root) {
    notify_completion(s, node, CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, flags, source_text, process_id);
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD Machine::explorer_free_up_space(std::u16string_view path, DWORD process_id) {
  State& s = state();
  std::unique_lock lock(s.mu);
  DWORD error = 0;
  auto node = node_at(s, path, error);
  if (!node) return error;
  if (!node->placeholder || node->directory) return ERROR_NOT_A_CLOUD_FILE;
  // Only data the provider holds too may be dropped.
  if (!node->in_sync) return ERROR_CLOUD_FILE_NOT_IN_SYNC;
  if (node->on_disk.total() == 0) return ERROR_SUCCESS;
  const DWORD answer = ask_provider(lock, s, node, CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, 0, {}, process_id);
  if (answer != ERROR_SUCCESS) return answer;
  dehydrate(*node, 0, node->logical_size);
  bump_usn(*node);
  notify_completion(s, node, CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION,
                    CF_CALLBACK_DEHYDRATE_COMPLETION_FLAG_DEHYDRATED, {}, process_id);
  return ERROR_SUCCESS;
}

DWORD Machine::explorer_rename(std::u16string_view path, std::u16string_view new_path, DWORD process_id) {
  return rename_in_explorer(path, new_path, process_id, false);
}

DWORD Machine::explorer_recycle(std::u16string_view path, DWORD process_id) {
  std::u16string bin;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto where = locate(s, path);
    if (!where || !where->exists) return where ? ERROR_FILE_NOT_FOUND : where.error();
    const auto sid = to_utf8(s.user_sid);
    if (!sid) return ERROR_INVALID_DATA;
    const std::filesystem::path folder = where->volume->host / "$Recycle.Bin" / *sid;
    std::filesystem::create_directories(folder);
    node_for(s, *where->volume, "$Recycle.Bin");
    node_for(s, *where->volume, "$Recycle.Bin/" + *sid);
    bin = std::u16string(1, where->volume->letter) + u":\\$Recycle.Bin\\" + s.user_sid + u"\\$R" +
          to_utf16(std::to_string(100000 + ++s.recycled));
  }
  return rename_in_explorer(path, bin, process_id, true);
}

bool Machine::raise_raw(std::int64_t connection_key, CF_CALLBACK_TYPE type, const CF_CALLBACK_INFO* info,
                        const CF_CALLBACK_PARAMETERS* parameters) {
  CF_CALLBACK callback = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto connection = connection_by_key(s, connection_key);
    if (!connection) return false;
    callback = connection->callback(type);
    if (callback == nullptr) return false;
    CallbackRecord record;
    record.type = type;
    record.connection_key = connection_key;
    s.callback_log.push_back(record);
  }
  callback(info, parameters);
  return true;
}

}  // namespace velmora::winsim

// ---- the library loader and the nine linked entry points -------------------

namespace velmora::win {

using winsim::HandleEntry;
using winsim::State;
using winsim::state;

HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE, DWORD) {
  State& s = state();
  std::lock_guard lock(s.mu);
  ++s.module_loads;
  if (file_name == nullptr || !winsim::equal_folded(file_name, CLOUD_FILES_LIBRARY) || !s.module.present) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (s.module_handle == nullptr) {
    s.module_handle = reinterpret_cast<HMODULE>(winsim::add_handle(s, HandleEntry::of_kind(HandleEntry::Kind::module)));
  }
  return s.module_handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (module == nullptr || module != s.module_handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (proc_name != nullptr && s.module.dropped.count(proc_name) == 0) {
    for (const auto& e : winsim::kExports) {
      if (std::strcmp(e.name, proc_name) == 0) return e.address;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

HRESULT CfOpenFileWithOplock(LPCWSTR file_path, DWORD flags, HANDLE* protected_handle) {
  if (auto f = winsim::before_fault("CfOpenFileWithOplock")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (file_path == nullptr || protected_handle == nullptr) return E_INVALIDARG;
  auto where = winsim::locate(s, file_path);
  if (!where) return HRESULT_FROM_WIN32(where.error());
  if (where->device) return HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
  winsim::OpenRequest rq;
  rq.access = FILE_READ_ATTRIBUTES | SYNCHRONIZE | FILE_READ_DATA;
  if (flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS) rq.access |= FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
  if (flags & CF_OPEN_FILE_FLAG_DELETE_ACCESS) rq.access |= DELETE;
  // An exclusive open shares nothing and holds a read-handle oplock; any
  // other shares everything and holds a read oplock.
  const bool exclusive = (flags & CF_OPEN_FILE_FLAG_EXCLUSIVE) != 0;
  rq.share = exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  rq.backup = true;
  rq.open_reparse = true;
  rq.no_recall = true;
  auto opened = winsim::open_located(s, *where, rq);
  if (!opened) return HRESULT_FROM_WIN32(opened.error());
  winsim::file_of(s, *opened)->protection =
      exclusive ? winsim::OpenFile::Protection::read_handle : winsim::OpenFile::Protection::read;
  HandleEntry entry = HandleEntry::of_kind(HandleEntry::Kind::protected_file, winsim::file_of(s, *opened), *opened);
  *protected_handle = winsim::add_handle(s, std::move(entry));
  return S_OK;
}

void CfCloseHandle(HANDLE file_handle) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(file_handle));
  if (it == s.handles.end() || it->second.kind != HandleEntry::Kind::protected_file) return;
  const HANDLE inner = it->second.inner;
  s.handles.erase(it);
  auto inner_it = s.handles.find(reinterpret_cast<std::uintptr_t>(inner));
  if (inner_it != s.handles.end()) {
    auto file = inner_it->second.file;
    s.handles.erase(inner_it);
    if (file) winsim::close_open_file(s, *file);
  }
}

BOOLEAN CfReferenceProtectedHandle(HANDLE protected_handle) {
  State& s = state();
  std::lock_guard lock(s.mu);
  HandleEntry* entry = winsim::find_handle(s, protected_handle);
  if (entry == nullptr || entry->kind != HandleEntry::Kind::protected_file || !entry->file) return 0;
  if (entry->file->protected_broken) return 0;
  ++entry->file->references;
  return 1;
}

void CfReleaseProtectedHandle(HANDLE protected_handle) {
  State& s = state();
  std::lock_guard lock(s.mu);
  HandleEntry* entry = winsim::find_handle(s, protected_handle);
  if (entry == nullptr || entry->kind != HandleEntry::Kind::protected_file || !entry->file) return;
  auto file = entry->file;
  if (file->references > 0) --file->references;
  // The last reference of a broken handle lets the platform close it.
  if (file->protected_broken && file->references == 0) winsim::close_broken_protected(s, *file);
}

HANDLE CfGetWin32HandleFromProtectedHandle(HANDLE protected_handle) {
  State& s = state();
  std::lock_guard lock(s.mu);
  HandleEntry* entry = winsim::find_handle(s, protected_handle);
  if (entry == nullptr || entry->kind != HandleEntry::Kind::protected_file) return nullptr;
  return entry->inner;
}

HRESULT CfHydratePlaceholder(HANDLE file_handle, LARGE_INTEGER starting_offset, LARGE_INTEGER length, DWORD,
                             LPOVERLAPPED) {
  if (auto f = winsim::before_fault("CfHydratePlaceholder")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::unique_lock lock(s.mu);
  auto open = winsim::file_of(s, file_handle);
  if (!open) return E_HANDLE;
  if (!open->node) return E_INVALIDARG;
  auto node = open->node;
  if (!node->placeholder) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  const std::int64_t offset = starting_offset.QuadPart;
  if (offset < 0 || length.QuadPart < -1) return E_INVALIDARG;
  const std::int64_t span = length.QuadPart == -1 ? node->logical_size - offset : length.QuadPart;
  const DWORD error = winsim::hydrate(lock, node, offset, span, open->process_id);
  return HRESULT_FROM_WIN32(error);
}

HRESULT CfUpdatePlaceholder(HANDLE file_handle, const CF_FS_METADATA* fs_metadata, LPCVOID file_identity,
                            DWORD file_identity_length, const CF_FILE_RANGE* dehydrate_range_array,
                            DWORD dehydrate_range_count, DWORD update_flags, USN* update_usn, LPOVERLAPPED) {
  if (auto f = winsim::before_fault("CfUpdatePlaceholder")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file_handle);
  if (!open) return E_HANDLE;
  if (!open->node) return E_INVALIDARG;
  // Changing a placeholder's state takes write-data or write-DAC access.
  if (!(open->access & (FILE_WRITE_DATA | WRITE_DAC))) return E_ACCESSDENIED;
  winsim::Node& node = *open->node;
  if (!node.placeholder) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (file_identity_length > 4096 || (file_identity_length > 0 && file_identity == nullptr)) return E_INVALIDARG;
  if (dehydrate_range_count > 0 && dehydrate_range_array == nullptr) return E_INVALIDARG;
  for (DWORD i = 0; i < dehydrate_range_count; ++i) {
    // A length of -1 runs to the end of the file.
    const CF_FILE_RANGE& range = dehydrate_range_array[i];
    if (range.StartingOffset.QuadPart < 0 || range.Length.QuadPart == 0 || range.Length.QuadPart < -1) {
      return E_INVALIDARG;
    }
  }
  if ((update_flags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !node.in_sync) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  }
  // A USN passed in is a precondition: the item must not have changed since.
  if (update_usn != nullptr && *update_usn != 0 && *update_usn != node.usn) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  }
  const bool dehydrating = (update_flags & CF_UPDATE_FLAG_DEHYDRATE) || dehydrate_range_count > 0;
  if (dehydrating && !node.in_sync && !(update_flags & CF_UPDATE_FLAG_MARK_IN_SYNC)) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  }
  if (fs_metadata != nullptr) {
    if (!node.directory && fs_metadata->FileSize.QuadPart >= 0 &&
        fs_metadata->FileSize.QuadPart != node.logical_size) {
      if (::truncate(winsim::host_of(node).c_str(), fs_metadata->FileSize.QuadPart) != 0) return E_FAIL;
      node.logical_size = fs_metadata->FileSize.QuadPart;
      node.on_disk.remove(node.logical_size, INT64_MAX);
      node.modified.remove(node.logical_size, INT64_MAX);
    }
    if (fs_metadata->BasicInfo.CreationTime.QuadPart > 0) node.created = fs_metadata->BasicInfo.CreationTime.QuadPart;
    winsim::set_times(node, fs_metadata->BasicInfo);
  }
  if (file_identity_length > 0) {
    const auto* id = static_cast<const std::uint8_t*>(file_identity);
    node.identity.assign(id, id + file_identity_length);
  }
  if (update_flags & CF_UPDATE_FLAG_MARK_IN_SYNC) {
    node.in_sync = true;
    node.modified.clear();
  }
  if (update_flags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) node.in_sync = false;
  if (!node.directory) {
    if (update_flags & CF_UPDATE_FLAG_DEHYDRATE) winsim::dehydrate(node, 0, node.logical_size);
    for (DWORD i = 0; i < dehydrate_range_count; ++i) {
      const CF_FILE_RANGE& range = dehydrate_range_array[i];
      const std::int64_t begin = range.StartingOffset.QuadPart;
      const std::int64_t length = range.Length.QuadPart == -1 ? node.logical_size - begin : range.Length.QuadPart;
      if (length > 0) winsim::dehydrate(node, begin, length);
    }
  }
  winsim::record_change(node, winsim::change::reparse_point);
  if (update_usn != nullptr) *update_usn = node.usn;
  return S_OK;
}

HRESULT CfSetInSyncState(HANDLE file_handle, CF_IN_SYNC_STATE in_sync_state, DWORD, USN* in_sync_usn) {
  if (auto f = winsim::before_fault("CfSetInSyncState")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file_handle);
  if (!open) return E_HANDLE;
  if (!open->node) return E_INVALIDARG;
  // Changing a placeholder's state takes write-data or write-DAC access.
  if (!(open->access & (FILE_WRITE_DATA | WRITE_DAC))) return E_ACCESSDENIED;
  winsim::Node& node = *open->node;
  if (!node.placeholder && !node.sync_root) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  if (in_sync_usn != nullptr && *in_sync_usn != 0 && *in_sync_usn != node.usn) {
    return HRESULT_FROM_WIN32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
  }
  node.in_sync = in_sync_state == CF_IN_SYNC_STATE_IN_SYNC;
  if (node.in_sync) node.modified.clear();
  winsim::record_change(node, winsim::change::reparse_point);
  if (in_sync_usn != nullptr) *in_sync_usn = node.usn;
  return S_OK;
}

HRESULT CfGetPlaceholderRangeInfo(HANDLE file_handle, CF_PLACEHOLDER_RANGE_INFO_CLASS info_class,
                                  LARGE_INTEGER starting_offset, LARGE_INTEGER length, PVOID info_buffer,
                                  DWORD info_buffer_length, PDWORD returned_length) {
  if (auto f = winsim::before_fault("CfGetPlaceholderRangeInfo")) return static_cast<HRESULT>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (returned_length) *returned_length = 0;
  auto open = winsim::file_of(s, file_handle);
  if (!open) return E_HANDLE;
  if (!open->node || info_buffer == nullptr) return E_INVALIDARG;
  const winsim::Node& node = *open->node;
  if (!node.placeholder) return HRESULT_FROM_WIN32(ERROR_NOT_A_CLOUD_FILE);
  const std::int64_t begin = starting_offset.QuadPart;
  if (begin < 0 || length.QuadPart < -1) return E_INVALIDARG;
  const std::int64_t end = length.QuadPart == -1 ? node.logical_size : begin + length.QuadPart;
  winsim::RangeSet ranges;
  switch (info_class) {
    case CF_PLACEHOLDER_RANGE_INFO_ONDISK: ranges = node.on_disk; break;
    case CF_PLACEHOLDER_RANGE_INFO_VALIDATED:
      ranges = node.on_disk;
      for (const auto& [b, e] : node.modified.ranges()) ranges.remove(b, e);
      break;
    case CF_PLACEHOLDER_RANGE_INFO_MODIFIED: ranges = node.modified; break;
    default: return E_INVALIDARG;
  }
  DWORD written = 0;
  for (const auto& [b, e] : ranges.ranges()) {
    const std::int64_t lo = std::max(b, begin);
    const std::int64_t hi = std::min(e, end);
    if (lo >= hi) continue;
    if (written + sizeof(CF_FILE_RANGE) > info_buffer_length) {
      if (returned_length) *returned_length = written;
      return HRESULT_FROM_WIN32(ERROR_MORE_DATA);
    }
    CF_FILE_RANGE range{};
    range.StartingOffset.QuadPart = lo;
    range.Length.QuadPart = hi - lo;
    std::memcpy(static_cast<BYTE*>(info_buffer) + written, &range, sizeof range);
    written += sizeof range;
  }
  if (returned_length) *returned_length = written;
  return S_OK;
}

}  // namespace velmora::win
