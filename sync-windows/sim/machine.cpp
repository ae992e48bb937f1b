#include "sim/machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/meta_store.h"
#include "sim/oplocks.h"
#include "sim/state.h"
#include "sim/text.h"

namespace velmora::winsim {

namespace {

[[noreturn]] void setup_failure(std::string_view what, std::u16string_view path) {
  throw std::runtime_error(std::string(what) + ": " + to_utf8(path).value_or("<invalid UTF-16>"));
}

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

Volume* volume_by_letter(State& s, char16_t letter) {
  const char16_t upper = fold_unit(letter);
  for (auto& v : s.volumes) {
    if (v->letter == upper) return v.get();
  }
  return nullptr;
}

// The share named at the start of `rest` ("server\share…"); `rest` then
// keeps what follows the share name.
Volume* volume_by_share(State& s, std::u16string_view& rest) {
  const std::size_t server_end = rest.find_first_of(u"\\/");
  if (server_end == 0 || server_end == std::u16string_view::npos) return nullptr;
  std::size_t share_end = rest.find_first_of(u"\\/", server_end + 1);
  if (share_end == server_end + 1) return nullptr;
  if (share_end == std::u16string_view::npos) share_end = rest.size();
  std::u16string name(rest.substr(0, share_end));
  name[server_end] = u'\\';
  for (auto& v : s.volumes) {
    if (!v->share.empty() && equal_folded(v->share, name)) {
      rest = rest.substr(share_end);
      return v.get();
    }
  }
  return nullptr;
}

Volume* volume_by_guid(State& s, std::u16string_view guid) {
  for (auto& v : s.volumes) {
    if (equal_folded(v->guid, guid)) return v.get();
  }
  return nullptr;
}

std::vector<std::u16string> split_verbatim(std::u16string_view rest, bool& bad) {
  std::vector<std::u16string> out;
  std::size_t i = 0;
  if (!rest.empty() && rest[0] == u'\\') i = 1;
  while (i < rest.size()) {
    const std::size_t next = rest.find(u'\\', i);
    const std::size_t end = next == std::u16string_view::npos ? rest.size() : next;
    const std::u16string_view part = rest.substr(i, end - i);
    if (part.empty() || part == u"." || part == u"..") {
      bad = true;
      return out;
    }
    out.emplace_back(part);
    if (next == std::u16string_view::npos) break;
    i = next + 1;
  }
  return out;
}

// The Win32 normalisation of a non-verbatim path: both separators, "." and
// ".." resolved (never above the volume root), trailing dots and spaces of
// each component dropped.
std::vector<std::u16string> split_normalised(std::u16string_view rest) {
  std::vector<std::u16string> out;
  std::u16string part;
  auto flush = [&] {
    while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) {
      if (part == u"." || part == u"..") break;
      part.pop_back();
    }
    if (part == u"..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != u".") {
      out.push_back(part);
    }
    part.clear();
  };
  for (char16_t c : rest) {
    if (is_separator(c)) {
      flush();
    } else {
      part.push_back(c);
    }
  }
  flush();
  return out;
}

// A DOS device name ("CON", "NUL", "COM1", …): the part before the first
// dot, without trailing spaces, in any letter case. Win32 path conversion
// turns a non-verbatim path ending in one into the device itself.
enum class DosDevice { none, null, other };

DosDevice dos_device_of(std::u16string_view name) {
  std::u16string base(name.substr(0, name.find(u'.')));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  for (char16_t& c : base) c = fold_unit(c);
  if (base == u"NUL") return DosDevice::null;
  if (base == u"CON" || base == u"PRN" || base == u"AUX") return DosDevice::other;
  if (base.size() == 4 && (base.starts_with(u"COM") || base.starts_with(u"LPT")) && base[3] >= u'1' && base[3] <= u'9')
    return DosDevice::other;
  return DosDevice::none;
}

}  // namespace

