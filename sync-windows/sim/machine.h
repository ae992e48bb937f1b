#pragma once

// The simulated Windows machine: one per process, reset per test. It owns
// the volumes (each a host folder under the simulator root), the handle
// table, the facts Linux cannot keep (file ids, attributes, placeholder
// state), the change journals, the Cloud Files registrations and
// connections, and the fault interceptors. Every Windows call the layer
// declares is answered from here; the functions below are the test side
// (the "driver"): they play the user and other programs.

#include <chrono>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/raw/api/api.h"

namespace velmora::winsim {

// The simulated cldapi.dll: present or not, and which exports it lacks.
struct CloudFilesModule {
  bool present = true;
  std::set<std::string> dropped;

  static CloudFilesModule complete() { return {}; }
  static CloudFilesModule missing() { return {false, {}}; }
  static CloudFilesModule without(std::initializer_list<std::string> names) { return {true, names}; }
};

// One CfConnectSyncRoot the simulator accepted: its flags, the callback
// types it registered in table order, and whether it has ended.
struct ConnectionRecord {
  std::int64_t key = 0;
  win::DWORD flags = 0;
  std::vector<win::CF_CALLBACK_TYPE> callbacks;
  bool ended = false;
};

// One CfExecute call as the simulator saw it.
struct ExecuteRecord {
  win::CF_OPERATION_TYPE type = win::CF_OPERATION_TYPE_TRANSFER_DATA;
  std::int64_t connection_key = 0;
  std::int64_t transfer_key = 0;
  std::int64_t request_key = 0;
  win::ULONG param_size = 0;
  win::NTSTATUS completion_status = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  bool has_buffer = false;
  win::HRESULT result = 0;
  std::string refusal;  // empty when accepted
};

// One callback the simulator raised (or the raw entry delivered).
struct CallbackRecord {
  win::CF_CALLBACK_TYPE type = win::CF_CALLBACK_TYPE_NONE;
  std::int64_t connection_key = 0;
  std::int64_t transfer_key = 0;
  std::int64_t request_key = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  win::DWORD flags = 0;
  win::DWORD process_id = 0;
};

// One CfCreatePlaceholders call: its folder, how many entries it was given
// and processed, and what it answered.
struct CreationRecord {
  std::u16string base;
  win::DWORD count = 0;
  win::DWORD processed = 0;
  win::HRESULT result = 0;
};

// One CfReportProviderProgress call.
struct ProgressRecord {
  std::int64_t connection_key = 0;
  std::int64_t transfer_key = 0;
  std::int64_t total = 0;
  std::int64_t completed = 0;
  win::HRESULT result = 0;
};

// One OpenFileById call as the program made it.
struct OpenByIdRecord {
  win::DWORD descriptor_size = 0;
  int id_type = -1;
  win::ACCESS_MASK access = 0;
  win::DWORD share = 0;
  win::DWORD flags = 0;
  bool hint_is_open_file = false;
};

// One process the program asked to start; the simulator never runs it.
struct ProcessRecord {
  std::u16string application;
  std::u16string command_line;
  win::DWORD flags = 0;
};

// Placeholder facts of an item, as the sidecar keeps them.
struct PlaceholderState {
  bool placeholder = false;
  bool sync_root = false;
  bool in_sync = false;
  std::vector<std::uint8_t> identity;
  std::int64_t size = 0;
  std::int64_t on_disk = 0;
  std::int64_t modified = 0;
  win::CF_PIN_STATE pin = win::CF_PIN_STATE_UNSPECIFIED;
};

// One custom state on an item: its id, text and icon resource.
struct CustomStateRecord {
  std::int32_t id = 0;
  std::u16string value;
  std::u16string icon;
  friend bool operator==(const CustomStateRecord&, const CustomStateRecord&) = default;
};

// What a simulated reader got from a file.
struct ReadResult {
  win::DWORD error = win::ERROR_SUCCESS;
  std::vector<std::uint8_t> bytes;
};

// Interceptors of the simulator's entry points, by the call's Windows name.
// A "before" interceptor that returns a value makes the call return it at
// once (with `last_error` set when the call reports through it); an "after"
// interceptor sees the result and may replace it. Interceptors run without
// any simulator lock held, so they may call the driver to change state.
struct FaultResult {
  std::int64_t value = 0;
  win::DWORD last_error = 0;
  // For calls that fill a reply buffer (device control, information
  // queries): these bytes are the reply, as many as fit.
  std::optional<std::vector<std::uint8_t>> reply;
};
using BeforeFault = std::function<std::optional<FaultResult>()>;
using AfterFault = std::function<std::optional<FaultResult>(std::int64_t result)>;

class Machine {
 public:
  // Fresh state over `root` (created when missing): volume C: in
  // root/volumes/C, the complete Cloud Files module, clock at 0.
  void reset(const std::filesystem::path& root);
  // The machine of an earlier run on `root`: its volumes, file ids,
  // placeholder facts and sync-root registrations come back from the
  // sidecars; connections, handles and faults do not. False when there is
  // no readable machine there (the state is then empty).
  bool attach(const std::filesystem::path& root);
  // Ends every connection, fails every waiting reader, joins every platform
  // thread the simulator started and writes the sidecars. Idempotent.
  void shutdown();
  const std::filesystem::path& root() const;

