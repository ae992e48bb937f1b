#pragma once

// The simulator's internal state, shared by its entry points. Not for tests:
// they use machine.h.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/raw/api/api.h"
#include "sim/machine.h"
#include "sim/registry.h"
#include "sim/shell_model.h"
#include "sim/storage_provider.h"

namespace velmora::winsim {

// Half-open byte ranges [begin, end), kept merged and sorted.
class RangeSet {
 public:
  void add(std::int64_t begin, std::int64_t end);
  void remove(std::int64_t begin, std::int64_t end);
  bool covers(std::int64_t begin, std::int64_t end) const;
  std::int64_t total() const;
  const std::map<std::int64_t, std::int64_t>& ranges() const { return ranges_; }
  void clear() { ranges_.clear(); }

 private:
  std::map<std::int64_t, std::int64_t> ranges_;
};

struct Volume {
  char16_t letter = u'C';  // 0 for a network share
  std::u16string share;    // "srv\share" for a network share
  std::u16string guid;  // "{…}"
  std::uint64_t serial = 0;
  std::u16string file_system = u"NTFS";
  std::filesystem::path host;
  std::uint64_t next_index = 1;  // 48-bit file index counter
  std::uint64_t journal_id = 0;
  std::int64_t next_usn = 0;
  bool journal_enabled = true;
  int usn_major_version = 2;
};

// The sidecar facts of one host inode.
struct Node {
  Volume* volume = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t btime = 0;
  std::uint64_t index = 0;
  std::uint16_t sequence = 1;
  std::string rel;  // host path below the volume's folder, "" for its root
  bool directory = false;
  bool delete_pending = false;
  std::int64_t usn = 0;
  win::DWORD attributes = 0;  // hidden, read-only, …: what Linux cannot keep
  std::int64_t created = 0;   // a creation time set through the simulator, else 0
  win::DWORD link_tag = 0;    // reparse tag of a host link made as a junction or symbolic link
  std::u16string owner;       // owner SID text; empty: the user the program runs as
  // The DACL given at creation (a binary ACL) and its control bits; none:
  // the item carries only the entries it inherits from its folder.
  std::optional<std::vector<std::uint8_t>> dacl;
  win::WORD dacl_control = 0;
  // The storage-provider item properties (custom states) on the item.
  std::vector<CustomStateRecord> custom_states;
  // Placeholder facts.
  bool placeholder = false;
  bool sync_root = false;
  bool in_sync = false;
  std::vector<std::uint8_t> identity;
  std::int64_t logical_size = 0;
  RangeSet on_disk;
  RangeSet modified;
  win::CF_PIN_STATE pin = win::CF_PIN_STATE_UNSPECIFIED;
  // (ctime, mtime, size) of the host file when its USN was last given: a
  // change made outside the simulator shows as a different tuple.
  std::array<std::int64_t, 3> seen{};
  // The kinds of change made through handles since the item was last
  // closed: each kind writes one journal record, the last close one more.
  win::DWORD open_changes = 0;

  std::uint64_t file_id() const { return (static_cast<std::uint64_t>(sequence) << 48) | index; }
};

struct PendingOplock;  // sim/oplocks.h

struct OpenFile {
  std::shared_ptr<Node> node;  // null for a volume handle
  Volume* volume = nullptr;
  int fd = -1;
  win::ACCESS_MASK access = 0;
  win::DWORD share = 0;
  win::DWORD process_id = 0;
  bool delete_on_close = false;
  std::int64_t position = 0;
  bool no_recall = false;
  bool null_device = false;  // writes vanish, reads find nothing
  // A Cloud Files protected open: the oplock the platform holds for it (read,
  // or read-handle for an exclusive open), the references its owner holds,
  // and whether the oplock broke. Once broken and unreferenced, the
  // platform closes the handle for its owner.
  enum class Protection : std::uint8_t { none, read, read_handle };
  Protection protection = Protection::none;
  int references = 0;
  bool protected_broken = false;
  std::shared_ptr<PendingOplock> oplock;  // a read oplock requested on this handle
  // Byte-range locks taken through this handle; they end with it.
  struct RangeLock {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool exclusive = false;
  };
  std::vector<RangeLock> locks;
  // Directory enumeration: the names still to return, or not started.
  std::optional<std::vector<std::string>> listing;
};

struct HandleEntry {
  enum class Kind { file, module, protected_file, event, token } kind = Kind::file;
  std::shared_ptr<OpenFile> file;
  win::HANDLE inner = nullptr;  // the Win32 handle behind a protected one
  // An event: signalled state and whether a wait resets it.
  std::shared_ptr<bool> signalled;
  bool manual_reset = true;

