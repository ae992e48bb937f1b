#pragma once

// The one live connection of the system to the Cloud Files platform for its
// sync root. Every connection carries the caller's generation, and every
// later operation must present it again, so work of an old runtime never
// acts on a newer connection. Connect and disconnect run their long parts
// (platform calls, waits) outside the slot's lock; a pending change and its
// attempt number tell them afterwards whether anything else moved the slot.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/activity_gate.h"
#include "connection/ingress_handle.h"
#include "connection/sync_root_connection.h"
#include "placeholders/parent_resolver/parent_resolver.h"
#include "preoperation/root_folder_binding.h"
#include "shell_registration/sync_root_port.h"
#include "remote_apply/apply_context.h"

namespace velmora::windows {

enum class SlotState : std::uint8_t { Idle = 0, Connected = 1, DisconnectRefused = 2 };

namespace slot_code {
inline constexpr std::uint8_t not_enabled = 0;
inline constexpr std::uint8_t not_ntfs = 1;
inline constexpr std::uint8_t platform_unavailable = 2;
inline constexpr std::uint8_t root_mismatch = 3;
inline constexpr std::uint8_t no_binding = 4;
inline constexpr std::uint8_t no_preoperation_flag = 5;
inline constexpr std::uint8_t disconnect_refused = 6;
inline constexpr std::uint8_t not_connected = 7;
inline constexpr std::uint8_t busy = 8;
inline constexpr std::uint8_t undetermined = 10;
inline constexpr std::uint8_t shell_registration_failed = 12;
inline constexpr std::uint8_t build_failed = 13;
inline constexpr std::uint8_t not_drained = 14;
inline constexpr std::uint8_t done = 255;
}  // namespace slot_code

// The answers of entering a placeholder operation gate (A or B); its own
// numbers, not those of connect and disconnect above.
namespace gate_code {
inline constexpr std::uint8_t idle = 0;              // no connection, or a connect still pending
inline constexpr std::uint8_t stale_generation = 1;  // another generation, or another change pending
inline constexpr std::uint8_t not_accepting = 2;
inline constexpr std::uint8_t own_disconnect_pending = 3;
inline constexpr std::uint8_t busy = 4;  // a second caller is refused, not queued
inline constexpr std::uint8_t entered = 255;
}  // namespace gate_code

// The root as the caller bound it: the folder (in registered mode, with the
// sync-root identity the platform reports) and the folders above it.
struct ConnectRootBinding {
  BoundFolder root;
  std::vector<BoundAncestor> ancestors;
  std::string path;
};

struct SyncRootConnectRequest {
  std::optional<ConnectRootBinding> binding;
  std::u16string root_path;
  std::u16string root_path_again;  // must be the same text
  RegistrationTag tag{};
  std::uint64_t generation = 0;
  std::optional<bool> preoperation;
  std::shared_ptr<MonotonicClock> clock;             // the steady clock when empty
  std::shared_ptr<CallbackCompletionPort> port;      // the Windows port when empty
};

// Serialises one kind of placeholder operation; opened when a connection is
// installed, closed when it is taken out, and waited for until idle.
class OperationGate {
 public:
  void open();
  void close();
  // A `gate_code`: entered, not_accepting or busy.
  std::uint8_t enter();
  void leave();
  void wait_until_idle();
  bool accepting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool accepting_ = false;
  bool busy_ = false;
};

// Holds an operation gate until dropped.
class GateGuard {
 public:
  explicit GateGuard(std::shared_ptr<OperationGate> gate) : gate_(std::move(gate)) {}
  GateGuard(GateGuard&&) noexcept = default;
  GateGuard& operator=(GateGuard&&) = delete;
  ~GateGuard() {
    if (gate_) gate_->leave();
  }

 private:
  std::shared_ptr<OperationGate> gate_;
};

struct ActiveConnection {
  RootConnectionFacts facts;
  std::unique_ptr<SyncRootConnection> callbacks;  // ends the platform connection when released
  std::shared_ptr<ActivityGate> activity;
  std::shared_ptr<OperationGate> gate_a = std::make_shared<OperationGate>();
  std::shared_ptr<OperationGate> gate_b = std::make_shared<OperationGate>();
  std::shared_ptr<ParentResolver> resolver;
  std::shared_ptr<ApplyConnectionContext> apply;
  RegistrationTag tag{};
  std::uint64_t generation = 0;
  std::u16string root_path;
};

// What the provider host binds to for one connection.
struct ProviderBundle {
  std::shared_ptr<PreoperationRegistrations> registrations;
  std::shared_ptr<ActivityGate> activity;
  CallbackIngressHandle ingress;
  ConnectionValue connection_value{};  // the connection's sequence number and cookie
  RegistrationTag tag{};
  std::uint64_t generation = 0;
  std::uint64_t connection_id = 0;
};

class ConnectionSlot {
 public:
  static std::shared_ptr<ConnectionSlot> create(std::shared_ptr<SyncRootPort> port = nullptr,
                                                std::shared_ptr<ParentResolverFactory> resolvers = nullptr);

