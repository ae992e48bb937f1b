// The Win32 and native file services over the simulated volumes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>

#include "sim/oplocks.h"
#include "sim/state.h"
#include "sim/text.h"

namespace velmora::win {

using winsim::HandleEntry;
using winsim::Located;
using winsim::Node;
using winsim::OpenFile;
using winsim::State;
using winsim::state;

namespace {

thread_local DWORD last_error = 0;

constexpr ACCESS_MASK kReadData = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWriteData = FILE_WRITE_DATA | FILE_APPEND_DATA;

ACCESS_MASK expand_generic(ACCESS_MASK access) {
  if (access & GENERIC_ALL) access |= kReadData | kWriteData | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  if (access & GENERIC_READ) access |= FILE_READ_DATA | FILE_READ_ATTRIBUTES;
  if (access & GENERIC_WRITE) access |= kWriteData | FILE_WRITE_ATTRIBUTES;
  return access;
}

BOOL fail(DWORD code) {
  last_error = code;
  return FALSE;
}

// An overlapped transfer that ended at once: its block holds the result and
// its event, when it has one, is set.
void complete_overlapped(State& s, OVERLAPPED& overlapped, DWORD transferred) {
  overlapped.Internal = static_cast<ULONG_PTR>(STATUS_SUCCESS);
  overlapped.InternalHigh = transferred;
  if (overlapped.hEvent == nullptr) return;
  auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(overlapped.hEvent));
  if (it != s.handles.end() && it->second.kind == HandleEntry::Kind::event) {
    *it->second.signalled = true;
    s.changed.notify_all();
  }
}

// Share modes as NTFS applies them: only data access and delete conflict.
bool share_conflict(State& s, const std::shared_ptr<Node>& node, ACCESS_MASK access, DWORD share) {
  for (const auto& [value, entry] : s.handles) {
    if (!winsim::open_on(entry, node)) continue;
    const OpenFile& other = *entry.file;
    if ((access & kReadData) && !(other.share & FILE_SHARE_READ)) return true;
    if ((access & kWriteData) && !(other.share & FILE_SHARE_WRITE)) return true;
    if ((access & DELETE) && !(other.share & FILE_SHARE_DELETE)) return true;
    if ((other.access & kReadData) && !(share & FILE_SHARE_READ)) return true;
    if ((other.access & kWriteData) && !(share & FILE_SHARE_WRITE)) return true;
    if ((other.access & DELETE) && !(share & FILE_SHARE_DELETE)) return true;
  }
  return false;
}

// Walks `name` (one or more components, the exact name first, else the one
// equal ignoring case)
// below the folder of `parent`. Relative names never hold "." or "..".
std::expected<Located, NTSTATUS> locate_relative(const OpenFile& parent, std::u16string_view name) {
  if (!parent.node || !parent.node->directory) return std::unexpected(STATUS_INVALID_PARAMETER);
  Located out;
  out.volume = parent.volume;
  std::string rel = parent.node->rel;
  if (name.empty()) {
    out.parent_rel = rel;
    out.exists = ::lstat(winsim::host_of(*parent.node).c_str(), &out.st) == 0;
    // The folder itself: split its own path into parent and leaf.
    const auto slash = rel.rfind('/');
    out.parent_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    out.leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return out;
  }
  std::vector<std::u16string> parts;
  std::size_t i = 0;
  while (i <= name.size()) {
    const std::size_t next = name.find(u'\\', i);
    const std::size_t end = next == std::u16string_view::npos ? name.size() : next;
    const std::u16string_view part = name.substr(i, end - i);
    if (part == u"." || part == u".." || !winsim::valid_name(part)) return std::unexpected(STATUS_OBJECT_NAME_INVALID);
    parts.emplace_back(part);
    if (next == std::u16string_view::npos) break;
    i = next + 1;
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::filesystem::path dir = rel.empty() ? out.volume->host : out.volume->host / rel;
    std::string entry;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      const std::u16string wide = winsim::windows_name(n);
      if (wide == parts[k]) {
        entry = n;
        break;
      }
      if (entry.empty() && winsim::equal_folded(wide, parts[k])) entry = n;
    }
    const bool last = k + 1 == parts.size();
    if (entry.empty()) {
      if (!last) return std::unexpected(STATUS_OBJECT_PATH_NOT_FOUND);
      out.parent_rel = rel;
      out.leaf = winsim::host_name(parts[k]);
      out.requested_leaf = parts[k];
      return out;
    }
    const std::string next_rel = rel.empty() ? entry : rel + "/" + entry;
    struct stat st {};
    if (::lstat((out.volume->host / next_rel).c_str(), &st) != 0) return std::unexpected(STATUS_OBJECT_PATH_NOT_FOUND);
    if (last) {
      out.parent_rel = rel;
      out.leaf = entry;
      out.requested_leaf = parts[k];
      out.exists = true;
      out.st = st;
      return out;
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(STATUS_ACCESS_DENIED);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(STATUS_OBJECT_PATH_NOT_FOUND);
    rel = next_rel;
  }
  return std::unexpected(STATUS_OBJECT_NAME_INVALID);
}

NTSTATUS status_of(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_SHARING_VIOLATION: return STATUS_SHARING_VIOLATION;
    case ERROR_ACCESS_DENIED: return STATUS_ACCESS_DENIED;
    case ERROR_CANT_ACCESS_FILE: return STATUS_ACCESS_DENIED;
    case ERROR_FILE_EXISTS: return STATUS_OBJECT_NAME_COLLISION;
    case ERROR_ALREADY_EXISTS: return STATUS_OBJECT_NAME_COLLISION;
    case ERROR_INVALID_NAME: return STATUS_OBJECT_NAME_INVALID;
    case ERROR_DIRECTORY: return STATUS_NOT_A_DIRECTORY;
    case ERROR_INVALID_HANDLE: return STATUS_INVALID_HANDLE;
    case ERROR_DIR_NOT_EMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case ERROR_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    default: return STATUS_INVALID_PARAMETER;
  }
}

std::int64_t filetime_of(const struct timespec& ts) {
  constexpr std::int64_t kEpochDifference = 116444736000000000;  // 1601 to 1970 in 100 ns
  return kEpochDifference + static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

struct timespec timespec_of(std::int64_t filetime) {
  constexpr std::int64_t kEpochDifference = 116444736000000000;
  const std::int64_t since = filetime - kEpochDifference;
  struct timespec ts {};
  ts.tv_sec = since / 10'000'000;
  ts.tv_nsec = (since % 10'000'000) * 100;
  return ts;
}

struct ItemFacts {
  struct stat st {};
  std::int64_t created = 0;
};

bool item_facts(const Node& node, ItemFacts& out) {
  if (::lstat(winsim::host_of(node).c_str(), &out.st) != 0) return false;
  if (node.created != 0) {
    out.created = node.created;
    return true;
  }
  struct statx sx {};
  if (::statx(AT_FDCWD, winsim::host_of(node).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts {};
    ts.tv_sec = sx.stx_btime.tv_sec;
    ts.tv_nsec = sx.stx_btime.tv_nsec;
    out.created = filetime_of(ts);
  } else {
    out.created = filetime_of(out.st.st_mtim);
  }
  return true;
}

std::int64_t end_of_file(const Node& node, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return 0;
  if (node.placeholder) return node.logical_size;
  return st.st_size;
}

void fill_file_id(FILE_ID_128& out, std::uint64_t id) {
  std::memset(&out, 0, sizeof out);
  for (int i = 0; i < 8; ++i) out.Identifier[i] = static_cast<BYTE>(id >> (8 * i));
}

std::u16string leaf_of(const Node& node) {
  const std::u16string full = winsim::windows_path_of(node);
  const auto slash = full.rfind(u'\\');
  return slash == std::u16string::npos ? full : full.substr(slash + 1);
}

// Updates the recorded paths of `node` and everything below it.
void renamed(State& s, const Node& node, const std::string& from, const std::string& to) {
  for (auto& [key, n] : s.nodes) {
    if (n->volume != node.volume) continue;
    if (n->rel == from) {
      n->rel = to;
    } else if (n->rel.starts_with(from + "/")) {
      n->rel = to + n->rel.substr(from.size());
    }
  }
}

std::expected<Located, DWORD> locate_nt_name(State& s, HANDLE root, std::u16string_view name) {
  if (root == nullptr) return winsim::locate(s, name);
  auto parent = winsim::file_of(s, root);
  if (!parent) return std::unexpected(ERROR_INVALID_HANDLE);
  auto where = locate_relative(*parent, name);
  if (!where) {
    switch (where.error()) {
      case STATUS_OBJECT_PATH_NOT_FOUND: return std::unexpected(ERROR_PATH_NOT_FOUND);
      case STATUS_OBJECT_NAME_INVALID: return std::unexpected(ERROR_INVALID_NAME);
      case STATUS_ACCESS_DENIED: return std::unexpected(ERROR_CANT_ACCESS_FILE);
      default: return std::unexpected(ERROR_INVALID_HANDLE);
    }
  }
  return *where;
}


}  // namespace
// Opens or creates what `where` names; Win32 errors.
}  // namespace velmora::win