  static HandleEntry of_file(std::shared_ptr<OpenFile> f) {
    HandleEntry e;
    e.file = std::move(f);
    return e;
  }
  static HandleEntry of_kind(Kind k, std::shared_ptr<OpenFile> f = nullptr, win::HANDLE behind = nullptr) {
    HandleEntry e;
    e.kind = k;
    e.file = std::move(f);
    e.inner = behind;
    return e;
  }
};

// Whether `entry` is a Win32 handle open on `node` (a protected handle only
// wraps one and counts through it).
inline bool open_on(const HandleEntry& entry, const std::shared_ptr<Node>& node) {
  return entry.kind == HandleEntry::Kind::file && entry.file && entry.file->node == node;
}

struct SyncRootRegistration {
  std::shared_ptr<Node> folder;
  std::u16string provider_name;
  std::u16string provider_version;
  std::vector<std::uint8_t> identity;
  win::GUID provider_id{};
  win::CF_SYNC_POLICIES policies{};
};

struct Connection {
  std::int64_t key = 0;
  std::shared_ptr<SyncRootRegistration> registration;
  std::vector<win::CF_CALLBACK_REGISTRATION> callbacks;
  const void* context = nullptr;
  win::DWORD flags = 0;
  bool ended = false;
  int in_flight = 0;  // callbacks running on platform threads

  win::CF_CALLBACK callback(win::CF_CALLBACK_TYPE type) const;
};

// A fetch or pre-operation request the platform waits on.
struct Request {
  enum class State { pending, done, failed, timed_out, aborted };
  win::CF_CALLBACK_TYPE type = win::CF_CALLBACK_TYPE_FETCH_DATA;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Node> node;
  std::int64_t transfer_key = 0;
  std::int64_t request_key = 0;
  std::int64_t offset = 0;  // required range of a fetch
  std::int64_t length = 0;
  std::int64_t deadline = 0;  // platform clock, ms
  State state = State::pending;
  win::NTSTATUS status = 0;
};

// Where a Windows path points: the volume, the on-disk names of the
// existing components, and the leaf as asked (when it does not exist).
struct Located {
  Volume* volume = nullptr;
  bool device = false;  // "\\.\C:" or the volume GUID path itself
  // A Win32 path whose last name is the reserved NUL device (with or without
  // an extension): it reaches the device, never a file on the volume.
  bool null_device = false;
  std::string parent_rel;
  std::string leaf;  // on-disk name when it exists; requested name otherwise
  std::u16string requested_leaf;
  bool exists = false;
  struct stat st {};

