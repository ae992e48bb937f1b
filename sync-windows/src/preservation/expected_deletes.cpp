#include "preservation/expected_deletes.h"

#include <algorithm>

#include "preservation/native_operations.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;
constexpr std::uint16_t not_expected = 255;
constexpr std::uint16_t acknowledged = 511;

std::atomic<std::uint64_t> next_registration_number{1};

bool gates_open(const ConnectionBinding& binding) {
  return binding.provider_gate_open && binding.provider_gate_open() && binding.activity && binding.activity->is_open();
}

std::optional<ExpectedIdentityTag> identity_tag(const ExpectedDeleteRequest& request) {
  if (request.placeholder_identity) {
    if (request.no_identity_expected) return std::nullopt;
    return ExpectedIdentityTag::placeholder;
  }
  if (request.no_identity_expected) return ExpectedIdentityTag::none_expected;
  if (!request.facts) return ExpectedIdentityTag::unknown;
  if (request.facts->identity.size() != 16 || request.facts->digest.size() != 32 || request.facts->counter == 0)
    return std::nullopt;
  return ExpectedIdentityTag::request_facts;
}

}  // namespace

std::optional<std::uint64_t> ExactDeleteRegistry::insert(ExactDeleteRegistration registration) {
  const std::lock_guard lock(mutex_);
  if (closed_ || entries_.size() >= capacity) return std::nullopt;
  const std::uint64_t number = next_registration_number.fetch_add(1);
  entries_.emplace(number, std::move(registration));
  return number;
}

bool ExactDeleteRegistry::take(std::uint64_t generation, std::int64_t file_id,
                               const std::optional<core::PlaceholderIdentity>& identity) {
  const std::lock_guard lock(mutex_);
  if (closed_ || generation != generation_) return false;
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
    const ExactDeleteRegistration& r = entry.second;
    return r.file_id == file_id && r.placeholder == identity;
  });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void ExactDeleteRegistry::remove(std::uint64_t number) {
  const std::lock_guard lock(mutex_);
  entries_.erase(number);
}

void ExactDeleteRegistry::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  entries_.clear();
}

bool ExactDeleteRegistry::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t ExactDeleteRegistry::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ConnectionBinding::is_current(const void* for_owner, const void* for_root) const {
  if (for_owner != owner || for_root != root || !gates_open(*this) || !registry || registry->closed()) return false;
  const auto ingress = connection.lock();
  return ingress && ingress->accepting() && ingress->generation() == registry->generation();
}

std::expected<ExpectedDeleteHold, std::uint8_t> register_expected_delete(const ConnectionBinding& binding,
                                                                          const ExpectedDeleteRequest& request,
                                                                          std::uint64_t value) {
  if (!binding.is_current(request.owner, request.root)) return std::unexpected(stale_action);
  if (!std::equal(request.sync_root_identity.begin(), request.sync_root_identity.end(),
                  binding.sync_root_identity.begin(), binding.sync_root_identity.end()))
    return std::unexpected(stale_action);
  auto entered = binding.activity->try_enter();
  if (!entered) return std::unexpected(stale_action);
  // From here the hold is left on every refusal.
  ExpectedDeleteHold hold(0, std::move(entered));
  // Checked again under the hold: a connection that closed meanwhile is
  // never registered against.
  if (!binding.is_current(request.owner, request.root) || !request.has_registry_reference)
    return std::unexpected(stale_action);
  if (request.path.empty() || request.path.size() > 1024) return std::unexpected(stale_action);
  const auto tag = identity_tag(request);
  if (!tag) return std::unexpected(stale_action);
  ExactDeleteRegistration registration;
  registration.path = request.path;
  registration.value = value;
  registration.file_id = request.file_id;
  registration.owner = request.owner;
  registration.root = request.root;
  registration.binding_value = binding.value;
  registration.tag = *tag;
  if (*tag == ExpectedIdentityTag::placeholder) {
    const auto parsed = core::parse_placeholder_identity_blob(*request.placeholder_identity);
    if (!parsed) return std::unexpected(stale_action);
    registration.placeholder = *parsed;
  }
  if (*tag == ExpectedIdentityTag::request_facts) registration.facts = request.facts;
  const auto number = binding.registry->insert(std::move(registration));
  if (!number) return std::unexpected(platform_operation_failed);
  hold.set_number(*number);
  return hold;
}

std::expected<ExpectedDeleteHold, std::uint8_t> register_expected_item_delete(const ConnectionBinding& binding,
                                                                               const ExpectedDeleteRequest& request) {
  return register_expected_delete(binding, request, 1);
}

std::uint16_t consume_expected_delete(ExactDeleteRegistry& registry, const CallbackRequest& request,
                                      CallbackIngress& ingress) {
  // Only this process's plain deletes on this registry's connection take
  // the exact-registration path.
  if (request.kind != CallbackKind::delete_item || !request.own_process || request.callback_flags != 0 ||
      !request.file_id || ingress.generation() != registry.generation())
    return not_expected;
  std::optional<core::PlaceholderIdentity> identity;
  if (!request.file_identity.empty()) {
    const auto parsed = core::parse_placeholder_identity_blob(request.file_identity);
    if (!parsed) return not_expected;
    identity = *parsed;
  }
  if (!registry.take(ingress.generation(), *request.file_id, identity)) return not_expected;
  const CodeDetail answer = ingress.accept_delete_mapped(request.sequence);
  if (answer.code != ingress_code::done) return answer.code;
  return answer.detail == 0 ? acknowledged : not_expected;
}

}  // namespace velmora::windows
