#include "preservation/expected_deletes.h"

#include <algorithm>

#include "preservation/native_operations.h"

namespace velmora::windows {

namespace {

using namespace preservation_code;
constexpr std::uint16_t not_expected = 255;
constexpr std::uint16_t acknowledged = 511;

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

bool ConnectionBinding::is_current(const void* for_owner, const void* for_root) const {
  if (for_owner != owner || for_root != root || !gates_open(*this) || !registry.table || registry.table->closed())
    return false;
  const auto ingress = connection.lock();
  return ingress && ingress->accepting() && ingress->generation() == registry.generation;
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
  FileServiceFacts registration;
  registration.path = request.path;
  registration.generation = binding.registry.generation;
  registration.file_id = request.file_id;
  // The registering side's own words: the value it files under, the source
  // of the identity, and the counter of the request's own facts.
  registration.words = {value, static_cast<std::uint64_t>(*tag), request.facts ? request.facts->counter : 0};
  registration.connection = binding.value;
  if (*tag == ExpectedIdentityTag::placeholder) {
    const auto parsed = core::parse_placeholder_identity_blob(*request.placeholder_identity);
    if (!parsed) return std::unexpected(stale_action);
    registration.identity = *parsed;
  }
  const auto number = binding.registry.table->register_file_service(RegistrationType::delete_item, std::move(registration));
  if (!number) {
    return std::unexpected(number.error() == registration_code::invalid ? stale_action : platform_operation_failed);
  }
  hold.set_number(*number);
  return hold;
}

std::expected<ExpectedDeleteHold, std::uint8_t> register_expected_item_delete(const ConnectionBinding& binding,
                                                                               const ExpectedDeleteRequest& request) {
  return register_expected_delete(binding, request, 1);
}

bool consume_exact_registration(const ExpectedDeleteRegistry& registry, std::uint64_t generation, CallbackKind kind,
                                const FileServiceFacts& facts, bool enabled) {
  if (!enabled || !registry.table || generation != registry.generation || facts.generation != generation ||
      kind != CallbackKind::delete_item)
    return false;
  return registry.table->take_exact_delete(facts);
}

std::uint16_t consume_expected_delete(const ExpectedDeleteRegistry& registry, const ConnectionValue& value,
                                      const CallbackRequest& request, CallbackIngress& ingress) {
  // Only this process's plain deletes on this registry's connection take
  // the exact-registration path.
  if (request.kind != CallbackKind::delete_item || !request.own_process || request.callback_flags != 0 ||
      !request.file_id || ingress.generation() != registry.generation)
    return not_expected;
  FileServiceFacts facts;
  facts.path = request.path;
  facts.generation = ingress.generation();
  facts.file_id = *request.file_id;
  facts.connection = value;
  if (!request.file_identity.empty()) {
    const auto parsed = core::parse_placeholder_identity_blob(request.file_identity);
    if (!parsed) return not_expected;
    facts.identity = *parsed;
  }
  if (!consume_exact_registration(registry, ingress.generation(), request.kind, facts, registry.enabled))
    return not_expected;
  const CodeDetail answer = ingress.accept_delete_mapped(request.sequence);
  if (answer.code != ingress_code::done) return answer.code;
  return answer.detail == 0 ? acknowledged : not_expected;
}

}  // namespace velmora::windows