  std::string rel() const { return parent_rel.empty() ? leaf : leaf.empty() ? parent_rel : parent_rel + "/" + leaf; }
};

struct Faults {
  std::map<std::string, BeforeFault, std::less<>> before;
  std::map<std::string, AfterFault, std::less<>> after;
};

// Facts read from a sidecar, waiting for their item to be met again.
struct PersistedItem {
  Volume* volume = nullptr;
  ino_t ino = 0;
  std::int64_t btime = 0;
  std::uint64_t index = 0;
  std::uint16_t sequence = 1;
  win::DWORD attributes = 0;
  std::int64_t created = 0;
  std::int64_t usn = 0;
  bool placeholder = false;
  bool in_sync = false;
  std::vector<std::uint8_t> identity;
  std::int64_t logical_size = 0;
  win::CF_PIN_STATE pin = win::CF_PIN_STATE_UNSPECIFIED;
  RangeSet on_disk;
  RangeSet modified;
  win::DWORD link_tag = 0;
};

struct PersistedRoot {
  Volume* volume = nullptr;
  std::string rel;
  std::u16string provider_name;
  std::u16string provider_version;
  std::vector<std::uint8_t> identity;
  win::GUID provider_id{};
  win::CF_SYNC_POLICIES policies{};
};

struct State {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::filesystem::path root;
  std::vector<std::unique_ptr<Volume>> volumes;
  std::map<std::pair<dev_t, ino_t>, std::shared_ptr<Node>> nodes;
  std::map<std::pair<ino_t, std::int64_t>, PersistedItem> persisted;
  std::vector<PersistedRoot> persisted_roots;
  std::map<std::uintptr_t, HandleEntry> handles;
  std::uintptr_t next_handle = 0x100;
  CloudFilesModule module;
  std::vector<std::shared_ptr<SyncRootRegistration>> registrations;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<std::shared_ptr<Request>> requests;
  std::int64_t next_connection_key = 0x1001;
  std::int64_t next_transfer_key = 0x5001;
  std::int64_t next_request_key = 0x9001;
  std::int64_t clock_ms = 0;
  std::int64_t fetch_timeout_ms = 60'000;
  std::vector<ExecuteRecord> execute_log;
  std::vector<CallbackRecord> callback_log;
  // The platform's callback threads; one per callback, reaped once done.
  struct PlatformThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<PlatformThread> platform_threads;
  Faults faults;
  std::vector<std::pair<win::LONG, std::u16string>> shell_notices;
  int module_loads = 0;
  int recycled = 0;  // names handed out in the recycle bin
  // NTFS names a host folder cannot hold as they are (over 255 bytes of
  // UTF-8, or not valid UTF-16): escaped host name -> the real name.
  std::map<std::string, std::u16string, std::less<>> long_names;
  std::vector<ProgressRecord> progress_log;
  std::vector<OpenByIdRecord> open_by_id_log;
  // The shell: items shown selected, processes started (never run), and
  // the environment the program reads.
  std::vector<std::u16string> shell_selections;
  std::vector<ProcessRecord> process_log;
  std::map<std::u16string, std::u16string> environment;
  std::vector<CreationRecord> creation_log;
  Registry registry;
  StorageProviderState storage_provider;
  ShellModel shell_model;
  std::u16string user_sid;
  std::u16string program_path;
  // The image each simulated process runs (the program's own is
  // `program_path`).
  std::map<win::DWORD, std::u16string> process_images;
  win::HMODULE module_handle = nullptr;
  win::DWORD process_id = 4242;
};

State& state();

// The calling thread's COM apartment, entered by CoInitializeEx and
// RoInitialize alike: its model (1 single-threaded, 0 multithreaded, -1
// none) and how often it was entered.
struct Apartment {
  int model = -1;
  int count = 0;
};
Apartment& thread_apartment();

struct OpenRequest {
  win::ACCESS_MASK access = 0;
  win::DWORD share = 0;
  win::DWORD disposition = win::OPEN_EXISTING;
  bool backup = false;        // folders may be opened
  bool open_reparse = false;  // a link is opened itself
  bool directory_only = false;
  bool file_only = false;
  bool create_directory = false;
  bool delete_on_close = false;
  bool no_recall = false;
  // The attributes a newly created entry starts with (hidden, system, …).
  win::DWORD create_attributes = 0;