std::string host_name(std::u16string_view name) {
  if (auto utf8 = to_utf8(name); utf8 && utf8->size() <= 255) return *utf8;
  // FNV-1a over the UTF-16 units: a short, stable host name.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char16_t unit : name) {
    hash = (hash ^ (unit & 0xFF)) * 0x100000001b3ull;
    hash = (hash ^ (unit >> 8)) * 0x100000001b3ull;
  }
  char escaped[32];
  std::snprintf(escaped, sizeof escaped, "~vlmname-%016llx", static_cast<unsigned long long>(hash));
  state().long_names[escaped] = std::u16string(name);
  return escaped;
}

std::u16string windows_name(std::string_view host) {
  const auto& names = state().long_names;
  if (auto it = names.find(host); it != names.end()) return it->second;
  return to_utf16(host);
}

std::u16string windows_path_of_rel(std::string_view rel) {
  std::u16string out;
  std::size_t i = 0;
  while (i < rel.size()) {
    const std::size_t slash = rel.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    out += u'\\';
    out += windows_name(rel.substr(i, end - i));
    i = end + 1;
  }
  return out.empty() ? u"\\" : out;
}

namespace {

// The entry of `dir` named `name`: the exact name first, else the one entry
// equal under upper-case folding. Empty when there is none.
std::string find_entry(const std::filesystem::path& dir, std::u16string_view name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> folded_matches;
  std::string exact;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const std::u16string wide = windows_name(entry);
    if (wide == name) {
      exact = entry;
      break;
    }
    if (equal_folded(wide, name)) folded_matches.emplace_back(entry);
  }
  ::closedir(d);
  if (!exact.empty()) return exact;
  if (folded_matches.empty()) return {};
  std::sort(folded_matches.begin(), folded_matches.end());
  return folded_matches.front();
}

std::int64_t btime_of(const std::filesystem::path& host, dev_t& dev, ino_t& ino, bool& is_dir) {
  struct statx sx {};
  if (::statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
  dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  ino = sx.stx_ino;
  is_dir = S_ISDIR(sx.stx_mode);
  if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
  return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
}

std::u16string guid_text(std::uint32_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08x-5eed-4a11-9c3e-%012llx}", 0x7e57b000u + n, 0xc0ffee000ull + n);
  return to_utf16(buf);
}

}  // namespace

// ---- ranges ---------------------------------------------------------------

void RangeSet::add(std::int64_t begin, std::int64_t end) {
  if (begin >= end) return;
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= begin) {
      begin = prev->first;
      end = std::max(end, prev->second);
      it = ranges_.erase(prev);
    }
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_[begin] = end;
}

void RangeSet::remove(std::int64_t begin, std::int64_t end) {
  if (begin >= end) return;
  std::map<std::int64_t, std::int64_t> kept;
  for (const auto& [b, e] : ranges_) {
    if (e <= begin || b >= end) {
      kept[b] = e;
      continue;
    }
    if (b < begin) kept[b] = begin;
    if (e > end) kept[end] = e;
  }
  ranges_ = std::move(kept);
}

bool RangeSet::covers(std::int64_t begin, std::int64_t end) const {
  if (begin >= end) return true;
  auto it = ranges_.upper_bound(begin);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= begin && it->second >= end;
}

std::int64_t RangeSet::total() const {
  std::int64_t sum = 0;
  for (const auto& [b, e] : ranges_) sum += e - b;
  return sum;
}

// ---- shared helpers -------------------------------------------------------

State& state() {
  static State s;
  return s;
}

win::CF_CALLBACK Connection::callback(win::CF_CALLBACK_TYPE type) const {
  for (const auto& reg : callbacks) {
    if (reg.Type == type) return reg.Callback;
  }
  return nullptr;
}

