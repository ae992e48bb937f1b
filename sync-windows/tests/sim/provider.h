#pragma once

// A minimal provider for the simulator's own tests: registers and connects
// a sync root through the simulated Cloud Files library and answers
// fetches in the way a test chooses, from the platform's threads.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "raw/api/api.h"
#include "sim/machine.h"

namespace velmora::winsim::testing {

struct CloudFiles {
  win::CfRegisterSyncRoot_fn register_root = nullptr;
  win::CfConnectSyncRoot_fn connect = nullptr;
  win::CfDisconnectSyncRoot_fn disconnect = nullptr;
  win::CfExecute_fn execute = nullptr;
  win::CfGetPlaceholderInfo_fn placeholder_info = nullptr;
  win::CfGetPlaceholderStateFromAttributeTag_fn state_from_tag = nullptr;
  win::CfGetSyncRootInfoByPath_fn root_info_by_path = nullptr;
  win::CfCreatePlaceholders_fn create_placeholders = nullptr;
  win::CfConvertToPlaceholder_fn convert = nullptr;
  win::CfReportProviderProgress_fn progress = nullptr;

  static CloudFiles load() {
    CloudFiles cf;
    win::HMODULE m = win::LoadLibraryExW(win::CLOUD_FILES_LIBRARY, nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
    EXPECT_NE(m, nullptr);
    auto get = [m](const char* name) { return win::GetProcAddress(m, name); };
    cf.register_root = reinterpret_cast<win::CfRegisterSyncRoot_fn>(get("CfRegisterSyncRoot"));
    cf.connect = reinterpret_cast<win::CfConnectSyncRoot_fn>(get("CfConnectSyncRoot"));
    cf.disconnect = reinterpret_cast<win::CfDisconnectSyncRoot_fn>(get("CfDisconnectSyncRoot"));
    cf.execute = reinterpret_cast<win::CfExecute_fn>(get("CfExecute"));
    cf.placeholder_info = reinterpret_cast<win::CfGetPlaceholderInfo_fn>(get("CfGetPlaceholderInfo"));
    cf.state_from_tag =
        reinterpret_cast<win::CfGetPlaceholderStateFromAttributeTag_fn>(get("CfGetPlaceholderStateFromAttributeTag"));
    cf.root_info_by_path = reinterpret_cast<win::CfGetSyncRootInfoByPath_fn>(get("CfGetSyncRootInfoByPath"));
    cf.create_placeholders = reinterpret_cast<win::CfCreatePlaceholders_fn>(get("CfCreatePlaceholders"));
    cf.convert = reinterpret_cast<win::CfConvertToPlaceholder_fn>(get("CfConvertToPlaceholder"));
    cf.progress = reinterpret_cast<win::CfReportProviderProgress_fn>(get("CfReportProviderProgress"));
    return cf;
  }
};

inline const std::vector<std::uint8_t> kRootIdentity = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Registers `path` (an existing folder) as a sync root of the test provider.
inline win::HRESULT register_root(const CloudFiles& cf, const std::u16string& path) {
  win::CF_SYNC_REGISTRATION reg{};
  reg.StructSize = sizeof reg;
  reg.ProviderName = u"Test Provider";
  reg.ProviderVersion = u"1.0";
  reg.SyncRootIdentity = kRootIdentity.data();
  reg.SyncRootIdentityLength = static_cast<win::DWORD>(kRootIdentity.size());
  win::CF_SYNC_POLICIES policies{};
  policies.StructSize = sizeof policies;
  policies.Hydration.Primary = win::CF_HYDRATION_POLICY_PROGRESSIVE;
  policies.Population.Primary = win::CF_POPULATION_POLICY_ALWAYS_FULL;
  return cf.register_root(path.c_str(), &reg, &policies, win::CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT);
}

// The content a test file holds: byte i is (i * 7 + i / 4096) mod 251.
inline std::vector<std::uint8_t> content(std::int64_t size) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  for (std::int64_t i = 0; i < size; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i * 7 + i / 4096) % 251);
  return out;
}