  // The request a Win32 open makes from its access, share, disposition and
  // flags-and-attributes word.
  static OpenRequest win32(win::ACCESS_MASK access, win::DWORD share, win::DWORD disposition, win::DWORD flags);
};

// Helpers shared by the entry points; all expect `state().mu` held.
std::expected<Located, win::DWORD> locate(State& s, std::u16string_view path);
std::shared_ptr<Node> node_for(State& s, Volume& volume, const std::string& rel);
std::filesystem::path host_of(const Node& node);
win::HANDLE add_handle(State& s, HandleEntry entry);
HandleEntry* find_handle(State& s, win::HANDLE handle);
std::shared_ptr<OpenFile> file_of(State& s, win::HANDLE handle);
void close_open_file(State& s, OpenFile& file);
// Removes the item from its host folder and the sidecar, and tells a
// connected provider it is gone; false when the host refused.
bool remove_item(State& s, const std::shared_ptr<Node>& node, win::DWORD process_id);
void bump_usn(Node& node);
// The kinds of change a journal record names (the journal's reason bits).
namespace change {
inline constexpr win::DWORD data_overwrite = 0x00000001;
inline constexpr win::DWORD data_extend = 0x00000002;
inline constexpr win::DWORD data_truncation = 0x00000004;
inline constexpr win::DWORD file_create = 0x00000100;
inline constexpr win::DWORD rename_new_name = 0x00002000;
inline constexpr win::DWORD basic_info = 0x00008000;
inline constexpr win::DWORD reparse_point = 0x00100000;
}  // namespace change
// A change made through an open handle: the first change of each kind
// since the item was last closed writes a record and moves the USN; the
// same kind again moves nothing until the close.
void record_change(Node& node, win::DWORD kinds);
// The last handle on the item closed: a changed item gets its close record.
void record_close(Node& node);
// Records the host file's tuple without a new USN (the platform's own data
// transfers), or gives a new USN when the tuple changed behind our back.
void record_tuple(Node& node);
void notice_outside_change(Node& node);
std::u16string windows_path_of(const Node& node);
// The image path of a simulated process, as the platform reports it.
std::u16string image_of_process(const State& s, win::DWORD process_id);  // "\a\b" below the volume root
std::u16string windows_path_of_rel(std::string_view rel);
// The host name of one NTFS name, and back. Both expect the lock held.
std::string host_name(std::u16string_view name);
std::u16string windows_name(std::string_view host);
std::shared_ptr<SyncRootRegistration> registration_above(State& s, const Node& node);
win::DWORD attribute_bits(const Node& node, const struct stat& st);
win::DWORD reparse_tag_of(const Node& node, const struct stat& st);
bool valid_name(std::u16string_view name);
std::expected<win::HANDLE, win::DWORD> open_located(State& s, Located& where, const OpenRequest& rq);
// Replacing a read-only file fails unless `ignore_read_only`.
win::DWORD rename_open(State& s, OpenFile& file, Located& target, bool replace, bool ignore_read_only = false);
// A file (not a folder: there the attribute means nothing to deletes) with
// the read-only attribute.
inline bool read_only_file(const Node& node) {
  return !node.directory && (node.attributes & win::FILE_ATTRIBUTE_READONLY) != 0;
}

// The platform's pre-delete notification of an item in a connected sync
// root: asks the provider and waits (lock released meanwhile); ERROR_SUCCESS
// when the delete may go ahead. `deleted` raises the completion.
win::DWORD ask_before_delete(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Node>& node,
                             win::DWORD process_id);
void notify_deleted(State& s, const std::shared_ptr<Node>& node, win::DWORD process_id);
// The same for a rename of an item to `target`; `renamed` raises the
// completion (with the item's former path).
win::DWORD ask_before_rename(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Node>& node,
                             const Located& target, win::DWORD process_id);
void notify_renamed(State& s, const std::shared_ptr<Node>& node, const Located& target, const std::u16string& source,
                    win::DWORD process_id);

// Security descriptors. The binary SID of a SID text; the DACL an item
// reports; a descriptor given at creation applied to a new item (a
// protected DACL also makes the host file private to its host user).
std::optional<std::vector<std::uint8_t>> sid_bytes(std::u16string_view text);
std::u16string sid_text(const std::uint8_t* sid);
std::vector<std::uint8_t> item_dacl(State& s, const Node& node, win::WORD* control);
void apply_creation_descriptor(State& s, Node& node, const void* descriptor);
// Starts a platform thread the simulator joins at shutdown (lock held).
void start_platform_thread(State& s, std::function<void()> work);

// Copies a fault's reply bytes into a caller's buffer; false when the fault
// carries none.
bool copy_fault_reply(const FaultResult& fault, void* buffer, win::DWORD size, win::DWORD* returned);

// Runs a fault interceptor of `call` when one is set (without the lock).
std::optional<FaultResult> before_fault(std::string_view call);
// The platform's own registration calls, for the storage-provider service;
// they take the state lock themselves.
win::HRESULT register_cloud_sync_root(win::LPCWSTR path, const win::CF_SYNC_REGISTRATION* registration,
                                      const win::CF_SYNC_POLICIES* policies, win::DWORD flags);
win::HRESULT unregister_cloud_sync_root(win::LPCWSTR path);
// Registry edits made by the platform itself, under the state lock.
void registry_put_locked(State& s, bool machine, std::u16string_view path, std::u16string_view name, win::DWORD type,
                         std::vector<std::uint8_t> data);
std::optional<RegValue> registry_get_locked(State& s, bool machine, std::u16string_view path, std::u16string_view name);
void registry_create_locked(State& s, bool machine, std::u16string_view path);
// The two hives in machine/registry.json, written at shutdown and read back
// by attach.
void save_registry(State& s);
bool load_registry(State& s);
void registry_delete_tree_locked(State& s, bool machine, std::u16string_view path);
std::int64_t after_fault(std::string_view call, std::int64_t result);

// Fills a fetch's data range from the provider; used by readers and by
// CfHydratePlaceholder. Called with the lock held through `lock`.
win::DWORD hydrate(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Node>& node, std::int64_t offset,
                   std::int64_t length, win::DWORD process_id);

}  // namespace velmora::winsim