namespace velmora::winsim {

using namespace velmora::win;

OpenRequest OpenRequest::win32(ACCESS_MASK access, DWORD share, DWORD disposition, DWORD flags) {
  OpenRequest rq;
  rq.access = access;
  rq.share = share;
  rq.disposition = disposition;
  rq.backup = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  rq.open_reparse = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  rq.delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  rq.no_recall = (flags & FILE_FLAG_OPEN_NO_RECALL) != 0;
  return rq;
}

bool copy_fault_reply(const FaultResult& fault, void* buffer, DWORD size, DWORD* returned) {
  if (!fault.reply || buffer == nullptr) return false;
  const DWORD n = static_cast<DWORD>(std::min<std::size_t>(fault.reply->size(), size));
  if (n > 0) std::memcpy(buffer, fault.reply->data(), n);
  if (returned) *returned = n;
  return true;
}

std::expected<HANDLE, DWORD> open_located(State& s, Located& where, const OpenRequest& rq) {
  auto file = std::make_shared<OpenFile>();
  file->volume = where.volume;
  file->process_id = s.process_id;
  file->access = expand_generic(rq.access);
  file->share = rq.share;
  file->no_recall = rq.no_recall;
  if (where.null_device) {
    file->volume = nullptr;
    file->null_device = true;
  }
  if (where.device) return winsim::add_handle(s, HandleEntry::of_file(file));

  const std::filesystem::path host = where.volume->host / where.rel();
  bool created = false;
  if (!where.exists) {
    if (rq.disposition == OPEN_EXISTING || rq.disposition == TRUNCATE_EXISTING) return std::unexpected(ERROR_FILE_NOT_FOUND);
    if (rq.create_directory) {
      if (::mkdir(host.c_str(), 0755) != 0) return std::unexpected(ERROR_ACCESS_DENIED);
    } else {
      const int fd = ::open(host.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return std::unexpected(ERROR_ACCESS_DENIED);
      ::close(fd);
    }
    created = true;
    ::lstat(host.c_str(), &where.st);
  } else if (rq.disposition == CREATE_NEW) {
    return std::unexpected(ERROR_FILE_EXISTS);
  }
  const bool is_link = S_ISLNK(where.st.st_mode);
  const bool is_dir = S_ISDIR(where.st.st_mode);
  if (is_link && !rq.open_reparse) return std::unexpected(ERROR_CANT_ACCESS_FILE);
  if (is_dir && !rq.backup) return std::unexpected(ERROR_ACCESS_DENIED);
  if (rq.directory_only && !is_dir) return std::unexpected(ERROR_DIRECTORY);
  if (rq.file_only && is_dir) return std::unexpected(ERROR_ACCESS_DENIED);

  auto node = winsim::node_for(s, *where.volume, where.rel());
  if (!node) return std::unexpected(ERROR_FILE_NOT_FOUND);
  if (created) {
    node->attributes |= rq.create_attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  }
  if (node->delete_pending) return std::unexpected(ERROR_ACCESS_DENIED);
  if (!created && !winsim::break_handle_oplocks(s, node, file->access)) return std::unexpected(ERROR_SHARING_VIOLATION);
  // The owner of a broken handle may have moved or deleted the item while
  // this open waited.
  if (!created && (node->rel != where.rel() || ::lstat(host.c_str(), &where.st) != 0))
    return std::unexpected(ERROR_FILE_NOT_FOUND);
  if (node->delete_pending) return std::unexpected(ERROR_ACCESS_DENIED);
  if (rq.delete_on_close && read_only_file(*node)) return std::unexpected(ERROR_ACCESS_DENIED);
  if (share_conflict(s, node, file->access, rq.share)) return std::unexpected(ERROR_SHARING_VIOLATION);
  if ((file->access & kWriteData) && (node->attributes & FILE_ATTRIBUTE_READONLY)) {
    return std::unexpected(ERROR_ACCESS_DENIED);
  }
  int flags = O_CLOEXEC | O_NOFOLLOW;
  if (is_link) {
    flags |= O_PATH;
  } else if (is_dir) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else {
    flags |= (file->access & kWriteData) ? O_RDWR : O_RDONLY;
  }
  file->fd = ::open(host.c_str(), flags);
  if (file->fd < 0) return std::unexpected(ERROR_ACCESS_DENIED);
  if (!created && !is_dir && (rq.disposition == CREATE_ALWAYS || rq.disposition == TRUNCATE_EXISTING)) {
    if (::ftruncate(file->fd, 0) != 0) {
      ::close(file->fd);
      return std::unexpected(ERROR_ACCESS_DENIED);
    }
    node->logical_size = 0;
    node->on_disk.clear();
    node->in_sync = false;
    winsim::record_change(*node, winsim::change::data_truncation);
    winsim::break_read_oplocks(s, node, file.get());
  }
  if (created) winsim::record_change(*node, winsim::change::file_create);
  file->node = node;
  file->delete_on_close = rq.delete_on_close;
  return winsim::add_handle(s, HandleEntry::of_file(file));
}

// Renames an open item to `target`; the rules of NTFS: same volume, never
// replacing unless asked, never replacing a folder or an open item.
DWORD rename_open(State& s, OpenFile& file, Located& target, bool replace, bool ignore_read_only) {
  if (!file.node) return ERROR_INVALID_PARAMETER;
  if (!(file.access & DELETE)) return ERROR_ACCESS_DENIED;
  if (target.volume != file.volume) return ERROR_NOT_SAME_DEVICE;
  auto node = file.node;
  const std::string from = node->rel;
  const std::string to_leaf = target.requested_leaf.empty() ? target.leaf : winsim::host_name(target.requested_leaf);
  const std::string to = target.parent_rel.empty() ? to_leaf : target.parent_rel + "/" + to_leaf;
  if (target.exists) {
    auto other = winsim::node_for(s, *target.volume, target.rel());
    if (other != node) {
      if (!replace) return ERROR_ALREADY_EXISTS;
      if (S_ISDIR(target.st.st_mode)) return ERROR_ACCESS_DENIED;
      // Replacing deletes the target: a read-only one stays.
      if (other && read_only_file(*other) && !ignore_read_only) return ERROR_ACCESS_DENIED;
      for (const auto& [value, entry] : s.handles) {
        if (open_on(entry, other)) return ERROR_ACCESS_DENIED;
      }
    }
  }
  if (from == to) return ERROR_SUCCESS;
  const std::filesystem::path src = winsim::host_of(*node);
  const std::filesystem::path dst = target.volume->host / to;
  // A change of letter case only renames the host entry to a name that does
  // not exist there yet, so "no replace" holds for it too.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), flags) != 0) {
    return errno == EEXIST ? ERROR_ALREADY_EXISTS : errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED;
  }
  renamed(s, *node, from, to);
  winsim::record_change(*node, winsim::change::rename_new_name);
  return ERROR_SUCCESS;
}

HANDLE Machine::open_as(DWORD process_id, std::u16string_view path, ACCESS_MASK access, DWORD share,
                       DWORD flags_and_attributes) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where) {
    SetLastError(where.error());
    return INVALID_HANDLE_VALUE;
  }
  const OpenRequest rq = OpenRequest::win32(access, share, OPEN_EXISTING, flags_and_attributes);
  auto opened = open_located(s, *where, rq);
  if (!opened) {
    SetLastError(opened.error());
    return INVALID_HANDLE_VALUE;
  }
  file_of(s, *opened)->process_id = process_id;
  return *opened;
}

}  // namespace velmora::winsim