bool valid_name(std::u16string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char16_t c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case u'"': case u'*': case u':': case u'<': case u'>': case u'?': case u'|': case u'/': case u'\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::expected<Located, win::DWORD> locate(State& s, std::u16string_view path) {
  if (path.empty()) return std::unexpected(win::ERROR_PATH_NOT_FOUND);
  Located out;
  std::vector<std::u16string> parts;
  const bool verbatim = path.starts_with(u"\\\\?\\") || path.starts_with(u"\\??\\");
  if (verbatim) {
    std::u16string_view rest = path.substr(4);
    if (rest.size() >= 4 && equal_folded(rest.substr(0, 4), u"UNC\\")) {
      rest = rest.substr(4);
      out.volume = volume_by_share(s, rest);
      if (out.volume == nullptr) return std::unexpected(win::ERROR_BAD_NETPATH);
    } else if (rest.size() >= 7 && equal_folded(rest.substr(0, 7), u"Volume{")) {
      const std::size_t close = rest.find(u'}');
      if (close == std::u16string_view::npos) return std::unexpected(win::ERROR_INVALID_NAME);
      out.volume = volume_by_guid(s, rest.substr(6, close - 5));
      rest = rest.substr(close + 1);
    } else if (rest.size() >= 2 && rest[1] == u':') {
      out.volume = volume_by_letter(s, rest[0]);
      rest = rest.substr(2);
    } else {
      return std::unexpected(win::ERROR_INVALID_NAME);
    }
    if (out.volume == nullptr) return std::unexpected(win::ERROR_PATH_NOT_FOUND);
    if (rest.empty()) {
      out.device = true;
      out.exists = true;
      return out;
    }
    if (rest[0] != u'\\') return std::unexpected(win::ERROR_INVALID_NAME);
    bool bad = false;
    parts = split_verbatim(rest, bad);
    if (bad) return std::unexpected(win::ERROR_INVALID_NAME);
  } else if (path.starts_with(u"\\\\.\\")) {
    const std::u16string_view rest = path.substr(4);
    if (rest.size() != 2 || rest[1] != u':') return std::unexpected(win::ERROR_FILE_NOT_FOUND);
    out.volume = volume_by_letter(s, rest[0]);
    if (out.volume == nullptr) return std::unexpected(win::ERROR_FILE_NOT_FOUND);
    out.device = true;
    out.exists = true;
    return out;
  } else if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::u16string_view rest = path.substr(2);
    out.volume = volume_by_share(s, rest);
    if (out.volume == nullptr) return std::unexpected(win::ERROR_BAD_NETPATH);
    parts = split_normalised(rest);
  } else {
    std::u16string_view rest = path;
    if (path.size() >= 2 && path[1] == u':') {
      out.volume = volume_by_letter(s, path[0]);
      rest = path.substr(2);
    } else {
      out.volume = volume_by_letter(s, u'C');  // rooted and relative paths: the current directory is C:\.
    }
    if (out.volume == nullptr) return std::unexpected(win::ERROR_PATH_NOT_FOUND);
    parts = split_normalised(rest);
  }
  for (const auto& part : parts) {
    if (!valid_name(part)) return std::unexpected(win::ERROR_INVALID_NAME);
  }
  if (!verbatim && !parts.empty()) {
    switch (dos_device_of(parts.back())) {
      case DosDevice::none: break;
      case DosDevice::null:
        out.device = true;
        out.null_device = true;
        out.exists = true;
        return out;
      // No serial, printer or console device exists on this machine.
      case DosDevice::other: return std::unexpected(win::ERROR_FILE_NOT_FOUND);
    }
  }

  std::string rel;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::filesystem::path dir = out.volume->host / rel;
    const std::string entry = find_entry(dir, parts[i]);
    if (entry.empty()) return std::unexpected(win::ERROR_PATH_NOT_FOUND);
    const std::string next = rel.empty() ? entry : rel + "/" + entry;
    struct stat st {};
    if (::lstat((out.volume->host / next).c_str(), &st) != 0) return std::unexpected(win::ERROR_PATH_NOT_FOUND);
    // Links are never followed on the way down: nothing may point outside.
    if (S_ISLNK(st.st_mode)) return std::unexpected(win::ERROR_CANT_ACCESS_FILE);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(win::ERROR_PATH_NOT_FOUND);
    rel = next;
  }
  out.parent_rel = rel;
  if (parts.empty()) {
    out.exists = ::lstat(out.volume->host.c_str(), &out.st) == 0;
    return out;
  }
  out.requested_leaf = parts.back();
  const std::string entry = find_entry(out.volume->host / rel, parts.back());
  if (entry.empty()) {
    out.leaf = host_name(parts.back());
    return out;
  }
  out.leaf = entry;
  out.exists = ::lstat((out.volume->host / out.rel()).c_str(), &out.st) == 0;
  return out;
}

