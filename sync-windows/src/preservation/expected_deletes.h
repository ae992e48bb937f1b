#pragma once

// Deletes the system itself makes inside a connected sync root. Before it
// deletes through a handle, the system registers the delete it expects with
// the connection; when the platform's delete callback for it reaches the
// provider host, the matching registration is consumed and the callback is
// acknowledged at once instead of being taken for the user's delete.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "callback/callback_ingress.h"
#include "callback_registry/preoperation_registrations.h"
#include "connection/activity_gate.h"
#include "model/item_state/identity.h"
#include "raw/shell_registration/placeholder_info.h"

namespace velmora::windows {

// What a registration expects the callback to carry about the item.
enum class ExpectedIdentityTag : std::uint8_t { unknown = 0, none_expected = 1, placeholder = 2, request_facts = 3 };

struct RequestIdentityFacts {
  std::vector<std::uint8_t> identity;  // 16 bytes
  std::vector<std::uint8_t> digest;    // 32 bytes
  std::uint64_t counter = 0;           // never zero
};

struct ExactDeleteRegistration {
  std::string path;  // 1 to 1024 bytes
  std::uint64_t value = 0;
  std::int64_t file_id = 0;
  const void* owner = nullptr;
  const void* root = nullptr;
  ConnectionValue binding_value{};
  ExpectedIdentityTag tag = ExpectedIdentityTag::unknown;
  std::optional<core::PlaceholderIdentity> placeholder;
  std::optional<RequestIdentityFacts> facts;
};

// The connection's exact registrations of expected deletes, numbered from a
// process-wide counter.
class ExactDeleteRegistry {
 public:
  static constexpr std::size_t capacity = 128;

  explicit ExactDeleteRegistry(std::uint64_t generation) : generation_(generation) {}

  // The registration's number; nothing when closed or full.
  std::optional<std::uint64_t> insert(ExactDeleteRegistration registration);
  // Removes the one registration for this item and identity; false when
  // there is none (or when the registry is not of this generation).
  bool take(std::uint64_t generation, std::int64_t file_id, const std::optional<core::PlaceholderIdentity>& identity);
  void remove(std::uint64_t number);
  void close();
  bool closed() const;
  std::size_t size() const;
  std::uint64_t generation() const { return generation_; }

 private:
  const std::uint64_t generation_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::map<std::uint64_t, ExactDeleteRegistration> entries_;
};

// The provider host's binding to one live connection of one root.
struct ConnectionBinding {
  const void* owner = nullptr;  // compared by identity
  const void* root = nullptr;
  std::function<bool()> provider_gate_open;
  std::shared_ptr<ActivityGate> activity;
  std::weak_ptr<CallbackIngress> connection;
  std::shared_ptr<ExactDeleteRegistry> registry;
  ConnectionValue value{};
  SyncRootIdentity sync_root_identity{};

  bool is_current(const void* for_owner, const void* for_root) const;
};

struct ExpectedDeleteRequest {
  const void* owner = nullptr;
  const void* root = nullptr;
  std::vector<std::uint8_t> sync_root_identity;
  std::string path;
  std::int64_t file_id = 0;
  std::optional<core::PlaceholderIdentityBlob> placeholder_identity;
  bool no_identity_expected = false;
  std::optional<RequestIdentityFacts> facts;
  bool has_registry_reference = true;
};

// A registered delete: its number, and a hold on the binding's activity
// gate that is left when this ends.
class ExpectedDeleteHold {
 public:
  ExpectedDeleteHold(std::uint64_t number, std::shared_ptr<ActivityGate> gate)
      : number_(number), gate_(std::move(gate)) {}
  ExpectedDeleteHold(ExpectedDeleteHold&& other) noexcept
      : number_(other.number_), gate_(std::exchange(other.gate_, nullptr)) {}
  ExpectedDeleteHold& operator=(ExpectedDeleteHold&&) = delete;
  ~ExpectedDeleteHold() {
    if (gate_) gate_->leave();
  }
  std::uint64_t number() const { return number_; }
  void set_number(std::uint64_t number) { number_ = number; }

 private:
  std::uint64_t number_;
  std::shared_ptr<ActivityGate> gate_;
};

// 10 for a stale binding or request, 12 when the registry refuses.
std::expected<ExpectedDeleteHold, std::uint8_t> register_expected_delete(const ConnectionBinding& binding,
                                                                          const ExpectedDeleteRequest& request,
                                                                          std::uint64_t value);
std::expected<ExpectedDeleteHold, std::uint8_t> register_expected_item_delete(const ConnectionBinding& binding,
                                                                               const ExpectedDeleteRequest& request);

// 255 when the request is not an expected delete of this registry; 511 once
// acknowledged; the ingress's own code when it answers with one.
std::uint16_t consume_expected_delete(ExactDeleteRegistry& registry, const CallbackRequest& request,
                                      CallbackIngress& ingress);

}  // namespace velmora::windows
