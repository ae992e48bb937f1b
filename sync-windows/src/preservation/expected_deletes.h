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
#include "raw/placeholder_info.h"

namespace velmora::windows {

// What a registration expects the callback to carry about the item.
enum class ExpectedIdentityTag : std::uint8_t { unknown = 0, none_expected = 1, placeholder = 2, request_facts = 3 };

struct RequestIdentityFacts {
  std::vector<std::uint8_t> identity;  // 16 bytes
  std::vector<std::uint8_t> digest;    // 32 bytes
  std::uint64_t counter = 0;           // never zero
};

// Where expected deletes are filed: the connection's own pre-operation
// registration table (the dispatcher answers this process's deletes from
// the same table), the generation it was opened in, and whether exact
// registrations are taken from it at all.
struct ExpectedDeleteRegistry {
  std::shared_ptr<PreoperationRegistrations> table;
  std::uint64_t generation = 0;
  bool enabled = true;
};

// The provider host's binding to one live connection of one root.
struct ConnectionBinding {
  const void* owner = nullptr;  // compared by identity
  const void* root = nullptr;
  std::function<bool()> provider_gate_open;
  std::shared_ptr<ActivityGate> activity;
  std::weak_ptr<CallbackIngress> connection;
  ExpectedDeleteRegistry registry;
  ConnectionValue value{};
  SyncRootIdentity sync_root_identity{};

  bool is_current(const void* for_owner, const void* for_root) const;
};

struct ExpectedDeleteRequest {
  const void* owner = nullptr;
  const void* root = nullptr;
  std::vector<std::uint8_t> sync_root_identity;
  std::string path;  // as the platform's callbacks name the item: below the volume root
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

// Removes the one delete registration that matches the callback exactly
// (path, file id, identity, and the connection's generation and value);
// nothing when `enabled` is off, the generation is not the registry's, the
// kind is not a delete or not exactly one registration matches.
bool consume_exact_registration(const ExpectedDeleteRegistry& registry, std::uint64_t generation, CallbackKind kind,
                                const FileServiceFacts& facts, bool enabled);

// 255 when the request is not an expected delete of this registry; 511 once
// acknowledged; the ingress's own code when it answers with one.
std::uint16_t consume_expected_delete(const ExpectedDeleteRegistry& registry, const ConnectionValue& value,
                                      const CallbackRequest& request, CallbackIngress& ingress);

}  // namespace velmora::windows