namespace {

std::array<std::int64_t, 3> host_tuple(const Node& node) {
  struct stat st {};
  if (::lstat(host_of(node).c_str(), &st) != 0) return {};
  return {static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<std::int64_t>(st.st_size)};
}

}  // namespace

void bump_usn(Node& node) {
  if (node.volume == nullptr) return;
  node.usn = node.volume->next_usn;
  node.volume->next_usn += 0x60;
  record_tuple(node);
}

void record_change(Node& node, win::DWORD kinds) {
  if ((node.open_changes & kinds) == kinds) {
    record_tuple(node);
    return;
  }
  node.open_changes |= kinds;
  bump_usn(node);
}

void record_close(Node& node) {
  if (node.open_changes == 0) return;
  node.open_changes = 0;
  bump_usn(node);
}

void record_tuple(Node& node) {
  if (node.volume != nullptr) node.seen = host_tuple(node);
}

void notice_outside_change(Node& node) {
  if (node.volume != nullptr && host_tuple(node) != node.seen) bump_usn(node);
}

std::shared_ptr<Node> node_for(State& s, Volume& volume, const std::string& rel) {
  const std::filesystem::path host = rel.empty() ? volume.host : volume.host / rel;
  dev_t dev = 0;
  ino_t ino = 0;
  bool is_dir = false;
  const std::int64_t btime = btime_of(host, dev, ino, is_dir);
  if (btime < 0) return nullptr;
  auto& slot = s.nodes[{dev, ino}];
  if (slot && slot->btime == btime && slot->volume == &volume) {
    slot->rel = rel;
    notice_outside_change(*slot);
    return slot;
  }
  auto node = std::make_shared<Node>();
  node->volume = &volume;
  node->dev = dev;
  node->ino = ino;
  node->btime = btime;
  node->rel = rel;
  node->directory = is_dir;
  auto kept = s.persisted.find({ino, btime});
  if (kept != s.persisted.end() && kept->second.volume == &volume) {
    // Met again after a restart of the machine: the sidecar's facts hold.
    PersistedItem& item = kept->second;
    node->index = item.index;
    node->sequence = item.sequence;
    node->attributes = item.attributes;
    node->created = item.created;
    node->usn = item.usn;
    node->placeholder = item.placeholder;
    node->in_sync = item.in_sync;
    node->identity = std::move(item.identity);
    node->logical_size = item.logical_size;
    node->pin = item.pin;
    node->on_disk = std::move(item.on_disk);
    node->modified = std::move(item.modified);
    node->link_tag = item.link_tag;
    s.persisted.erase(kept);
    // Whatever happened to it while no machine ran counts as one change.
    bump_usn(*node);
  } else {
    node->index = volume.next_index++ & 0xFFFFFFFFFFFFull;
    bump_usn(*node);
  }
  slot = node;
  return node;
}

std::filesystem::path host_of(const Node& node) {
  return node.rel.empty() ? node.volume->host : node.volume->host / node.rel;
}

std::u16string windows_path_of(const Node& node) { return windows_path_of_rel(node.rel); }

std::u16string image_of_process(const State& s, win::DWORD process_id) {
  if (process_id == s.process_id) return s.program_path;
  if (auto it = s.process_images.find(process_id); it != s.process_images.end()) return it->second;
  // A process no test named still runs a program of its own.
  return u"C:\\Program Files\\Process " + to_utf16(std::to_string(process_id)) + u"\\program.exe";
}

void Machine::set_process_image(win::DWORD process_id, std::u16string image) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.process_images[process_id] = std::move(image);
}

win::HANDLE add_handle(State& s, HandleEntry entry) {
  const std::uintptr_t value = s.next_handle;
  s.next_handle += 4;
  s.handles.emplace(value, std::move(entry));
  return reinterpret_cast<win::HANDLE>(value);
}