  win::DWORD process_id() const;
  // The image a simulated process runs, as callbacks report it: process 5001
  // (the default of the Explorer calls) runs "C:\Windows\explorer.exe", the
  // program its own file, any other process a program of its own.
  void set_process_image(win::DWORD process_id, std::u16string image);

  // Volumes.
  void add_volume(char16_t letter, std::u16string file_system = u"NTFS");
  // A network share \\server\share, a folder of its own under the root.
  void add_share(std::u16string server, std::u16string share);
  std::u16string volume_guid_path(char16_t letter) const;  // "\\?\Volume{…}\"
  std::uint64_t volume_serial(char16_t letter) const;
  // The host path a Windows path names (for assertions and set-up);
  // nothing when it lies outside every volume or does not parse.
  std::optional<std::filesystem::path> host_path(std::u16string_view windows_path) const;

  // Another process opens an item (share modes apply between it and the
  // program); close the handle with CloseHandle. Win32 conventions.
  win::HANDLE open_as(win::DWORD process_id, std::u16string_view path, win::ACCESS_MASK access, win::DWORD share,
                      win::DWORD flags_and_attributes = 0);

  // Plain set-up on a volume, bypassing handles and share modes.
  void make_directory(std::u16string_view path);
  void write_file(std::u16string_view path, std::string_view bytes);
  std::string read_host_file(std::u16string_view path) const;
  // A junction (folder target) or symbolic link at `path` to `target`, both
  // paths on simulated volumes: a host symlink with the link's reparse tag.
  void make_link(std::u16string_view path, std::u16string_view target, bool junction);
  // A dehydrated placeholder of `size` bytes; reading it fetches only when
  // a connected sync root lies above it.
  void make_placeholder(std::u16string_view path, std::int64_t size, std::vector<std::uint8_t> identity,
                        bool in_sync);
  PlaceholderState placeholder_state(std::u16string_view path);

  // Change journals.
  void reset_journal(char16_t letter);
  void disable_journal(char16_t letter);
  void set_usn_record_version(char16_t letter, int major_version);
  void force_usn(std::u16string_view path, std::int64_t usn);

  // Cloud Files.
  void set_cloud_files_module(CloudFilesModule module);
  std::vector<ExecuteRecord> execute_log() const;
  std::vector<ConnectionRecord> connection_log() const;
  std::vector<CallbackRecord> callback_log() const;
  std::vector<ProgressRecord> progress_log() const;
  std::vector<CreationRecord> creation_log() const;
  std::vector<OpenByIdRecord> open_by_id_log() const;

  // The shell. Items shown selected in their folder (the path as the
  // program passed it), processes the program started, and its
  // environment: WINDIR is "C:\Windows" after reset; nothing unsets it.
  std::vector<std::u16string> shell_selections() const;
  std::vector<ProcessRecord> process_log() const;
  void set_environment(std::u16string name, std::optional<std::u16string> value);
  // How often the program loaded the Cloud Files library.
  int cloud_files_loads() const;
  // Calls the registered callback of `type` of the connection synchronously
  // on this thread with hand-built arguments, passed as given (either may be
  // null); false when the connection has no such callback.
  bool raise_raw(std::int64_t connection_key, win::CF_CALLBACK_TYPE type, const win::CF_CALLBACK_INFO* info,
                 const win::CF_CALLBACK_PARAMETERS* parameters);
  // The context pointer the connection was made with, for hand-built infos.
  const void* callback_context(std::int64_t connection_key) const;
  // The connection key of the live connection of the root at `path`.
  std::optional<std::int64_t> connection_of(std::u16string_view root_path) const;

