#pragma once

// What the remote-apply side shares with one live connection: at most one
// sealed content file bound to one placeholder, from which that
// placeholder's fetches are served instead of being downloaded again, and at
// most one expectation of the notification the system's own next effect
// raises. Locks here are held only for the few steps that need them, never
// while the platform is called.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "callback/callback_ingress.h"
#include "callback_registry/preoperation_registrations.h"
#include "connection/activity_gate.h"
#include "remote_apply/content_cache.h"

namespace velmora::windows {

using PlaceholderLinkIdentity = std::array<std::uint8_t, 32>;

class ParentResolver;

// A sealed file with its open read handle; seek and read share the handle's
// position, so reads take the mutex. The handle closes before the sealed
// record removes the file.
struct CachedContentFile {
  CachedContentFile(SealedCacheFile sealed_file, OwnedHandle read_handle)
      : sealed(std::move(sealed_file)), handle(std::move(read_handle)) {}
  SealedCacheFile sealed;
  OwnedHandle handle;
  std::mutex read_mutex;
};

class ContentCacheHolder {
 public:
  std::atomic<std::uint64_t> next_stamp{0};
  std::mutex mutex;
  std::shared_ptr<CachedContentFile> file;
  std::uint64_t stamp = 0;
  std::uint64_t connection_generation = 0;
  PlaceholderLinkIdentity identity{};
  std::uint64_t placeholder_generation = 0;
};

// Names the one installation its holder made; dropping it retires that
// installation, and only that one.
class ContentCacheLease {
 public:
  ContentCacheLease(std::shared_ptr<ContentCacheHolder> holder, std::uint64_t stamp)
      : holder_(std::move(holder)), stamp_(stamp) {}
  ContentCacheLease(ContentCacheLease&& other) noexcept
      : holder_(std::move(other.holder_)), stamp_(std::exchange(other.stamp_, 0)) {}
  ContentCacheLease& operator=(ContentCacheLease&&) = delete;
  ~ContentCacheLease();

  std::uint64_t stamp() const { return stamp_; }
  const std::shared_ptr<ContentCacheHolder>& holder() const { return holder_; }

 private:
  std::shared_ptr<ContentCacheHolder> holder_;
  std::uint64_t stamp_ = 0;
};

struct NotificationExpectation {
  enum Outcome : std::uint8_t { refused = 0, accepted = 1, not_arrived = 2 };
  PlaceholderLinkIdentity identity{};
  std::mutex mutex;
  std::uint8_t outcome = not_arrived;
  std::optional<std::string> target;  // a relocation's target
  std::uint64_t target_generation = 0;

  std::uint8_t current_outcome() {
    std::lock_guard lock(mutex);
    return outcome;
  }
};

struct ApplyConnectionContext {
  std::u16string root;
  std::shared_ptr<ActivityGate> gate;
  std::shared_ptr<CallbackCompletionPort> port;
  std::shared_ptr<ContentCacheHolder> content_cache;
  std::uint64_t connection_generation = 0;
  std::shared_ptr<CallbackIngress> ingress;
  std::mutex expectation_mutex;
  std::weak_ptr<NotificationExpectation> expectation_slot;
  // The connection's table of the system's own expected notifications.
  std::shared_ptr<PreoperationRegistrations> registrations;
  ConnectionValue connection_value{};
  // The connection's verified folders: where a relocation's destination is
  // found.
  std::shared_ptr<ParentResolver> parent_resolver;
};

std::shared_ptr<ApplyConnectionContext> new_apply_connection_context(std::u16string root,
                                                                     std::shared_ptr<ActivityGate> gate,
                                                                     std::shared_ptr<CallbackCompletionPort> port,
                                                                     std::uint64_t connection_generation,
                                                                     std::shared_ptr<CallbackIngress> ingress);

// Refused while a file is installed or when the stamps are spent; the file
// is then removed (unless kept) and its handle closed.
std::expected<ContentCacheLease, RemoteApplyFailure> install_cached_content(
    const std::shared_ptr<ContentCacheHolder>& holder, std::uint64_t connection_generation,
    const PlaceholderLinkIdentity& identity, std::uint64_t placeholder_generation, SealedCacheFile sealed,
    OwnedHandle read_handle);
// Takes the installation out when it is still the lease's own.
void retire_cached_content(ContentCacheLease& lease);
// The installed file stays on disk after its release.
std::expected<void, RemoteApplyFailure> keep_cached_content(const ContentCacheLease& lease);

struct CachedContentMatch {
  std::shared_ptr<CachedContentFile> file;
  ByteRange required;
  std::uint64_t content_length = 0;
};
std::optional<CachedContentMatch> find_cached_content(ContentCacheHolder& holder, std::uint64_t connection_generation,
                                                      const CallbackRequest& request);
bool can_serve_fetch_from_cache(ApplyConnectionContext& context, const CallbackRequest& request);

struct FetchServeAnswer {
  enum Kind : std::uint8_t { not_served, served, status } kind = not_served;
  std::uint8_t code = 0;  // an ingress code for `status`: 11 stale, 9 short content, …
  friend bool operator==(const FetchServeAnswer&, const FetchServeAnswer&) = default;
};
// Serves a fetch from the installed file in transfers of at most 1 MiB
// through the caller's ingress, then completes it.
FetchServeAnswer serve_fetch_from_cache(ApplyConnectionContext& context, const CallbackRequest& request,
                                        std::uint64_t caller_generation, CallbackIngress& ingress);

// One live expectation per connection; the caller holds the only strong
// reference and the slot empties when it is dropped.
std::expected<std::shared_ptr<NotificationExpectation>, RemoteApplyFailure> expect_notification(
    ApplyConnectionContext& context, const PlaceholderLinkIdentity& identity, std::uint64_t target_generation,
    std::optional<std::string> target);
void set_expectation_outcome(NotificationExpectation& expectation, bool accepted);

// The system's own dehydrate of one placeholder, to be acknowledged at once
// when its NOTIFY_DEHYDRATE arrives; it serves once.
struct PendingDehydrateAcknowledgement {
  std::uint64_t connection_generation = 0;
  PlaceholderLinkIdentity identity{};
  std::uint64_t placeholder_generation = 0;
};

struct ExpectedAnswer {
  bool handled = false;
  std::uint8_t code = 0;  // when handled: the ingress's answer (255 acknowledged) or a refusal
  friend bool operator==(const ExpectedAnswer&, const ExpectedAnswer&) = default;
};
// Not handled unless the request is that placeholder's dehydrate on the
// acknowledgement's connection; a blob that does not parse is refused (3).
ExpectedAnswer accept_expected_dehydrate(std::optional<PendingDehydrateAcknowledgement>& pending,
                                         const CallbackRequest& request, CallbackIngress& ingress);

}  // namespace velmora::windows
