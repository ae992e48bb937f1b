#include "model/operation/local_mutation_plan.h"

#include <algorithm>

#include "model/json/canonical.h"
#include "model/operation/identifier.h"
#include "model/operation/payload_checks.h"

namespace velmora::core {
namespace {

constexpr std::size_t max_canonical_placement_bytes = 65'536;

bool all_zero(std::span<const std::uint8_t> bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool supersession_is_invalid(const LocalMutationSupersessionV1& supersession) noexcept {
  if (!is_bounded_identifier(supersession.source_operation_id)) return true;
  if (const auto& mutation = supersession.mutation_operation_id) {
    if (!is_bounded_identifier(*mutation) || *mutation == supersession.source_operation_id) return true;
  }
  return false;
}

bool texts_strictly_increasing(std::span<const std::string_view> texts) noexcept {
  // string_view compares like memcmp on unsigned bytes, a prefix first.
  for (std::size_t i = 1; i < texts.size(); ++i) {
    if (!(texts[i - 1] < texts[i])) return false;
  }
  return true;
}

bool adjacent_values_repeat(std::span<const LocalObjectId> values) noexcept {
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

bool cancelled_children_equal(std::span<const DirectoryDeleteCancelledChildV1> a,
                              std::span<const DirectoryDeleteCancelledChildV1> b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool namespace_restoration_is_complete(const NamespaceRestorationV1& r) {
  if (r.version != 1) return false;
  if (!is_bounded_identifier(r.source_namespace_operation_id) || !is_bounded_identifier(r.stable_item_id) ||
      !is_bounded_identifier(r.scope_id) || !is_bounded_identifier(r.parent_item_id)) {
    return false;
  }
  if (r.root_authority_generation == 0 || r.identity_generation == 0 || r.local_sequence == 0) return false;
  if (all_zero(r.local_object_id.bytes()) || all_zero(r.link_token.bytes()) || all_zero(r.canonical_facts_digest)) {
    return false;
  }
  if (r.canonical_before_placement.size() > max_canonical_placement_bytes ||
      !json::is_canonical_object_text(r.canonical_before_placement)) {
    return false;
  }
  const bool exact_link = r.restoration_kind == NamespaceRestorationKind::restore_existing_exact_link;
  const bool has_preterminal = r.preterminal_facts_digest.has_value() && !all_zero(*r.preterminal_facts_digest);
  if (exact_link != has_preterminal) return false;
  if (!exact_link && r.preterminal_facts_digest.has_value()) return false;
  if (r.selected_undo_snapshot) {
    if (all_zero(*r.selected_undo_snapshot) || exact_link) return false;
  }
  return true;
}

std::string_view word(NamespaceRestorationRefusal refusal) noexcept {
  switch (refusal) {
    case NamespaceRestorationRefusal::incomplete: return "incomplete";
  }
  return "unknown";
}

std::expected<NamespaceRestorationV1, NamespaceRestorationRefusal> new_namespace_restoration(
    NamespaceRestorationKind restoration_kind, std::string source_namespace_operation_id,
    std::uint64_t root_authority_generation, LocalObjectId local_object_id, LinkToken link_token,
    std::uint64_t identity_generation, std::string stable_item_id, std::string scope_id, std::string parent_item_id,
    std::uint64_t local_sequence, std::uint64_t expected_revision, std::string canonical_before_placement,
    UsnJournalId usn_journal_id, std::uint64_t last_validated_usn, std::optional<Digest32> preterminal_facts_digest,
    Digest32 canonical_facts_digest) {
  NamespaceRestorationV1 r;
  r.version = 1;
  r.restoration_kind = restoration_kind;
  r.source_namespace_operation_id = std::move(source_namespace_operation_id);
  r.root_authority_generation = root_authority_generation;
  r.local_object_id = local_object_id;
  r.link_token = link_token;
  r.identity_generation = identity_generation;
  r.stable_item_id = std::move(stable_item_id);
  r.scope_id = std::move(scope_id);
  r.parent_item_id = std::move(parent_item_id);
  r.local_sequence = local_sequence;
  r.expected_revision = expected_revision;
  r.canonical_before_placement = std::move(canonical_before_placement);
  r.usn_journal_id = usn_journal_id;
  r.last_validated_usn = last_validated_usn;
  r.preterminal_facts_digest = preterminal_facts_digest;
  r.canonical_facts_digest = canonical_facts_digest;
  if (!namespace_restoration_is_complete(r)) return std::unexpected(NamespaceRestorationRefusal::incomplete);
  return r;
}

}  // namespace velmora::core

namespace velmora::core::json {

Result<EncodedPayload> Codec<EncodedPayload>::read(const Value& v) {
  auto plan = shape_of<EncodedPayload>.read(v);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!validate_encoded_payload(*plan)) return std::unexpected(custom_error(std::string(invalid_plan_message), v.end()));
  return plan;
}

void Codec<EncodedPayload>::write(Writer& w, const EncodedPayload& p) { shape_of<EncodedPayload>.write(w, p); }

Result<EncodedCancellation> Codec<EncodedCancellation>::read(const Value& v) {
  auto cancellation = shape_of<EncodedCancellation>.read(v);
  if (!cancellation) return std::unexpected(std::move(cancellation.error()));
  if (!validate_encoded_cancellation(*cancellation)) {
    return std::unexpected(custom_error(std::string(invalid_cancellation_message), v.end()));
  }
  return cancellation;
}

void Codec<EncodedCancellation>::write(Writer& w, const EncodedCancellation& c) {
  shape_of<EncodedCancellation>.write(w, c);
}

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<NamespaceRestorationV1>;

}  // namespace velmora::core::json