  std::uint8_t configure_root_path(std::u16string_view path);
  std::expected<std::uint64_t, std::uint8_t> connect(SyncRootConnectRequest request);
  std::expected<std::uint64_t, std::uint8_t> disconnect(std::uint64_t generation);
  std::pair<SlotState, std::uint64_t> state_and_generation() const;
  // The live connection of this generation, for the handle operations.
  std::shared_ptr<ActiveConnection> connection_for(std::uint64_t generation) const;

  // The remote-apply context of the installed connection of this generation; 7 otherwise.
  std::expected<std::shared_ptr<ApplyConnectionContext>, std::uint8_t> acquire_for_generation(
      std::uint64_t generation) const;
  // The root's facts, while nothing is changing the connection.
  std::optional<RootConnectionFacts> snapshot_for_generation(std::uint64_t generation) const;
  std::optional<CallbackIngressHandle> ingress_handle(std::uint64_t generation) const;
  // For the live, unfailed connection of this generation whose state is the
  // one `connection_id` names, still accepting callbacks, with its activity
  // gate open; nothing otherwise.
  std::optional<ProviderBundle> bind_provider(std::uint64_t generation, std::uint64_t connection_id) const;

  struct GateEntry {
    GateGuard guard;
    std::shared_ptr<ParentResolver> resolver;
  };
  // 3 while this generation is disconnecting, 1 while another one is or when
  // stale, 0 when idle or connecting, 2 or 4 from the gate.
  std::expected<GateEntry, std::uint8_t> enter_gate_a(std::uint64_t generation) const;
  // The hydration service's restart of a pending fetch of this generation's
  // connection; 4 when the slot is not current or the ingress refuses.
  std::expected<RestartedFetch, std::uint8_t> restart_fetch(std::uint64_t generation, std::uint64_t sequence) const;
  // Hands data for the fetch the platform's keys name to this generation's
  // ingress: 255 when transferred, the ingress's 11 when it refuses, 5 when
  // the slot is not current.
  std::uint8_t transfer_data(std::uint64_t generation, std::int64_t connection_key, std::int64_t transfer_key,
                             std::int64_t request_key, std::int64_t offset, std::vector<std::uint8_t> data) const;
  // Runs one placeholder operation inside gate A and leaves it; the refusal
  // of enter_gate_a otherwise.
  std::expected<void, std::uint8_t> run_under_gate_a(std::uint64_t generation,
                                                     const std::function<void(ParentResolver&)>& operation) const;
  // Runs one placeholder operation inside gate B; 0 when idle, 1 when stale
  // or changing, 2 or 4 from the gate.
  std::expected<void, std::uint8_t> run_under_gate_b(std::uint64_t generation,
                                                     const std::function<void(ParentResolver&)>& operation) const;

 private:
  enum class ChangeKind : std::uint8_t { connecting = 0, disconnecting = 1 };
  struct PendingChange {
    ChangeKind kind;
    std::uint64_t generation;
    std::uint64_t attempt;
    friend bool operator==(const PendingChange&, const PendingChange&) = default;
  };

  ConnectionSlot() = default;
  std::uint64_t take_attempt();  // under the lock
  std::expected<std::shared_ptr<ActiveConnection>, std::uint8_t> build_connection(
      SyncRootConnectRequest& request, const std::optional<std::u16string>& configured_root);
  void restore_connection(const PendingChange& change, SlotState tag, std::shared_ptr<ActiveConnection> record);

  std::shared_ptr<SyncRootPort> port_;
  std::shared_ptr<ParentResolverFactory> resolvers_;
  mutable std::mutex mutex_;
  SlotState state_ = SlotState::Idle;
  std::uint64_t generation_ = 0;
  std::shared_ptr<ActiveConnection> active_;
  std::optional<PendingChange> pending_;
  std::optional<std::u16string> root_path_;
  std::uint64_t next_attempt_ = 1;
  bool enabled_ = true;
};

}  // namespace velmora::windows