HandleEntry* find_handle(State& s, win::HANDLE handle) {
  auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == s.handles.end() ? nullptr : &it->second;
}

std::shared_ptr<OpenFile> file_of(State& s, win::HANDLE handle) {
  HandleEntry* entry = find_handle(s, handle);
  if (entry == nullptr || entry->kind != HandleEntry::Kind::file) return nullptr;
  return entry->file;
}

void close_open_file(State& s, OpenFile& file) {
  end_oplock_on_close(s, file);
  file.locks.clear();  // byte-range locks end with their handle
  if (file.fd >= 0) {
    ::close(file.fd);
    file.fd = -1;
  }
  if (!file.node) return;
  auto node = file.node;
  if (file.delete_on_close) node->delete_pending = true;
  for (const auto& [value, entry] : s.handles) {
    if (open_on(entry, node) && entry.file.get() != &file) return;
  }
  if (!node->delete_pending) {
    record_close(*node);
    return;
  }
  remove_item(s, node, file.process_id);
}

bool remove_item(State& s, const std::shared_ptr<Node>& node, win::DWORD process_id) {
  const std::filesystem::path host = host_of(*node);
  if ((node->directory ? ::rmdir(host.c_str()) : ::unlink(host.c_str())) != 0) return false;
  s.nodes.erase({node->dev, node->ino});
  if (node->volume) bump_usn(*node);
  notify_deleted(s, node, process_id);
  return true;
}

std::shared_ptr<SyncRootRegistration> registration_above(State& s, const Node& node) {
  for (const auto& reg : s.registrations) {
    const Node& folder = *reg->folder;
    if (folder.volume != node.volume) continue;
    if (folder.rel.empty() || node.rel == folder.rel || node.rel.starts_with(folder.rel + "/")) return reg;
  }
  return nullptr;
}

win::DWORD attribute_bits(const Node& node, const struct stat& st) {
  win::DWORD bits = node.attributes;
  if (S_ISDIR(st.st_mode)) bits |= win::FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) bits |= win::FILE_ATTRIBUTE_REPARSE_POINT;
  if (node.placeholder || node.sync_root) {
    bits |= win::FILE_ATTRIBUTE_REPARSE_POINT;
    if (!node.directory && !node.on_disk.covers(0, node.logical_size)) bits |= win::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
    if (node.pin == win::CF_PIN_STATE_PINNED) bits |= win::FILE_ATTRIBUTE_PINNED;
    if (node.pin == win::CF_PIN_STATE_UNPINNED) bits |= win::FILE_ATTRIBUTE_UNPINNED;
  }
  if (bits == 0) bits = win::FILE_ATTRIBUTE_NORMAL;
  return bits;
}

// The cloud tag's flag bits (12 to 15) carry the simulator's own encoding of
// the placeholder state, so that the state can be decoded from the
// attributes and the tag alone, as the platform's decoder does.
win::DWORD reparse_tag_of(const Node& node, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return node.link_tag != 0 ? node.link_tag : win::IO_REPARSE_TAG_SYMLINK;
  if (!node.placeholder && !node.sync_root) return 0;
  win::DWORD tag = win::IO_REPARSE_TAG_CLOUD;
  if (node.in_sync) tag |= 0x1000;
  if (node.sync_root) tag |= 0x2000;
  if (!node.directory && node.on_disk.total() > 0 && !node.on_disk.covers(0, node.logical_size)) tag |= 0x4000;
  return tag;
}

std::optional<FaultResult> before_fault(std::string_view call) {
  BeforeFault fault;
  {
    std::lock_guard lock(state().mu);
    auto it = state().faults.before.find(call);
    if (it == state().faults.before.end()) return std::nullopt;
    fault = it->second;
  }
  auto r = fault();
  if (r) win::SetLastError(r->last_error);
  return r;
}

