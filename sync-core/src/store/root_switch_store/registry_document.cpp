#include "store/root_switch_store/registry_document.h"

#include <algorithm>
#include <limits>

#include "model/invariant.h"
#include "model/item_state/placement.h"
#include "model/json/codec.h"

namespace velmora::core {

namespace {

using Kind = RootSwitchErrorKind;

std::unexpected<Kind> refuse(Kind kind) { return std::unexpected(kind); }

// The JSON writer copies texts byte for byte, so a text that is not UTF-8
// would come out as a document no reader accepts; that is the writer's
// failure here.
bool is_utf8(std::string_view text) { return utf16_length(text).has_value(); }

bool facts_are_writable(const std::optional<DurableRootRetirement>& facts) {
  return !facts || is_utf8(facts->root_key);
}

// The rules a retirement record and a disconnect record share.
bool facts_fit_entry(const DurableRootRetirement& facts, const RetainedRootBinding& entry, std::uint64_t revision) {
  if (facts.root_key.empty() || facts.root_key.size() > max_retirement_root_key_bytes) return false;
  if (sha256(facts.root_key) != entry.root_key_digest) return false;
  if (facts.session_generation == 0 || facts.provider_generation == 0 || facts.authority_generation == 0)
    return false;
  if (facts.registry_revision >= revision) return false;
  return facts.operation == entry.operation;
}

bool contains(std::span<const PlatformKey> list, const PlatformKey& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// One list of components starts with the other (or both are equal).
bool one_leads_the_other(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

bool same_identity(const RetainedRootBinding& a, const RetainedRootBinding& b) {
  return a.root_key_digest == b.root_key_digest && a.canonical_path == b.canonical_path &&
         a.directory_identity == b.directory_identity && a.ancestor_identities == b.ancestor_identities &&
         a.account_binding == b.account_binding && a.environment_binding == b.environment_binding &&
         a.registration_tag == b.registration_tag && a.provider_version == b.provider_version;
}

// The phase moves a stored entry may make in one rewrite.
bool may_follow(const RetainedRootBinding& stored, const RetainedRootBinding& next) {
  using P = RootPlatformState;
  const P to = next.phase;
  const bool same_operation = next.operation == stored.operation;
  switch (stored.phase) {
    case P::current:
      return to == P::current || to == P::retirement_pending;
    case P::registration_pending:
      return same_operation && (to == P::current || to == P::registration_pending || to == P::disconnect_uncertain);
    case P::retirement_pending:
    case P::disconnect_uncertain:
      return same_operation && (to == P::retirement_pending || to == P::retired || to == P::disconnect_uncertain);
    case P::retired:
      return next == stored;
  }
  return false;
}

}  // namespace

std::expected<Digest32, RootSwitchErrorKind> owned_root_retirement_digest(const RetainedRootBinding& entry,
                                                                          const DurableRootRetirement& facts) {
  if (!is_utf8(facts.root_key)) return refuse(Kind::registry_invalid);
  Sha256Writer w;
  w.tag(owned_root_retirement_tag).zero();
  w.bytes(entry.root_key_digest)
      .bytes(entry.directory_identity.bytes())
      .bytes(entry.account_binding)
      .bytes(entry.environment_binding)
      .bytes(entry.registration_tag);
  w.u32_le(entry.provider_version);
  w.text(json::write(facts));
  return w.finish();
}

std::expected<void, RootSwitchErrorKind> validate_root_switch_registry_document(const RootSwitchRegistry& registry) {
  using P = RootPlatformState;
  if (registry.roots.size() > max_registry_roots) return refuse(Kind::registry_capacity);
  if (registry.roots.empty()) return refuse(Kind::registry_invalid);
  constexpr auto max_revision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (registry.version != registry_document_version || registry.revision == 0 || registry.revision > max_revision)
    return refuse(Kind::registry_invalid);

  std::size_t current = 0;
  for (std::size_t i = 0; i < registry.roots.size(); ++i) {
    const RetainedRootBinding& entry = registry.roots[i];
    if (entry.provider_version == 0) return refuse(Kind::registry_invalid);
    const std::string_view path = entry.canonical_path;
    if (path.empty() || path.size() > max_canonical_root_path_bytes || path.find('\0') != std::string_view::npos)
      return refuse(Kind::registry_invalid);
    if (entry.ancestor_identities.size() > max_root_ancestor_identities) return refuse(Kind::registry_invalid);
    for (std::size_t j = 0; j < i; ++j) {
      const RetainedRootBinding& earlier = registry.roots[j];
      if (earlier.directory_identity == entry.directory_identity ||
          earlier.root_key_digest == entry.root_key_digest || earlier.registration_tag == entry.registration_tag)
        return refuse(Kind::registry_invalid);
    }

    const bool retired = entry.phase == P::retired;
    if (entry.retirement_receipt.has_value() != retired) return refuse(Kind::registry_invalid);
    if (entry.retirement_facts.has_value() != retired) return refuse(Kind::registry_invalid);
    if (entry.retirement_facts) {
      if (!facts_fit_entry(*entry.retirement_facts, entry, registry.revision)) return refuse(Kind::registry_invalid);
      auto receipt = owned_root_retirement_digest(entry, *entry.retirement_facts);
      if (!receipt) return refuse(receipt.error());
      if (*receipt != *entry.retirement_receipt) return refuse(Kind::registry_invalid);
    }
    if (entry.normal_disconnect) {
      if (entry.phase != P::current) return refuse(Kind::registry_invalid);
      if (!facts_fit_entry(*entry.normal_disconnect, entry, registry.revision)) return refuse(Kind::registry_invalid);
    }

    if (!split_sync_root_path(path)) return refuse(Kind::registry_invalid);
    if (entry.phase == P::current) ++current;
  }
  if (current > 1) return refuse(Kind::registry_invalid);
  return {};
}

std::expected<std::string, RootSwitchErrorKind> serialize_root_switch_registry(const RootSwitchRegistry& registry) {
  if (auto valid = validate_root_switch_registry_document(registry); !valid) return refuse(valid.error());
  // A valid path is UTF-8 already (the split refuses anything else); the
  // facts' root keys are the only other texts.
  for (const RetainedRootBinding& entry : registry.roots) {
    if (!facts_are_writable(entry.retirement_facts) || !facts_are_writable(entry.normal_disconnect))
      return refuse(Kind::registry_invalid);
  }
  std::string text = json::write(registry);
  if (text.size() > max_registry_document_bytes) return refuse(Kind::registry_capacity);
  return text;
}

std::expected<RootSwitchRegistry, RootSwitchErrorKind> decode_root_switch_registry(std::string_view text) {
  if (text.size() > max_registry_document_bytes) return refuse(Kind::registry_capacity);
  auto registry = json::read<RootSwitchRegistry>(text);
  if (!registry) return refuse(Kind::registry_invalid);
  if (auto valid = validate_root_switch_registry_document(*registry); !valid) return refuse(valid.error());
  return std::move(*registry);
}

std::expected<void, RootSwitchErrorKind> check_root_switch_target_overlap(
    const RootSwitchRegistry& registry, std::string_view target_path, const PlatformKey& target_directory,
    std::span<const PlatformKey> target_ancestors, bool target_is_empty) {
  if (auto valid = validate_root_switch_registry_document(registry); !valid) return refuse(valid.error());
  if (!target_is_empty) return refuse(Kind::target_not_empty);
  if (target_ancestors.size() > max_root_ancestor_identities) return refuse(Kind::registry_capacity);
  const auto target = split_sync_root_path(target_path);
  if (!target) return refuse(Kind::registry_invalid);

  for (const RetainedRootBinding& entry : registry.roots) {
    const auto retained = split_sync_root_path(entry.canonical_path);
    invariant(retained.has_value(), "a validated registry path splits");
    if (one_leads_the_other(*retained, *target) || entry.directory_identity == target_directory ||
        contains(entry.ancestor_identities, target_directory) || contains(target_ancestors, entry.directory_identity))
      return refuse(Kind::target_overlap);
  }
  return {};
}

bool root_switch_registry_covers(const RootSwitchRegistry& next, const RootSwitchRegistry& stored) {
  if (stored.roots.empty()) return true;
  if (next.roots.empty()) return false;
  return std::all_of(stored.roots.begin(), stored.roots.end(), [&](const RetainedRootBinding& kept) {
    return std::any_of(next.roots.begin(), next.roots.end(), [&](const RetainedRootBinding& candidate) {
      return same_identity(candidate, kept) && may_follow(kept, candidate);
    });
  });
}

}  // namespace velmora::core