// Answers fetches on the platform thread that raised them.
class Provider {
 public:
  enum class Mode { transfer, refuse, ignore, first_chunk_only };

  explicit Provider(CloudFiles cf) : cf_(cf) {}
  // The platform waits for running callbacks when a connection ends, so
  // disconnecting first keeps this object alive for all of them.
  ~Provider() {
    if (key_.Internal != 0) cf_.disconnect(key_);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  win::HRESULT connect(const std::u16string& root) {
    static const win::CF_CALLBACK_REGISTRATION table[] = {
        {win::CF_CALLBACK_TYPE_FETCH_DATA, &Provider::on_fetch},
        {win::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, &Provider::on_other},
        {win::CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, &Provider::on_other},
        {win::CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, &Provider::on_other},
        {win::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, &Provider::on_dehydrate},
        {win::CF_CALLBACK_TYPE_NOTIFY_DELETE, &Provider::on_delete},
        {win::CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION, &Provider::on_other},
        {win::CF_CALLBACK_TYPE_NOTIFY_RENAME, &Provider::on_rename},
        {win::CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION, &Provider::on_other},
        {win::CF_CALLBACK_TYPE_NONE, nullptr},
    };
    return cf_.connect(root.c_str(), table, this,
                       win::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | win::CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH, &key_);
  }
  win::CF_CONNECTION_KEY key() const { return key_; }

  std::atomic<Mode> mode{Mode::transfer};
  std::atomic<bool> acknowledge{true};
  std::vector<std::uint8_t> data;

  // Blocks until at least `n` fetches arrived (or a second passes).
  bool wait_for_fetches(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return fetches_ >= n; });
  }
  std::vector<win::CF_CALLBACK_TYPE> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::u16string last_target() {
    std::lock_guard lock(mu_);
    return last_target_;
  }
  // (process id, image path) of each callback, in arrival order.
  std::vector<std::pair<win::DWORD, std::u16string>> images() {
    std::lock_guard lock(mu_);
    return images_;
  }
  win::DWORD last_flags() {
    std::lock_guard lock(mu_);
    return last_flags_;
  }

 private:
  static Provider& self(const win::CF_CALLBACK_INFO* info) {
    return *static_cast<Provider*>(const_cast<void*>(info->CallbackContext));
  }
  static win::CF_OPERATION_INFO op(const win::CF_CALLBACK_INFO* info, win::CF_OPERATION_TYPE type) {
    win::CF_OPERATION_INFO o{};
    o.StructSize = sizeof o;
    o.Type = type;
    o.ConnectionKey = info->ConnectionKey;
    o.TransferKey = info->TransferKey;
    o.RequestKey = info->RequestKey;
    return o;
  }
  // Acknowledges or refuses a pre-operation callback, as `acknowledge` says.
  void answer(const win::CF_CALLBACK_INFO* info, win::CF_OPERATION_TYPE type) {
    auto o = op(info, type);
    win::CF_OPERATION_PARAMETERS ap{};
    const win::NTSTATUS status = acknowledge ? win::STATUS_SUCCESS : win::STATUS_CLOUD_FILE_UNSUCCESSFUL;
    if (type == win::CF_OPERATION_TYPE_ACK_DEHYDRATE) {
      ap.ParamSize = win::CF_PARAM_SIZE_ACK_DEHYDRATE;
      ap.AckDehydrate.CompletionStatus = status;
      ap.AckDehydrate.DehydratedFileIdentity = info->FileIdentity;
      ap.AckDehydrate.DehydratedFileIdentityLength = info->FileIdentityLength;
    } else {
      ap.ParamSize = win::CF_PARAM_SIZE_ACK_DELETE;
      ap.AckDelete.CompletionStatus = status;
    }
    cf_.execute(&o, &ap);
  }
  void note(const win::CF_CALLBACK_INFO* info, win::CF_CALLBACK_TYPE type, win::DWORD flags = 0) {
    std::lock_guard lock(mu_);
    seen_.push_back(type);
    const win::CF_PROCESS_INFO* process = info->ProcessInfo;
    images_.emplace_back(process != nullptr ? process->ProcessId : 0,
                         process != nullptr && process->ImagePath != nullptr ? process->ImagePath : u"");
    if (type != win::CF_CALLBACK_TYPE_NONE) last_flags_ = flags;
    if (type == win::CF_CALLBACK_TYPE_FETCH_DATA) ++fetches_;
    cv_.notify_all();
  }

  static void on_fetch(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) {
    Provider& p = self(info);
    const std::int64_t offset = params->FetchData.RequiredFileOffset.QuadPart;
    const std::int64_t length = params->FetchData.RequiredLength.QuadPart;
    const Mode mode = p.mode.load();
    if (mode == Mode::refuse) {
      auto o = op(info, win::CF_OPERATION_TYPE_TRANSFER_DATA);
      win::CF_OPERATION_PARAMETERS tp{};
      tp.ParamSize = win::CF_PARAM_SIZE_TRANSFER_DATA;
      tp.TransferData.CompletionStatus = win::STATUS_CLOUD_FILE_UNSUCCESSFUL;
      tp.TransferData.Offset.QuadPart = offset;
      tp.TransferData.Length.QuadPart = length;
      p.cf_.execute(&o, &tp);
    } else if (mode == Mode::transfer || mode == Mode::first_chunk_only) {
      for (std::int64_t at = offset; at < offset + length; at += 1 << 20) {
        const std::int64_t n = std::min<std::int64_t>(1 << 20, offset + length - at);
        auto o = op(info, win::CF_OPERATION_TYPE_TRANSFER_DATA);
        win::CF_OPERATION_PARAMETERS tp{};
        tp.ParamSize = win::CF_PARAM_SIZE_TRANSFER_DATA;
        tp.TransferData.Buffer = p.data.data() + at;
        tp.TransferData.Offset.QuadPart = at;
        tp.TransferData.Length.QuadPart = n;
        p.cf_.execute(&o, &tp);
        if (mode == Mode::first_chunk_only) break;
      }
    }
    p.note(info, win::CF_CALLBACK_TYPE_FETCH_DATA);
  }
  static void on_delete(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) {
    Provider& p = self(info);
    p.note(info, win::CF_CALLBACK_TYPE_NOTIFY_DELETE, params->Delete.Flags);
    p.answer(info, win::CF_OPERATION_TYPE_ACK_DELETE);
  }
  static void on_dehydrate(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) {
    Provider& p = self(info);
    p.note(info, win::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE, params->Dehydrate.Flags);
    p.answer(info, win::CF_OPERATION_TYPE_ACK_DEHYDRATE);
  }
  static void on_rename(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS* params) {
    Provider& p = self(info);
    {
      std::lock_guard lock(p.mu_);
      p.last_target_ = params->Rename.TargetPath;
    }
    p.note(info, win::CF_CALLBACK_TYPE_NOTIFY_RENAME, params->Rename.Flags);
    p.answer(info, win::CF_OPERATION_TYPE_ACK_RENAME);
  }
  static void on_other(const win::CF_CALLBACK_INFO* info, const win::CF_CALLBACK_PARAMETERS*) {
    self(info).note(info, win::CF_CALLBACK_TYPE_NONE);
  }

  CloudFiles cf_;
  win::CF_CONNECTION_KEY key_{};
  std::mutex mu_;
  std::condition_variable cv_;
  int fetches_ = 0;
  std::vector<win::CF_CALLBACK_TYPE> seen_;
  std::vector<std::pair<win::DWORD, std::u16string>> images_;
  std::u16string last_target_;
  win::DWORD last_flags_ = 0;
};

}  // namespace velmora::winsim::testing
