#pragma once

// The part of a sync root's connection that carries callbacks: the lanes,
// the ingress and the callback context handed to CfConnectSyncRoot with the
// ten callbacks, and the ordered end (drain, then disconnect). Registration
// with the platform, the root binding checks, the operation gates and the
// connection slot are not here yet: connecting requires an already
// registered sync root.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "callback/callback_ingress.h"
#include "callback/platform_callbacks.h"
#include "callback_registry/preoperation_registrations.h"
#include "monotonic_clock.h"

namespace velmora::windows {

struct ConnectionOptions {
  std::u16string root_path;  // "C:\…"
  std::uint64_t generation = 0;
  bool preoperation = false;
  std::shared_ptr<MonotonicClock> clock;
  std::shared_ptr<CallbackCompletionPort> port;  // the Windows port when empty
};

namespace connect_code {
inline constexpr std::uint8_t platform_unavailable = 1;
inline constexpr std::uint8_t connect_failed = 2;
inline constexpr std::uint8_t stale_generation = 11;
inline constexpr std::uint8_t root_path = 13;
inline constexpr std::uint8_t busy = 14;
}  // namespace connect_code

class SyncRootConnection {
 public:
  static std::expected<std::unique_ptr<SyncRootConnection>, std::uint8_t> connect(ConnectionOptions options);
  // Ends the connection if it is still live.
  ~SyncRootConnection();
  SyncRootConnection(const SyncRootConnection&) = delete;
  SyncRootConnection& operator=(const SyncRootConnection&) = delete;

  // The provider host's checks, made only for the connection its cookie names.
  // Whether the callback registry still holds the request.
  bool is_request_pending(std::uint64_t cookie, std::uint64_t sequence);
  // Acknowledges a pending undelete from another process (a delete whose
  // flags carry the undelete bit) as a delete would be accepted; 11 when the
  // cookie or the request does not fit.
  CodeDetail admit_delete_undo(std::uint64_t cookie, const CallbackRequest& request);

  CallbackIngress& ingress() { return *ingress_; }
  CallbackLanes& lanes() { return *lanes_; }
  PreoperationRegistrations& registrations() { return *registrations_; }
  const std::shared_ptr<PreoperationRegistrations>& shared_registrations() const { return registrations_; }
  // The connection's sequence number and cookie, as registrations carry them.
  ConnectionValue connection_value() const;
  std::int64_t connection_key() const { return connection_key_; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t sequence_number() const { return sequence_number_; }
  std::uint64_t cookie() const { return cookie_; }

  // Closes the registrations, drains the ingress (every pending request gets
  // its refusal) and ends the platform connection; 255 when done, 14 when it
  // ended without the drain settling within its limit, 2 when the platform
  // refused to end it.
  std::uint8_t disconnect();
  // The two halves of disconnect: the drain (true when it settled within
  // its limit) and the end of the platform connection (true when ended or
  // already ended).
  bool drain_callbacks();
  bool end_platform_connection();
  bool platform_connected() const { return connected_; }

 private:
  SyncRootConnection() = default;

  std::shared_ptr<CallbackLanes> lanes_;
  std::shared_ptr<CallbackIngress> ingress_;
  std::shared_ptr<PreoperationRegistrations> registrations_;
  std::unique_ptr<CallbackContext> context_;  // the platform holds its address
  std::int64_t connection_key_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t sequence_number_ = 0;
  std::uint64_t cookie_ = 0;
  bool connected_ = false;
};

}  // namespace velmora::windows