std::int64_t after_fault(std::string_view call, std::int64_t result) {
  AfterFault fault;
  {
    std::lock_guard lock(state().mu);
    auto it = state().faults.after.find(call);
    if (it == state().faults.after.end()) return result;
    fault = it->second;
  }
  auto r = fault(result);
  if (!r) return result;
  win::SetLastError(r->last_error);
  return r->value;
}

// ---- the machine ----------------------------------------------------------

Machine& machine() {
  static Machine m;
  return m;
}

namespace {

// Forgets everything the machine holds; `root` becomes its root.
void clear_state(State& s, const std::filesystem::path& root) {
  for (auto& [value, entry] : s.handles) {
    if (entry.file && entry.file->fd >= 0) ::close(entry.file->fd);
  }
  s.handles.clear();
  s.nodes.clear();
  s.volumes.clear();
  s.registrations.clear();
  s.connections.clear();
  s.requests.clear();
  s.execute_log.clear();
  s.callback_log.clear();
  s.faults = {};
  s.shell_notices.clear();
  s.progress_log.clear();
  s.open_by_id_log.clear();
  s.shell_selections.clear();
  s.process_log.clear();
  s.environment = {{u"WINDIR", u"C:\\Windows"}};
  s.creation_log.clear();
  s.registry = Registry{};
  s.storage_provider = StorageProviderState{};
  s.shell_model = ShellModel{};
  s.user_sid = u"S-1-5-21-3623811015-3361044348-30300820-1013";
  s.program_path = u"C:\\Program Files\\Velmora\\Velmora Desktop.exe";
  s.process_images = {{5001, u"C:\\Windows\\explorer.exe"}};
  s.module_loads = 0;
  s.recycled = 0;
  s.long_names.clear();
  s.module_handle = nullptr;
  s.module = {};
  s.clock_ms = 0;
  s.fetch_timeout_ms = 60'000;
  s.next_handle = 0x100;
  s.persisted.clear();
  s.persisted_roots.clear();
  s.root = root;
  std::filesystem::create_directories(root / "volumes");
  std::filesystem::create_directories(root / "machine");
}

}  // namespace

void Machine::reset(const std::filesystem::path& root) {
  shutdown();
  State& s = state();
  std::lock_guard lock(s.mu);
  clear_state(s, root);
  auto volume = std::make_unique<Volume>();
  volume->letter = u'C';
  volume->guid = guid_text(1);
  volume->serial = 0x5EED0000C0DE0001ull;
  volume->host = root / "volumes" / "C";
  volume->journal_id = 0x01D9A5C000000001ull;
  volume->next_usn = 0x1000;
  std::filesystem::create_directories(volume->host);
  s.volumes.push_back(std::move(volume));
}

bool Machine::attach(const std::filesystem::path& root) {
  shutdown();
  State& s = state();
  std::lock_guard lock(s.mu);
  clear_state(s, root);
  if (!load_meta(s) || s.volumes.empty() || !load_registry(s)) {
    clear_state(s, root);
    return false;
  }
  for (const auto& kept : s.persisted_roots) {
    auto folder = node_for(s, *kept.volume, kept.rel);
    if (!folder) continue;
    auto reg = std::make_shared<SyncRootRegistration>();
    reg->folder = folder;
    reg->provider_name = kept.provider_name;
    reg->provider_version = kept.provider_version;
    reg->identity = kept.identity;
    reg->provider_id = kept.provider_id;
    reg->policies = kept.policies;
    folder->sync_root = true;
    s.registrations.push_back(std::move(reg));
  }
  s.persisted_roots.clear();
  return true;
}

void Machine::shutdown() {
  State& s = state();
  std::vector<State::PlatformThread> threads;
  {
    std::lock_guard lock(s.mu);
    for (auto& c : s.connections) c->ended = true;
    for (auto& r : s.requests) {
      if (r->state == Request::State::pending) r->state = Request::State::aborted;
    }
    s.changed.notify_all();
  }
  // Platform threads may still be inside a callback; they finish on their
  // own since nothing they wait for belongs to the simulator.
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      threads.swap(s.platform_threads);
    }
    if (threads.empty()) break;
    for (auto& t : threads) {
      if (t.thread.joinable()) t.thread.join();
    }
    threads.clear();
  }
  std::lock_guard lock(s.mu);
  save_meta(s);
  save_registry(s);
}