  // The platform's own clock: fetches time out after `fetch_timeout` of it.
  void advance_clock(std::chrono::milliseconds step);
  void set_fetch_timeout(std::chrono::milliseconds timeout);

  // The user, through Explorer: reads `length` bytes at `offset` of a file
  // opened by process `process_id`. A non-resident range of a placeholder
  // raises FETCH_DATA on a platform thread and blocks until the provider
  // transfers it (ERROR_SUCCESS and the bytes), refuses it
  // (ERROR_CLOUD_FILE_UNSUCCESSFUL), the platform timeout passes
  // (ERROR_TIMEOUT, and CANCEL_FETCH_DATA is raised) or the connection ends
  // (ERROR_OPERATION_ABORTED). Without a connected provider:
  // ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING.
  ReadResult explorer_read(std::u16string_view path, std::int64_t offset, std::int64_t length,
                           win::DWORD process_id = 5001);

  // The custom states the program wrote on an item (its storage-provider
  // item properties), as the shell keeps them. A write that changes the
  // list gives the item a new USN; the same list again does not. A write
  // completes on a platform thread; a "before" fault on
  // "StorageProviderItemProperties_Complete" runs there first and may block
  // or end it with status `value` and HRESULT `last_error`.
  std::vector<CustomStateRecord> item_custom_states(std::u16string_view path) const;
  // Explorer asks the custom-state handler of the sync root holding `path`
  // for the item's states, on a thread of the multithreaded apartment: it
  // activates the class named in the root's "CustomStateHandler" value
  // through the registered class object and calls GetItemProperties.
  // REGDB_E_CLASSNOTREG when no server has that class registered.
  std::expected<std::vector<CustomStateRecord>, win::HRESULT> custom_states(std::u16string_view path);
  // Whether a class object is registered for the class, and a new
  // reference to it (null when none).
  bool class_registered(const win::GUID& clsid) const;
  win::IUnknown* class_object(const win::GUID& clsid) const;

  // The stock error icon's file and index; `path` may lack its NUL (all 260
  // units used) to model a broken reply.
  void set_stock_error_icon(std::u16string path, int index);

  // Shell change notices the program sent: (event, path).
  std::vector<std::pair<win::LONG, std::u16string>> shell_notices() const;

  // The user deletes or renames an item in Explorer. Inside a connected
  // sync root the platform first raises NOTIFY_DELETE or NOTIFY_RENAME on a
  // platform thread and waits for the provider's acknowledgement (or the
  // platform timeout); a refusal leaves the item as it was. Then it acts
  // and raises the completion notification. Win32 error codes.
  win::DWORD explorer_delete(std::u16string_view path, win::DWORD process_id = 5001);
  win::DWORD explorer_rename(std::u16string_view path, std::u16string_view new_path, win::DWORD process_id = 5001);
  // Moves the item into the recycle bin folder of the user the program runs
  // as, "$Recycle.Bin\<SID>" at the top of its volume (both made when
  // missing, owned by that user), under a "$R…" name: a rename whose target
  // is out of scope.
  win::DWORD explorer_recycle(std::u16string_view path, win::DWORD process_id = 5001);
  // "Free up space" on an in-sync placeholder: NOTIFY_DEHYDRATE, then the
  // data is dropped (holes punched) once acknowledged.
  win::DWORD explorer_free_up_space(std::u16string_view path, win::DWORD process_id = 5001);

  // The owner of an item (a SID text), as GetSecurityInfo reports it. Items
  // belong to the user the program runs as unless given to another here;
  // the owner is the simulator's model and is not kept across attach.
  void set_owner(std::u16string_view path, std::u16string sid);
  // The user the program runs as (its SID text) and the program's own file.
  void set_user_sid(std::u16string sid);
  std::u16string user_sid() const;
  void set_program_path(std::u16string path);
  // Folder lookups of the storage-provider service stay pending for this
  // many status reads; -1 keeps them pending until cancelled.
  void set_folder_lookup_polls(int polls);
  // Registry keys the program holds open.
  std::size_t open_registry_keys() const;

  // Fault interceptors; cleared by reset.
  void before(std::string_view call, BeforeFault fault);
  void after(std::string_view call, AfterFault fault);
  // The next `count` calls of `call` return `value` (and set `last_error`)
  // without doing anything; later calls run normally.
  void fail_next(std::string_view call, int count, std::int64_t value, win::DWORD last_error = 0);
};

Machine& machine();

}  // namespace velmora::winsim