namespace velmora::win {

using winsim::open_located;
using winsim::OpenRequest;
using winsim::rename_open;

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }
DWORD GetCurrentProcessId() { return state().process_id; }

BOOL CloseHandle(HANDLE handle) {
  State& s = state();
  std::unique_lock lock(s.mu);
  auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  // Modules are never closed this way, and protected handles only by
  // CfCloseHandle.
  if (it == s.handles.end() || it->second.kind == HandleEntry::Kind::module ||
      it->second.kind == HandleEntry::Kind::protected_file) {
    return fail(ERROR_INVALID_HANDLE);
  }
  HandleEntry entry = std::move(it->second);
  s.handles.erase(it);
  // A duplicated handle shares its file object: the object closes with the
  // last handle on it.
  if (entry.file) {
    for (const auto& [value, other] : s.handles)
      if (other.file == entry.file) return TRUE;
  }
  if (entry.file && entry.file->delete_on_close && entry.file->node && !entry.file->node->delete_pending) {
    // Delete-on-close of a placeholder asks the provider first, as the
    // platform does; a refusal leaves the item in place.
    if (winsim::ask_before_delete(lock, entry.file->node, entry.file->process_id) != ERROR_SUCCESS) {
      entry.file->delete_on_close = false;
    }
  }
  if (entry.file) winsim::close_open_file(s, *entry.file);
  return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (name != nullptr) {
    last_error = ERROR_NOT_SUPPORTED;  // named objects are not simulated yet
    return nullptr;
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  HandleEntry entry;
  entry.kind = HandleEntry::Kind::event;
  entry.signalled = std::make_shared<bool>(initial_state != FALSE);
  entry.manual_reset = manual_reset != FALSE;
  return winsim::add_handle(s, std::move(entry));
}

namespace {

BOOL set_event_state(HANDLE event, bool signalled) {
  State& s = state();
  std::lock_guard lock(s.mu);
  HandleEntry* entry = winsim::find_handle(s, event);
  if (entry == nullptr || entry->kind != HandleEntry::Kind::event) return fail(ERROR_INVALID_HANDLE);
  *entry->signalled = signalled;
  s.changed.notify_all();
  return TRUE;
}


// A rename through an open handle. The program's own rename of a
// placeholder in a connected root waits for the provider's answer first, as
// the platform makes it, and raises the completion after.
DWORD rename_by_handle(std::unique_lock<std::mutex>& lock, State& s, const std::shared_ptr<OpenFile>& open,
                       HANDLE root, std::u16string_view name, bool replace, bool ignore_read_only = false) {
  auto target = locate_nt_name(s, root, name);
  if (!target) return target.error();
  if (!(open->access & DELETE)) return ERROR_ACCESS_DENIED;
  const auto moving = open->node;
  const std::u16string source = winsim::windows_path_of(*moving);
  if (const DWORD answer = winsim::ask_before_rename(lock, moving, *target, open->process_id); answer != ERROR_SUCCESS)
    return answer;
  target = locate_nt_name(s, root, name);
  if (!target) return target.error();
  const DWORD error = rename_open(s, *open, *target, replace, ignore_read_only);
  if (error == ERROR_SUCCESS) winsim::notify_renamed(s, moving, *target, source, open->process_id);
  return error;
}

// Marks an open item for deletion, or clears the mark. A read-only file is
// not deleted unless the caller asks to ignore the attribute; the program's
// own delete of a placeholder in a connected root waits for the provider.
DWORD set_disposition(std::unique_lock<std::mutex>& lock, OpenFile& open, bool remove, bool ignore_read_only) {
  if (!(open.access & DELETE)) return ERROR_ACCESS_DENIED;
  Node& node = *open.node;
  if (remove && winsim::read_only_file(node) && !ignore_read_only) return ERROR_ACCESS_DENIED;
  if (remove && node.directory && !std::filesystem::is_empty(winsim::host_of(node))) return ERROR_DIR_NOT_EMPTY;
  if (remove && !node.delete_pending) {
    const DWORD answer = winsim::ask_before_delete(lock, open.node, open.process_id);
    if (answer != ERROR_SUCCESS) return answer;
  }
  node.delete_pending = remove;
  return ERROR_SUCCESS;
}

}  // namespace

BOOL SetEvent(HANDLE event) { return set_event_state(event, true); }
BOOL ResetEvent(HANDLE event) { return set_event_state(event, false); }

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  State& s = state();
  std::unique_lock lock(s.mu);
  HandleEntry* entry = winsim::find_handle(s, handle);
  if (entry == nullptr) {
    last_error = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  if (entry->kind != HandleEntry::Kind::event) return WAIT_OBJECT_0;
  // The entry may go while this thread waits; keep the state itself.
  const std::shared_ptr<bool> signalled = entry->signalled;
  const bool manual_reset = entry->manual_reset;
  auto ready = [&] { return *signalled; };
  if (milliseconds == INFINITE) {
    s.changed.wait(lock, ready);
  } else if (!s.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return WAIT_TIMEOUT;
  }
  if (!manual_reset) *signalled = false;
  return WAIT_OBJECT_0;
}

int CompareStringOrdinal(LPCWCH string1, int count1, LPCWCH string2, int count2, BOOL ignore_case) {
  if ((string1 == nullptr && count1 != 0) || (string2 == nullptr && count2 != 0)) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  auto view = [](LPCWCH text, int count) {
    if (count < 0) return std::u16string_view(text);
    return std::u16string_view(text, static_cast<std::size_t>(count));
  };
  const std::u16string_view a = view(string1, count1);
  const std::u16string_view b = view(string2, count2);
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = ignore_case ? winsim::fold_unit(a[i]) : a[i];
    const char16_t y = ignore_case ? winsim::fold_unit(b[i]) : b[i];
    if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (a.size() == b.size()) return CSTR_EQUAL;
  return a.size() < b.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

HRESULT RoInitialize(RO_INIT_TYPE init_type) {
  // One apartment per thread, shared with CoInitializeEx: the first call
  // enters it, later calls of the same kind answer S_FALSE, another kind is
  // refused.
  auto& apartment = winsim::thread_apartment();
  const int model = init_type == RO_INIT_SINGLETHREADED ? 1 : 0;
  if (apartment.model >= 0 && apartment.model != model) return RPC_E_CHANGED_MODE;
  apartment.model = model;
  return ++apartment.count == 1 ? S_OK : S_FALSE;
}

void SHChangeNotify(LONG event_id, UINT flags, LPCVOID item1, LPCVOID) {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::u16string path;
  if (flags == SHCNF_PATHW && item1 != nullptr) path = static_cast<const WCHAR*>(item1);
  s.shell_notices.emplace_back(event_id, std::move(path));
}

HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE) {
  if (auto f = winsim::before_fault("CreateFileW")) return reinterpret_cast<HANDLE>(f->value);
  State& s = state();
  HANDLE result = INVALID_HANDLE_VALUE;
  {
    std::lock_guard lock(s.mu);
    if (file_name == nullptr) {
      last_error = ERROR_INVALID_PARAMETER;
      return INVALID_HANDLE_VALUE;
    }
    auto where = winsim::locate(s, file_name);
    if (!where) {
      last_error = where.error();
      return INVALID_HANDLE_VALUE;
    }
    const OpenRequest rq = OpenRequest::win32(desired_access, share_mode, creation_disposition, flags_and_attributes);
    auto opened = open_located(s, *where, rq);
    if (!opened) {
      last_error = opened.error();
    } else {
      result = *opened;
      // A descriptor given with the call applies to an item it creates.
      if (!where->exists && security != nullptr && security->lpSecurityDescriptor != nullptr) {
        if (auto created = winsim::file_of(s, result); created && created->node)
          winsim::apply_creation_descriptor(s, *created->node, security->lpSecurityDescriptor);
      }
      last_error = (where->exists && (creation_disposition == OPEN_ALWAYS || creation_disposition == CREATE_ALWAYS))
                       ? ERROR_ALREADY_EXISTS
                       : ERROR_SUCCESS;
    }
  }
  return reinterpret_cast<HANDLE>(winsim::after_fault("CreateFileW", reinterpret_cast<std::int64_t>(result)));
}

namespace {

HANDLE open_file_by_id(HANDLE volume_hint, const FILE_ID_DESCRIPTOR* file_id, DWORD desired_access, DWORD share_mode,
                       DWORD flags_and_attributes) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.open_by_id_log.push_back({file_id ? file_id->dwSize : 0, file_id ? static_cast<int>(file_id->Type) : -1,
                              desired_access, share_mode, flags_and_attributes,
                              winsim::file_of(s, volume_hint) != nullptr});
  auto hint = winsim::file_of(s, volume_hint);
  if (!hint || hint->volume == nullptr) {
    last_error = ERROR_INVALID_HANDLE;
    return INVALID_HANDLE_VALUE;
  }
  if (file_id == nullptr || file_id->dwSize != sizeof(FILE_ID_DESCRIPTOR) ||
      (file_id->Type != FileIdType && file_id->Type != ExtendedFileIdType)) {
    last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  std::uint64_t wanted = 0;
  if (file_id->Type == FileIdType) {
    wanted = static_cast<std::uint64_t>(file_id->u.FileId.QuadPart);
  } else {
    for (int i = 0; i < 8; ++i) wanted |= static_cast<std::uint64_t>(file_id->u.ExtendedFileId.Identifier[i]) << (8 * i);
    for (int i = 8; i < 16; ++i) {
      if (file_id->u.ExtendedFileId.Identifier[i] != 0) wanted = 0;
    }
  }
  winsim::Volume& volume = *hint->volume;
  auto find = [&]() -> std::shared_ptr<Node> {
    for (const auto& [key, n] : s.nodes) {
      if (n->volume == &volume && n->file_id() == wanted) return n;
    }
    return nullptr;
  };
  auto node = find();
  if (!node) {
    // A miss walks the volume once, giving every item its id.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(volume.host, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = std::filesystem::relative(it->path(), volume.host).string();
      winsim::node_for(s, volume, rel);
    }
    node = find();
  }
  if (!node || node->delete_pending) {
    last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  Located where;
  where.volume = &volume;
  const auto slash = node->rel.rfind('/');
  where.parent_rel = slash == std::string::npos ? std::string() : node->rel.substr(0, slash);
  where.leaf = slash == std::string::npos ? node->rel : node->rel.substr(slash + 1);
  where.exists = ::lstat(winsim::host_of(*node).c_str(), &where.st) == 0;
  if (!where.exists) {
    last_error = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  const OpenRequest rq = OpenRequest::win32(desired_access, share_mode, OPEN_EXISTING, flags_and_attributes);
  auto opened = open_located(s, where, rq);
  if (!opened) {
    last_error = opened.error();
    return INVALID_HANDLE_VALUE;
  }
  return *opened;
}

}  // namespace

HANDLE OpenFileById(HANDLE volume_hint, const FILE_ID_DESCRIPTOR* file_id, DWORD desired_access, DWORD share_mode,
                    LPSECURITY_ATTRIBUTES, DWORD flags_and_attributes) {
  if (auto f = winsim::before_fault("OpenFileById")) {
    last_error = f->last_error;
    return reinterpret_cast<HANDLE>(f->value);
  }
  const HANDLE opened = open_file_by_id(volume_hint, file_id, desired_access, share_mode, flags_and_attributes);
  return reinterpret_cast<HANDLE>(winsim::after_fault("OpenFileById", reinterpret_cast<std::int64_t>(opened)));
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID buffer, DWORD buffer_size) {
  if (auto f = winsim::before_fault("GetFileInformationByHandleEx")) {
    if (winsim::copy_fault_reply(*f, buffer, buffer_size, nullptr)) return TRUE;
    return static_cast<BOOL>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open) return fail(ERROR_INVALID_HANDLE);
  if (!open->node || buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const Node& node = *open->node;
  ItemFacts facts;
  if (!item_facts(node, facts)) return fail(ERROR_FILE_NOT_FOUND);
  const struct stat& st = facts.st;
  switch (info_class) {
    case FileBasicInfo: {
      if (buffer_size < sizeof(FILE_BASIC_INFO)) return fail(ERROR_BAD_LENGTH);
      FILE_BASIC_INFO info{};
      info.CreationTime.QuadPart = facts.created;
      info.LastAccessTime.QuadPart = filetime_of(st.st_atim);
      info.LastWriteTime.QuadPart = filetime_of(st.st_mtim);
      info.ChangeTime.QuadPart = filetime_of(st.st_ctim);
      info.FileAttributes = winsim::attribute_bits(node, st);
      std::memcpy(buffer, &info, sizeof info);
      return TRUE;
    }
    case FileStandardInfo: {
      if (buffer_size < sizeof(FILE_STANDARD_INFO)) return fail(ERROR_BAD_LENGTH);
      FILE_STANDARD_INFO info{};
      info.AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
      info.EndOfFile.QuadPart = end_of_file(node, st);
      const DWORD links = S_ISDIR(st.st_mode) ? 1 : static_cast<DWORD>(st.st_nlink);
      // A delete-pending name no longer counts as a link.
      info.NumberOfLinks = node.delete_pending ? links - 1 : links;
      info.DeletePending = node.delete_pending ? 1 : 0;
      info.Directory = S_ISDIR(st.st_mode) ? 1 : 0;
      std::memcpy(buffer, &info, sizeof info);
      return TRUE;
    }
    case FileAttributeTagInfo: {
      if (buffer_size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return fail(ERROR_BAD_LENGTH);
      FILE_ATTRIBUTE_TAG_INFO info{};
      info.FileAttributes = winsim::attribute_bits(node, st);
      info.ReparseTag = winsim::reparse_tag_of(node, st);
      std::memcpy(buffer, &info, sizeof info);
      return TRUE;
    }
    case FileIdInfo: {
      if (buffer_size < sizeof(FILE_ID_INFO)) return fail(ERROR_BAD_LENGTH);
      FILE_ID_INFO info{};
      info.VolumeSerialNumber = node.volume->serial;
      fill_file_id(info.FileId, node.file_id());
      std::memcpy(buffer, &info, sizeof info);
      return TRUE;
    }
    case FileNameInfo:
    case FileNormalizedNameInfo: {
      if (buffer_size < sizeof(FILE_NAME_INFO)) return fail(ERROR_BAD_LENGTH);
      const std::u16string name = winsim::windows_path_of(node);
      const DWORD bytes = static_cast<DWORD>(name.size() * sizeof(WCHAR));
      auto* info = static_cast<FILE_NAME_INFO*>(buffer);
      info->FileNameLength = bytes;
      const DWORD room = buffer_size - static_cast<DWORD>(offsetof(FILE_NAME_INFO, FileName));
      std::memcpy(info->FileName, name.data(), std::min(room, bytes));
      if (room < bytes) return fail(ERROR_MORE_DATA);
      return TRUE;
    }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* out) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open) return fail(ERROR_INVALID_HANDLE);
  if (!open->node || out == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const Node& node = *open->node;
  ItemFacts facts;
  if (!item_facts(node, facts)) return fail(ERROR_FILE_NOT_FOUND);
  auto split = [](std::int64_t v, FILETIME& ft) {
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(v) >> 32);
  };
  *out = {};
  out->dwFileAttributes = winsim::attribute_bits(node, facts.st);
  split(facts.created, out->ftCreationTime);
  split(filetime_of(facts.st.st_atim), out->ftLastAccessTime);
  split(filetime_of(facts.st.st_mtim), out->ftLastWriteTime);
  out->dwVolumeSerialNumber = static_cast<DWORD>(node.volume->serial);
  const auto size = static_cast<std::uint64_t>(end_of_file(node, facts.st));
  out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out->nFileSizeLow = static_cast<DWORD>(size);
  out->nNumberOfLinks = S_ISDIR(facts.st.st_mode) ? 1 : static_cast<DWORD>(facts.st.st_nlink);
  out->nFileIndexHigh = static_cast<DWORD>(node.file_id() >> 32);
  out->nFileIndexLow = static_cast<DWORD>(node.file_id());
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID buffer, DWORD buffer_size) {
  if (auto f = winsim::before_fault("SetFileInformationByHandle")) return static_cast<BOOL>(f->value);
  State& s = state();
  std::unique_lock lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open) return fail(ERROR_INVALID_HANDLE);
  if (!open->node || buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
  Node& node = *open->node;
  switch (info_class) {
    case FileDispositionInfo:
    case FileDispositionInfoEx: {
      const bool extended = info_class == FileDispositionInfoEx;
      if (buffer_size < (extended ? sizeof(FILE_DISPOSITION_INFO_EX) : sizeof(FILE_DISPOSITION_INFO)))
        return fail(ERROR_BAD_LENGTH);
      // POSIX semantics (the name goes at once) is not modelled apart: the
      // item is delete-pending until its last handle closes either way.
      const DWORD flags = extended ? static_cast<FILE_DISPOSITION_INFO_EX*>(buffer)->Flags
                          : static_cast<FILE_DISPOSITION_INFO*>(buffer)->DeleteFile != 0 ? FILE_DISPOSITION_FLAG_DELETE
                                                                                             : 0;
      const DWORD error = set_disposition(lock, *open, (flags & FILE_DISPOSITION_FLAG_DELETE) != 0,
                                          (flags & FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE) != 0);
      return error == ERROR_SUCCESS ? TRUE : fail(error);
    }
    case FileRenameInfo:
    case FileRenameInfoEx: {
      if (buffer_size < sizeof(FILE_RENAME_INFO)) return fail(ERROR_BAD_LENGTH);
      const auto* info = static_cast<const FILE_RENAME_INFO*>(buffer);
      if (info->FileNameLength % 2 != 0 ||
          offsetof(FILE_RENAME_INFO, FileName) + info->FileNameLength > buffer_size) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      const std::u16string_view name(info->FileName, info->FileNameLength / 2);
      const DWORD flags = info_class == FileRenameInfoEx ? info->u.Flags
                          : info->u.ReplaceIfExists != 0 ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS
                                                         : 0;
      const DWORD error = rename_by_handle(lock, s, open, info->RootDirectory, name,
                                           (flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS) != 0,
                                           (flags & FILE_RENAME_FLAG_IGNORE_READONLY_ATTRIBUTE) != 0);
      return error == ERROR_SUCCESS ? TRUE : fail(error);
    }
    case FileBasicInfo: {
      if (buffer_size < sizeof(FILE_BASIC_INFO)) return fail(ERROR_BAD_LENGTH);
      if (!(open->access & FILE_WRITE_ATTRIBUTES)) return fail(ERROR_ACCESS_DENIED);
      const auto* info = static_cast<const FILE_BASIC_INFO*>(buffer);
      struct timespec times[2];
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_nsec = UTIME_OMIT;
      if (info->LastAccessTime.QuadPart > 0) times[0] = timespec_of(info->LastAccessTime.QuadPart);
      if (info->LastWriteTime.QuadPart > 0) times[1] = timespec_of(info->LastWriteTime.QuadPart);
      if (info->CreationTime.QuadPart > 0) node.created = info->CreationTime.QuadPart;
      ::utimensat(AT_FDCWD, winsim::host_of(node).c_str(), times, AT_SYMLINK_NOFOLLOW);
      if (info->FileAttributes != 0) {
        node.attributes = info->FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
      }
      winsim::record_change(node, winsim::change::basic_info);
      return TRUE;
    }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD buffer_length, DWORD flags) {
  if (auto f = winsim::before_fault("GetFinalPathNameByHandleW")) {
    // A reply here is the path's UTF-16 bytes, as many as the buffer takes.
    winsim::copy_fault_reply(*f, buffer, buffer_length * static_cast<DWORD>(sizeof(WCHAR)), nullptr);
    return static_cast<DWORD>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open) {
    last_error = ERROR_INVALID_HANDLE;
    return 0;
  }
  if (!open->node) {
    last_error = ERROR_INVALID_FUNCTION;
    return 0;
  }
  const winsim::Volume& volume = *open->node->volume;
  std::u16string below = open->node->rel.empty() ? u"\\" : winsim::windows_path_of(*open->node);
  std::u16string path;
  switch (flags & 0x7) {
    case VOLUME_NAME_DOS:
      path = volume.letter == 0 ? u"\\\\?\\UNC\\" + volume.share + below
                                : std::u16string(u"\\\\?\\") + volume.letter + u":" + below;
      break;
    case VOLUME_NAME_GUID:
      // A share has no volume GUID path.
      if (volume.letter == 0) {
        last_error = ERROR_PATH_NOT_FOUND;
        return 0;
      }
      path = u"\\\\?\\Volume" + volume.guid + below;
      break;
    case VOLUME_NAME_NT: path = u"\\Device\\HarddiskVolume" + winsim::to_utf16(std::to_string(volume.letter - u'A' + 1)) + below; break;
    case VOLUME_NAME_NONE: path = below; break;
    default:
      last_error = ERROR_INVALID_PARAMETER;
      return 0;
  }
  if (buffer == nullptr || buffer_length <= path.size()) return static_cast<DWORD>(path.size() + 1);
  std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
  buffer[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped) {
  State& s = state();
  std::unique_lock lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open) return fail(ERROR_INVALID_HANDLE);
  if (open->null_device) {
    if (bytes_read) *bytes_read = 0;
    if (overlapped != nullptr) complete_overlapped(s, *overlapped, 0);
    return TRUE;
  }
  if (!open->node || !(open->access & kReadData) || open->node->directory) return fail(ERROR_ACCESS_DENIED);
  std::int64_t offset = open->position;
  if (overlapped != nullptr) {
    offset = static_cast<std::int64_t>((static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                       overlapped->u.s.Offset);
  }
  auto node = open->node;
  if (winsim::range_locked(s, *open, offset, bytes_to_read, false)) return fail(ERROR_LOCK_VIOLATION);
  const std::int64_t size = node->placeholder ? node->logical_size : offset + bytes_to_read;
  const std::int64_t end = std::min<std::int64_t>(offset + bytes_to_read, size);
  if (node->placeholder && end > offset && !node->on_disk.covers(offset, end)) {
    // Without recall the platform will not fetch missing data.
    if (open->no_recall) return fail(ERROR_CLOUD_FILE_UNSUCCESSFUL);
    const DWORD error = winsim::hydrate(lock, node, offset, end - offset, open->process_id);
    if (error != ERROR_SUCCESS) return fail(error);
  }
  const ssize_t n = ::pread(open->fd, buffer, bytes_to_read, offset);
  if (n < 0) return fail(ERROR_ACCESS_DENIED);
  if (bytes_read) *bytes_read = static_cast<DWORD>(n);
  if (overlapped == nullptr) {
    open->position = offset + n;
  } else {
    complete_overlapped(s, *overlapped, static_cast<DWORD>(n));
  }
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written, LPOVERLAPPED overlapped) {
  // A full volume or a failing disk, as the tests script them.
  if (auto f = winsim::before_fault("WriteFile")) {
    last_error = f->last_error;
    return static_cast<BOOL>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open) return fail(ERROR_INVALID_HANDLE);
  if (open->null_device) {
    if (bytes_written) *bytes_written = bytes_to_write;
    if (overlapped != nullptr) complete_overlapped(s, *overlapped, bytes_to_write);
    return TRUE;
  }
  if (!open->node || !(open->access & kWriteData)) return fail(ERROR_ACCESS_DENIED);
  std::int64_t offset = open->position;
  if (overlapped != nullptr) {
    offset = static_cast<std::int64_t>((static_cast<std::uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                                       overlapped->u.s.Offset);
  }
  if (winsim::range_locked(s, *open, offset, bytes_to_write, true)) return fail(ERROR_LOCK_VIOLATION);
  struct stat before {};
  ::fstat(open->fd, &before);
  const std::int64_t old_size = open->node->placeholder ? open->node->logical_size : before.st_size;
  const ssize_t n = ::pwrite(open->fd, buffer, bytes_to_write, offset);
  if (n < 0) return fail(ERROR_ACCESS_DENIED);
  if (bytes_written) *bytes_written = static_cast<DWORD>(n);
  if (overlapped == nullptr) {
    open->position = offset + n;
  } else {
    complete_overlapped(s, *overlapped, static_cast<DWORD>(n));
  }
  Node& node = *open->node;
  if (node.placeholder) {
    // A local write makes the placeholder dirty: its data is on disk,
    // modified, and no longer in sync.
    node.on_disk.add(offset, offset + n);
    node.modified.add(offset, offset + n);
    node.logical_size = std::max<std::int64_t>(node.logical_size, offset + n);
    node.in_sync = false;
  }
  DWORD kinds = 0;
  if (offset < old_size && n > 0) kinds |= winsim::change::data_overwrite;
  if (offset + n > old_size) kinds |= winsim::change::data_extend;
  if (kinds != 0) winsim::record_change(node, kinds);
  // The first write through another handle is what breaks a read oplock.
  winsim::break_read_oplocks(s, open->node, open.get());
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait) {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (!winsim::file_of(s, file)) return fail(ERROR_INVALID_HANDLE);
  if (overlapped == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // Only an oplock request stays pending; it ends by a break, a cancel or
  // the close of its handle.
  auto pending = [&] { return static_cast<NTSTATUS>(overlapped->Internal) == STATUS_PENDING; };
  if (pending() && !wait) return fail(ERROR_IO_INCOMPLETE);
  s.changed.wait(lock, [&] { return !pending(); });
  if (bytes_transferred) *bytes_transferred = static_cast<DWORD>(overlapped->InternalHigh);
  const auto status = static_cast<NTSTATUS>(overlapped->Internal);
  if (status != STATUS_SUCCESS) return fail(RtlNtStatusToDosErrorNoTeb(status));
  return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open) return fail(ERROR_INVALID_HANDLE);
  if (winsim::cancel_oplock(s, *open, overlapped)) return TRUE;
  return fail(ERROR_NOT_FOUND);  // every read and write has already completed
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD move_method) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open || !open->node) return fail(ERROR_INVALID_HANDLE);
  std::int64_t base = 0;
  if (move_method == FILE_CURRENT) base = open->position;
  if (move_method == FILE_END) {
    struct stat st {};
    ::fstat(open->fd, &st);
    base = end_of_file(*open->node, st);
  }
  const std::int64_t target = base + distance.QuadPart;
  if (target < 0) return fail(ERROR_INVALID_PARAMETER);
  open->position = target;
  if (new_position) new_position->QuadPart = target;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  if (auto f = winsim::before_fault("FlushFileBuffers")) {
    last_error = f->last_error;
    return static_cast<BOOL>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file);
  if (!open || open->fd < 0) return fail(ERROR_INVALID_HANDLE);
  ::fsync(open->fd);
  return TRUE;
}

BOOL MoveFileExW(LPCWSTR existing_file_name, LPCWSTR new_file_name, DWORD flags) {
  if (auto f = winsim::before_fault("MoveFileExW")) return static_cast<BOOL>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (existing_file_name == nullptr || new_file_name == nullptr) return fail(ERROR_INVALID_PARAMETER);
  auto source = winsim::locate(s, existing_file_name);
  if (!source) return fail(source.error());
  if (!source->exists || source->device) return fail(ERROR_FILE_NOT_FOUND);
  auto target = winsim::locate(s, new_file_name);
  if (!target) return fail(target.error());
  if (target->device) return fail(ERROR_ACCESS_DENIED);
  if (target->volume != source->volume) return fail(ERROR_NOT_SAME_DEVICE);
  // The move opens its source for delete, as the platform does.
  OpenRequest rq;
  rq.access = DELETE;
  rq.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  rq.backup = true;
  rq.open_reparse = true;
  auto opened = open_located(s, *source, rq);
  if (!opened) return fail(opened.error());
  HandleEntry entry = s.handles.at(reinterpret_cast<std::uintptr_t>(*opened));
  s.handles.erase(reinterpret_cast<std::uintptr_t>(*opened));
  const DWORD error = rename_open(s, *entry.file, *target, (flags & MOVEFILE_REPLACE_EXISTING) != 0);
  winsim::close_open_file(s, *entry.file);
  return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL ReplaceFileW(LPCWSTR replaced_file_name, LPCWSTR replacement_file_name, LPCWSTR backup_file_name, DWORD,
                  LPVOID, LPVOID) {
  if (auto f = winsim::before_fault("ReplaceFileW")) return static_cast<BOOL>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (replaced_file_name == nullptr || replacement_file_name == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (backup_file_name != nullptr) return fail(ERROR_NOT_SUPPORTED);
  auto replaced = winsim::locate(s, replaced_file_name);
  auto replacement = winsim::locate(s, replacement_file_name);
  if (!replaced) return fail(replaced.error());
  if (!replacement) return fail(replacement.error());
  if (!replaced->exists || !replacement->exists || replacement->device) return fail(ERROR_FILE_NOT_FOUND);
  if (replaced->device) return fail(ERROR_ACCESS_DENIED);
  if (replaced->volume != replacement->volume) return fail(ERROR_NOT_SAME_DEVICE);
  OpenRequest rq;
  rq.access = DELETE;
  rq.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ItemFacts old_facts;
  auto old_node = winsim::node_for(s, *replaced->volume, replaced->rel());
  if (!old_node || !item_facts(*old_node, old_facts)) return fail(ERROR_FILE_NOT_FOUND);
  auto opened = open_located(s, *replacement, rq);
  if (!opened) return fail(opened.error());
  HandleEntry entry = s.handles.at(reinterpret_cast<std::uintptr_t>(*opened));
  s.handles.erase(reinterpret_cast<std::uintptr_t>(*opened));
  const DWORD error = rename_open(s, *entry.file, *replaced, true);
  // The replaced file's creation time survives, as the platform keeps it.
  if (error == ERROR_SUCCESS) entry.file->node->created = old_facts.created;
  winsim::close_open_file(s, *entry.file);
  return error == ERROR_SUCCESS ? TRUE : fail(error);
}

BOOL GetVolumePathNameW(LPCWSTR file_name, LPWSTR volume_path_name, DWORD buffer_length) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (file_name == nullptr || volume_path_name == nullptr) return fail(ERROR_INVALID_PARAMETER);
  auto where = winsim::locate(s, file_name);
  if (!where) return fail(where.error());
  const std::u16string_view name(file_name);
  std::u16string root;
  if (name.starts_with(u"\\\\?\\Volume{") || name.starts_with(u"\\\\?\\volume{")) {
    root = u"\\\\?\\Volume" + where->volume->guid + u"\\";
  } else if (where->volume->letter == 0) {
    root = u"\\\\" + where->volume->share + u"\\";
  } else {
    root = std::u16string(1, where->volume->letter) + u":\\";
  }
  if (buffer_length <= root.size()) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(volume_path_name, root.data(), root.size() * sizeof(WCHAR));
  volume_path_name[root.size()] = 0;
  return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR root_path_name, LPWSTR volume_name_buffer, DWORD volume_name_size,
                           LPDWORD volume_serial_number, LPDWORD maximum_component_length, LPDWORD file_system_flags,
                           LPWSTR file_system_name_buffer, DWORD file_system_name_size) {
  if (auto f = winsim::before_fault("GetVolumeInformationW")) return static_cast<BOOL>(f->value);
  State& s = state();
  std::lock_guard lock(s.mu);
  if (root_path_name == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const std::u16string_view root(root_path_name);
  if (root.empty() || root.back() != u'\\') return fail(ERROR_INVALID_NAME);
  auto where = winsim::locate(s, root);
  if (!where) return fail(where.error());
  if (where->null_device || !where->parent_rel.empty() || !where->leaf.empty()) return fail(ERROR_DIR_NOT_ROOT);
  const winsim::Volume& volume = *where->volume;
  if (volume_name_buffer != nullptr && volume_name_size > 0) volume_name_buffer[0] = 0;
  if (volume_serial_number) *volume_serial_number = static_cast<DWORD>(volume.serial);
  if (maximum_component_length) *maximum_component_length = 255;
  if (file_system_flags) *file_system_flags = 0x03E700FF;
  if (file_system_name_buffer != nullptr) {
    if (file_system_name_size <= volume.file_system.size()) return fail(ERROR_BAD_LENGTH);
    std::memcpy(file_system_name_buffer, volume.file_system.data(), volume.file_system.size() * sizeof(WCHAR));
    file_system_name_buffer[volume.file_system.size()] = 0;
  }
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size, LPVOID out_buffer,
                     DWORD out_buffer_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped) {
  if (auto f = winsim::before_fault("DeviceIoControl")) {
    if (winsim::copy_fault_reply(*f, out_buffer, out_buffer_size, bytes_returned)) return TRUE;
    return static_cast<BOOL>(f->value);
  }
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, device);
  if (!open) return fail(ERROR_INVALID_HANDLE);
  if (open->volume == nullptr) return fail(ERROR_INVALID_FUNCTION);
  if (io_control_code == FSCTL_REQUEST_OPLOCK) {
    return winsim::request_oplock(s, *open, in_buffer, in_buffer_size, out_buffer, out_buffer_size, overlapped);
  }
  winsim::Volume& volume = *open->volume;
  if (io_control_code == FSCTL_QUERY_USN_JOURNAL) {
    if (!volume.journal_enabled) return fail(ERROR_JOURNAL_NOT_ACTIVE);
    if (out_buffer == nullptr || out_buffer_size < sizeof(USN_JOURNAL_DATA_V0)) return fail(ERROR_INSUFFICIENT_BUFFER);
    USN_JOURNAL_DATA_V2 data{};
    data.UsnJournalID = volume.journal_id;
    data.FirstUsn = 0;
    data.NextUsn = volume.next_usn;
    data.LowestValidUsn = 0;
    data.MaxUsn = 0x7FFFFFFFFFFF0000;
    data.MaximumSize = 32 << 20;
    data.AllocationDelta = 8 << 20;
    data.MinSupportedMajorVersion = 2;
    data.MaxSupportedMajorVersion = 3;
    const DWORD size = out_buffer_size >= sizeof(USN_JOURNAL_DATA_V2)   ? sizeof(USN_JOURNAL_DATA_V2)
                       : out_buffer_size >= sizeof(USN_JOURNAL_DATA_V1) ? sizeof(USN_JOURNAL_DATA_V1)
                                                                        : sizeof(USN_JOURNAL_DATA_V0);
    std::memcpy(out_buffer, &data, size);
    if (bytes_returned) *bytes_returned = size;
    return TRUE;
  }
  if (io_control_code == FSCTL_READ_FILE_USN_DATA) {
    if (!open->node) return fail(ERROR_INVALID_PARAMETER);
    if (!volume.journal_enabled) return fail(ERROR_JOURNAL_NOT_ACTIVE);
    winsim::notice_outside_change(*open->node);
    READ_FILE_USN_DATA wanted{2, 2};
    if (in_buffer != nullptr && in_buffer_size >= sizeof wanted) std::memcpy(&wanted, in_buffer, sizeof wanted);
    int version = volume.usn_major_version;
    if (version > wanted.MaxMajorVersion) version = wanted.MaxMajorVersion;
    if (version < wanted.MinMajorVersion || version < 2 || version > 3) return fail(ERROR_INVALID_PARAMETER);
    const Node& node = *open->node;
    const std::u16string name = leaf_of(node);
    const std::size_t name_offset = version == 2 ? offsetof(USN_RECORD_V2, FileName) : offsetof(USN_RECORD_V3, FileName);
    const std::size_t name_bytes = name.size() * sizeof(WCHAR);
    const std::size_t record = (name_offset + name_bytes + 7) & ~std::size_t{7};
    if (out_buffer == nullptr || out_buffer_size < record) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::uint64_t parent_id = 0;
    if (!node.rel.empty()) {
      const auto slash = node.rel.rfind('/');
      auto parent = winsim::node_for(s, volume, slash == std::string::npos ? std::string() : node.rel.substr(0, slash));
      if (parent) parent_id = parent->file_id();
    }
    std::memset(out_buffer, 0, record);
    auto* bytes = static_cast<std::uint8_t*>(out_buffer);
    ItemFacts facts;
    item_facts(node, facts);
    if (version == 2) {
      USN_RECORD_V2 r{};
      r.RecordLength = static_cast<DWORD>(record);
      r.MajorVersion = 2;
      r.FileReferenceNumber = node.file_id();
      r.ParentFileReferenceNumber = parent_id;
      r.Usn = node.usn;
      r.FileAttributes = winsim::attribute_bits(node, facts.st);
      r.FileNameLength = static_cast<WORD>(name_bytes);
      r.FileNameOffset = static_cast<WORD>(name_offset);
      std::memcpy(bytes, &r, name_offset);
    } else {
      USN_RECORD_V3 r{};
      r.RecordLength = static_cast<DWORD>(record);
      r.MajorVersion = 3;
      fill_file_id(r.FileReferenceNumber, node.file_id());
      fill_file_id(r.ParentFileReferenceNumber, parent_id);
      r.Usn = node.usn;
      r.FileAttributes = winsim::attribute_bits(node, facts.st);
      r.FileNameLength = static_cast<WORD>(name_bytes);
      r.FileNameOffset = static_cast<WORD>(name_offset);
      std::memcpy(bytes, &r, name_offset);
    }
    std::memcpy(bytes + name_offset, name.data(), name_bytes);
    if (bytes_returned) *bytes_returned = static_cast<DWORD>(record);
    return TRUE;
  }
  return fail(ERROR_INVALID_FUNCTION);
}

NTSTATUS NtCreateFile(PHANDLE file_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes,
                      PIO_STATUS_BLOCK io_status_block, PLARGE_INTEGER, ULONG file_attributes, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, PVOID, ULONG) {
  if (auto f = winsim::before_fault("NtCreateFile")) return static_cast<NTSTATUS>(f->value);
  if (file_handle == nullptr || object_attributes == nullptr || io_status_block == nullptr ||
      object_attributes->ObjectName == nullptr || object_attributes->Length != sizeof(OBJECT_ATTRIBUTES)) {
    return STATUS_INVALID_PARAMETER;
  }
  const UNICODE_STRING& name = *object_attributes->ObjectName;
  if (name.Length % 2 != 0 || name.Length > name.MaximumLength || (name.Length > 0 && name.Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  State& s = state();
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard lock(s.mu);
    const std::u16string_view text(name.Buffer, name.Length / 2);
    // Names match case-insensitively whether or not the caller asks: the
    // system's default makes every lookup on NTFS ignore case.
    auto where = locate_nt_name(s, object_attributes->RootDirectory, text);
    if (!where) {
      status = where.error() == ERROR_INVALID_HANDLE ? STATUS_INVALID_HANDLE : status_of(where.error());
    } else {
      OpenRequest rq;
      rq.access = desired_access;
      rq.share = share_access;
      switch (create_disposition) {
        case FILE_OPEN: rq.disposition = OPEN_EXISTING; break;
        case FILE_CREATE: rq.disposition = CREATE_NEW; break;
        case FILE_OPEN_IF: rq.disposition = OPEN_ALWAYS; break;
        case FILE_OVERWRITE: rq.disposition = TRUNCATE_EXISTING; break;
        case FILE_OVERWRITE_IF:
        case FILE_SUPERSEDE: rq.disposition = CREATE_ALWAYS; break;
        default: return STATUS_INVALID_PARAMETER;
      }
      rq.backup = true;
      rq.open_reparse = (create_options & FILE_OPEN_REPARSE_POINT) != 0;
      rq.directory_only = (create_options & FILE_DIRECTORY_FILE) != 0;
      rq.file_only = (create_options & FILE_NON_DIRECTORY_FILE) != 0;
      rq.create_directory = rq.directory_only;
      rq.delete_on_close = (create_options & FILE_DELETE_ON_CLOSE) != 0;
      rq.no_recall = (create_options & FILE_OPEN_NO_RECALL) != 0;
      rq.create_attributes = file_attributes;
      const bool existed = where->exists;
      auto opened = open_located(s, *where, rq);
      if (!opened) {
        status = status_of(opened.error());
      } else {
        *file_handle = *opened;
        io_status_block->u.Status = STATUS_SUCCESS;
        io_status_block->Information = existed ? FILE_OPENED : FILE_CREATED;
      }
    }
  }
  return static_cast<NTSTATUS>(winsim::after_fault("NtCreateFile", status));
}

NTSTATUS NtWaitForSingleObject(HANDLE handle, BOOLEAN, PLARGE_INTEGER) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return winsim::find_handle(s, handle) == nullptr ? STATUS_INVALID_HANDLE : STATUS_SUCCESS;
}

NTSTATUS NtSetInformationFile(HANDLE file_handle, PIO_STATUS_BLOCK io_status_block, PVOID file_information,
                              ULONG length, FILE_INFORMATION_CLASS file_information_class) {
  if (auto f = winsim::before_fault("NtSetInformationFile")) return static_cast<NTSTATUS>(f->value);
  State& s = state();
  std::unique_lock lock(s.mu);
  auto open = winsim::file_of(s, file_handle);
  if (!open) return STATUS_INVALID_HANDLE;
  if (file_information == nullptr || io_status_block == nullptr || !open->node) return STATUS_INVALID_PARAMETER;
  if (file_information_class == FileRenameInformation) {
    if (length < sizeof(FILE_RENAME_INFORMATION)) return STATUS_INVALID_PARAMETER;
    const auto* info = static_cast<const FILE_RENAME_INFORMATION*>(file_information);
    if (info->FileNameLength % 2 != 0 || offsetof(FILE_RENAME_INFORMATION, FileName) + info->FileNameLength > length) {
      return STATUS_INVALID_PARAMETER;
    }
    const std::u16string_view name(info->FileName, info->FileNameLength / 2);
    const DWORD error = rename_by_handle(lock, s, open, info->RootDirectory, name, info->u.ReplaceIfExists != 0);
    io_status_block->u.Status = status_of(error);
    io_status_block->Information = 0;
    return status_of(error);
  }
  if (file_information_class == FileDispositionInformation) {
    if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return STATUS_INVALID_PARAMETER;
    if (!(open->access & DELETE)) return STATUS_ACCESS_DENIED;
    const bool remove = static_cast<const FILE_DISPOSITION_INFORMATION*>(file_information)->DeleteFile != 0;
    if (remove && winsim::read_only_file(*open->node)) return STATUS_CANNOT_DELETE;
    const DWORD error = set_disposition(lock, *open, remove, false);
    if (error == ERROR_DIR_NOT_EMPTY) return STATUS_DIRECTORY_NOT_EMPTY;
    if (error == ERROR_CLOUD_FILE_UNSUCCESSFUL) return STATUS_CLOUD_FILE_UNSUCCESSFUL;
    if (error != ERROR_SUCCESS) return STATUS_CANCELLED;
    io_status_block->u.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS NtQueryDirectoryFile(HANDLE file_handle, HANDLE event, PVOID apc_routine, PVOID apc_context,
                              PIO_STATUS_BLOCK io_status_block, PVOID file_information, ULONG length,
                              FILE_INFORMATION_CLASS file_information_class, BOOLEAN return_single_entry,
                              PUNICODE_STRING file_name, BOOLEAN restart_scan) {
  if (auto f = winsim::before_fault("NtQueryDirectoryFile")) return static_cast<NTSTATUS>(f->value);
  if (event != nullptr || apc_routine != nullptr || apc_context != nullptr) return STATUS_NOT_SUPPORTED;
  if (io_status_block == nullptr || file_information == nullptr) return STATUS_INVALID_PARAMETER;
  if (file_information_class != FileIdBothDirectoryInformation) return STATUS_INVALID_PARAMETER;
  constexpr ULONG kFixed = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
  if (length < kFixed) return STATUS_INFO_LENGTH_MISMATCH;
  State& s = state();
  std::lock_guard lock(s.mu);
  auto open = winsim::file_of(s, file_handle);
  if (!open) return STATUS_INVALID_HANDLE;
  if (!open->node || !open->node->directory) return STATUS_INVALID_PARAMETER;
  if (!(open->access & FILE_LIST_DIRECTORY)) return STATUS_ACCESS_DENIED;
  const bool first_call = !open->listing.has_value();
  if (first_call || restart_scan) {
    std::vector<std::pair<std::u16string, std::string>> entries;
    for (const auto& e : std::filesystem::directory_iterator(winsim::host_of(*open->node))) {
      const std::string name = e.path().filename().string();
      entries.emplace_back(winsim::fold(winsim::windows_name(name)), name);
    }
    std::sort(entries.begin(), entries.end());
    std::optional<std::u16string> pattern;
    if (file_name != nullptr && file_name->Length > 0) {
      pattern = std::u16string(file_name->Buffer, file_name->Length / 2);
      if (*pattern == u"*") pattern.reset();
    }
    std::vector<std::string> names;
    if (!pattern) {
      names.push_back(".");
      names.push_back("..");
    }
    for (const auto& [folded, name] : entries) {
      if (!pattern || winsim::equal_folded(*pattern, winsim::windows_name(name))) names.push_back(name);
    }
    // The cursor keeps the names still to return, last first.
    std::reverse(names.begin(), names.end());
    open->listing = std::move(names);
    if (open->listing->empty()) {
      io_status_block->u.Status = pattern ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
      return io_status_block->u.Status;
    }
  }
  auto& pending = *open->listing;
  if (pending.empty()) {
    io_status_block->u.Status = STATUS_NO_MORE_FILES;
    io_status_block->Information = 0;
    return STATUS_NO_MORE_FILES;
  }
  auto* out = static_cast<std::uint8_t*>(file_information);
  ULONG used = 0;
  FILE_ID_BOTH_DIR_INFORMATION* previous = nullptr;
  while (!pending.empty()) {
    const std::string name = pending.back();
    const std::u16string wide = winsim::windows_name(name);
    const ULONG entry_size = kFixed + static_cast<ULONG>(wide.size() * sizeof(WCHAR));
    const ULONG start = (used + 7) & ~ULONG{7};
    if (start + entry_size > length) {
      if (used == 0) {
        io_status_block->u.Status = STATUS_BUFFER_OVERFLOW;
        io_status_block->Information = 0;
        return STATUS_BUFFER_OVERFLOW;
      }
      break;
    }
    std::string rel = open->node->rel;
    if (name != "." && name != "..") rel = rel.empty() ? name : rel + "/" + name;
    std::shared_ptr<Node> node = name == ".." ? nullptr : winsim::node_for(s, *open->node->volume, rel);
    FILE_ID_BOTH_DIR_INFORMATION info{};
    ItemFacts facts;
    if (node && item_facts(*node, facts)) {
      info.CreationTime.QuadPart = facts.created;
      info.LastAccessTime.QuadPart = filetime_of(facts.st.st_atim);
      info.LastWriteTime.QuadPart = filetime_of(facts.st.st_mtim);
      info.ChangeTime.QuadPart = filetime_of(facts.st.st_ctim);
      info.EndOfFile.QuadPart = end_of_file(*node, facts.st);
      info.AllocationSize.QuadPart = static_cast<LONGLONG>(facts.st.st_blocks) * 512;
      info.FileAttributes = winsim::attribute_bits(*node, facts.st);
      info.EaSize = winsim::reparse_tag_of(*node, facts.st);  // the platform reports the tag here for reparse points
      info.FileId.QuadPart = static_cast<LONGLONG>(node->file_id());
    } else {
      info.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    }
    info.FileNameLength = static_cast<ULONG>(wide.size() * sizeof(WCHAR));
    std::memcpy(out + start, &info, kFixed);
    std::memcpy(out + start + kFixed, wide.data(), wide.size() * sizeof(WCHAR));
    if (previous != nullptr) {
      previous->NextEntryOffset = static_cast<ULONG>(out + start - reinterpret_cast<std::uint8_t*>(previous));
    }
    previous = reinterpret_cast<FILE_ID_BOTH_DIR_INFORMATION*>(out + start);
    used = start + entry_size;
    pending.pop_back();
    if (return_single_entry) break;
  }
  io_status_block->u.Status = STATUS_SUCCESS;
  io_status_block->Information = used;
  return STATUS_SUCCESS;
}

ULONG RtlNtStatusToDosErrorNoTeb(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_PENDING: return ERROR_IO_PENDING;
    case STATUS_TIMEOUT: return WAIT_TIMEOUT;
    case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_PATH_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
    case STATUS_SHARING_VIOLATION: return ERROR_SHARING_VIOLATION;
    case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
    case STATUS_DELETE_PENDING: return ERROR_ACCESS_DENIED;
    case STATUS_INVALID_HANDLE: return ERROR_INVALID_HANDLE;
    case STATUS_OBJECT_TYPE_MISMATCH: return ERROR_INVALID_HANDLE;
    case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case STATUS_OBJECT_NAME_INVALID: return ERROR_INVALID_NAME;
    case STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
    case STATUS_NOT_A_DIRECTORY: return ERROR_DIRECTORY;
    case STATUS_FILE_IS_A_DIRECTORY: return ERROR_ACCESS_DENIED;
    case STATUS_DIRECTORY_NOT_EMPTY: return ERROR_DIR_NOT_EMPTY;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
    case STATUS_CLOUD_FILE_UNSUCCESSFUL: return ERROR_CLOUD_FILE_UNSUCCESSFUL;
    case STATUS_NO_MORE_FILES: return ERROR_NO_MORE_FILES;
    case STATUS_NO_SUCH_FILE: return ERROR_FILE_NOT_FOUND;
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}

}  // namespace velmora::win