const std::filesystem::path& Machine::root() const { return state().root; }

win::DWORD Machine::process_id() const { return state().process_id; }

void Machine::add_share(std::u16string server, std::u16string share) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto volume = std::make_unique<Volume>();
  volume->letter = 0;
  volume->share = server + u"\\" + share;
  volume->guid = guid_text(static_cast<std::uint32_t>(s.volumes.size() + 1));
  volume->serial = 0x5EED0000C0DE0001ull + s.volumes.size();
  volume->host = s.root / "shares" / *to_utf8(server) / *to_utf8(share);
  volume->journal_id = 0x01D9A5C000000001ull + s.volumes.size();
  volume->next_usn = 0x1000;
  std::filesystem::create_directories(volume->host);
  s.volumes.push_back(std::move(volume));
}

void Machine::add_volume(char16_t letter, std::u16string file_system) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto volume = std::make_unique<Volume>();
  volume->letter = fold_unit(letter);
  volume->guid = guid_text(static_cast<std::uint32_t>(s.volumes.size() + 1));
  volume->serial = 0x5EED0000C0DE0001ull + s.volumes.size();
  volume->file_system = std::move(file_system);
  volume->host = s.root / "volumes" / std::string(1, static_cast<char>(volume->letter));
  volume->journal_id = 0x01D9A5C000000001ull + s.volumes.size();
  volume->next_usn = 0x1000;
  std::filesystem::create_directories(volume->host);
  s.volumes.push_back(std::move(volume));
}

std::u16string Machine::volume_guid_path(char16_t letter) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  Volume* v = volume_by_letter(s, letter);
  return v == nullptr ? std::u16string() : u"\\\\?\\Volume" + v->guid + u"\\";
}

std::uint64_t Machine::volume_serial(char16_t letter) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  Volume* v = volume_by_letter(s, letter);
  return v == nullptr ? 0 : v->serial;
}

std::optional<std::filesystem::path> Machine::host_path(std::u16string_view windows_path) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, windows_path);
  if (!where) return std::nullopt;
  return where->volume->host / where->rel();
}

void Machine::make_directory(std::u16string_view path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where || where->device) setup_failure("make_directory: no such place", path);
  if (where->exists) return;
  if (::mkdir((where->volume->host / where->rel()).c_str(), 0755) != 0) setup_failure("make_directory", path);
  node_for(s, *where->volume, where->rel());
}

void Machine::write_file(std::u16string_view path, std::string_view bytes) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where || where->device) setup_failure("write_file: no such place", path);
  std::ofstream out(where->volume->host / where->rel(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) setup_failure("write_file", path);
  if (auto node = node_for(s, *where->volume, where->rel())) bump_usn(*node);
}

std::string Machine::read_host_file(std::u16string_view path) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where || !where->exists) setup_failure("read_host_file: no such file", path);
  std::ifstream in(where->volume->host / where->rel(), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void Machine::make_link(std::u16string_view path, std::u16string_view target, bool junction) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  auto to = locate(s, target);
  if (!where || where->device || where->exists) setup_failure("make_link: not a new name", path);
  if (!to || to->device) setup_failure("make_link: target not on a simulated volume", target);
  const std::filesystem::path host = where->volume->host / where->rel();
  if (::symlink((to->volume->host / to->rel()).c_str(), host.c_str()) != 0) setup_failure("make_link", path);
  auto node = node_for(s, *where->volume, where->rel());
  node->link_tag = junction ? win::IO_REPARSE_TAG_MOUNT_POINT : win::IO_REPARSE_TAG_SYMLINK;
  node->directory = false;
  if (junction) node->attributes |= win::FILE_ATTRIBUTE_DIRECTORY;
  bump_usn(*node);
}

void Machine::make_placeholder(std::u16string_view path, std::int64_t size, std::vector<std::uint8_t> identity,
                               bool in_sync) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where || where->device || where->exists) setup_failure("make_placeholder: not a new name", path);
  const std::filesystem::path host = where->volume->host / where->rel();
  const int fd = ::open(host.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) setup_failure("make_placeholder", path);
  // A dehydrated placeholder is a sparse file of its logical size.
  const bool sized = ::ftruncate(fd, size) == 0;
  ::close(fd);
  if (!sized) setup_failure("make_placeholder: size", path);
  auto node = node_for(s, *where->volume, where->rel());
  node->placeholder = true;
  node->identity = std::move(identity);
  node->logical_size = size;
  node->in_sync = in_sync;
  bump_usn(*node);
}

PlaceholderState Machine::placeholder_state(std::u16string_view path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where || !where->exists) setup_failure("placeholder_state: no such item", path);
  auto node = node_for(s, *where->volume, where->rel());
  PlaceholderState out;
  out.placeholder = node->placeholder;
  out.sync_root = node->sync_root;
  out.in_sync = node->in_sync;
  out.identity = node->identity;
  out.size = node->logical_size;
  out.on_disk = node->on_disk.total();
  out.modified = node->modified.total();
  out.pin = node->pin;
  return out;
}

void Machine::reset_journal(char16_t letter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Volume* v = volume_by_letter(s, letter)) {
    v->journal_id += 0x100;
    v->journal_enabled = true;
  }
}

void Machine::disable_journal(char16_t letter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Volume* v = volume_by_letter(s, letter)) v->journal_enabled = false;
}

void Machine::set_usn_record_version(char16_t letter, int major_version) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Volume* v = volume_by_letter(s, letter)) v->usn_major_version = major_version;
}

void Machine::force_usn(std::u16string_view path, std::int64_t usn) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, path);
  if (!where || !where->exists) setup_failure("force_usn: no such item", path);
  node_for(s, *where->volume, where->rel())->usn = usn;
}

void Machine::set_cloud_files_module(CloudFilesModule module) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.module = std::move(module);
}

std::vector<ExecuteRecord> Machine::execute_log() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.execute_log;
}

std::vector<CallbackRecord> Machine::callback_log() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.callback_log;
}

std::optional<std::int64_t> Machine::connection_of(std::u16string_view root_path) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto where = locate(s, root_path);
  if (!where || !where->exists) return std::nullopt;
  for (const auto& c : s.connections) {
    if (!c->ended && c->registration->folder->volume == where->volume && c->registration->folder->rel == where->rel()) {
      return c->key;
    }
  }
  return std::nullopt;
}

const void* Machine::callback_context(std::int64_t connection_key) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& c : s.connections) {
    if (c->key == connection_key) return c->context;
  }
  return nullptr;
}

void Machine::advance_clock(std::chrono::milliseconds step) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.clock_ms += step.count();
  s.changed.notify_all();
}

void Machine::set_fetch_timeout(std::chrono::milliseconds timeout) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fetch_timeout_ms = timeout.count();
}

std::vector<ProgressRecord> Machine::progress_log() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.progress_log;
}

std::vector<CreationRecord> Machine::creation_log() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.creation_log;
}

std::vector<OpenByIdRecord> Machine::open_by_id_log() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.open_by_id_log;
}

int Machine::cloud_files_loads() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.module_loads;
}

std::vector<std::pair<win::LONG, std::u16string>> Machine::shell_notices() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.shell_notices;
}

void Machine::before(std::string_view call, BeforeFault fault) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.faults.before[std::string(call)] = std::move(fault);
}

void Machine::after(std::string_view call, AfterFault fault) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.faults.after[std::string(call)] = std::move(fault);
}

void Machine::fail_next(std::string_view call, int count, std::int64_t value, win::DWORD last_error) {
  auto left = std::make_shared<std::atomic<int>>(count);
  before(call, [left, value, last_error]() -> std::optional<FaultResult> {
    if (left->fetch_sub(1) <= 0) return std::nullopt;
    return FaultResult{value, last_error, std::nullopt};
  });
}

}  // namespace velmora::winsim
