#include "model/operation/payload_checks.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/operation/identifier.h"

namespace velmora::core {
namespace {

constexpr std::size_t max_cancelled_children = 512;
constexpr std::size_t max_ancestry_witness = 128;

bool payload_all_zero(std::span<const std::uint8_t> bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t parts_for(std::uint64_t size, std::uint64_t part_bytes) noexcept {
  return size / part_bytes + (size % part_bytes != 0 ? 1 : 0);
}

bool part_layout_valid(const UploadContentPayloadV1& p, std::uint64_t threshold) {
  if (!p.checksum_contract) return !p.storage_checksum.has_value();
  const auto& contract = std::get<OrderedMultipartMd5V1>(*p.checksum_contract);
  if (p.snapshot_size <= threshold) return false;
  if (contract.size != p.snapshot_size || contract.part_count == 0) return false;
  if (contract.part_bytes != upload_part_bytes || contract.whole_md5 != p.snapshot_md5) return false;
  if (contract.part_count != parts_for(p.snapshot_size, contract.part_bytes)) return false;
  // The storage side names a multipart object by the MD5 of its part digests
  // and the part count.
  const std::string expected = hex_lower(contract.storage_md5) + "-" + std::to_string(contract.part_count);
  return p.storage_checksum == expected;
}

bool request_components_valid(const std::vector<std::string>& components) noexcept {
  if (components.empty() || components.size() > max_request_components) return false;
  std::size_t total = 0;
  for (const std::string& c : components) {
    if (!is_sized_text(c) || c.find_first_of("/\\") != std::string::npos) return false;
    total += c.size() + 1;
  }
  return total <= max_request_components_bytes;
}

}  // namespace

bool validate_encoded_payload(const EncodedPayload& plan) noexcept {
  // 1. Version, sequences and generations.
  if (plan.version != 1 || plan.first_sequence == 0 || plan.terminal_sequence < plan.first_sequence ||
      plan.identity_generation == 0 || plan.source_authority_generation == std::optional<std::uint64_t>{0}) {
    return false;
  }
  // 2. Lane.
  const auto* linked = std::get_if<LinkedLane>(&plan.lane);
  if (linked != nullptr) {
    if (!is_bounded_identifier(linked->stable_item_id)) return false;
  } else if (std::get<UnlinkedLane>(plan.lane).local_object_id != plan.local_object_id) {
    return false;
  }
  // 3. Creates name their own kind.
  if (plan.draft_intent == LocalMutationKind::create_file && plan.object_kind != ItemKind::file) return false;
  if (plan.draft_intent == LocalMutationKind::create_folder && plan.object_kind != ItemKind::folder) return false;
  // 4. Base.
  if (plan.base && (plan.base->content_version == 0 || !is_bounded_identifier(plan.base->fingerprint))) return false;
  // 5. A content follow-up rides on a linked file's namespace change from a base.
  if (plan.content_followup && (linked == nullptr || plan.object_kind != ItemKind::file ||
                                plan.draft_intent != LocalMutationKind::namespace_change || !plan.base)) {
    return false;
  }
  // 6. Supersession.
  if (plan.supersession && supersession_is_invalid(*plan.supersession)) return false;
  // 7. An observed delete stands alone on a linked delete.
  if (plan.observed_delete) {
    return plan.draft_intent == LocalMutationKind::deletion && plan.source_authority_generation.has_value() &&
           linked != nullptr && !plan.content_followup && !plan.supersession && !plan.namespace_after_create;
  }
  // 8. A namespace change after a create renames the created item.
  if (const auto& after = plan.namespace_after_create) {
    if (!is_bounded_identifier(after->create_source_operation_id) || !is_bounded_identifier(after->created_item_id) ||
        !is_bounded_identifier(after->predecessor_echo_source_operation_id)) {
      return false;
    }
    if (linked == nullptr || plan.draft_intent != LocalMutationKind::namespace_change ||
        !plan.source_authority_generation || linked->stable_item_id != after->created_item_id) {
      return false;
    }
  }
  return true;
}

bool validate_terminal_create(const DirectoryDeleteTerminalCreateV1& t) noexcept {
  return is_bounded_identifier(t.created_item_id) && is_bounded_identifier(t.created_scope_id) &&
         is_bounded_identifier(t.created_parent_item_id) && !payload_all_zero(t.reservation_binding_digest);
}

bool validate_terminal_linked(const DirectoryDeleteTerminalLinkedV1& t) noexcept {
  return is_bounded_identifier(t.parent_proposal_id) && is_bounded_identifier(t.member_key) &&
         is_bounded_identifier(t.child_proposal_id) && is_bounded_identifier(t.child_event_id) &&
         !payload_all_zero(t.member_digest);
}

bool validate_cancelled_child(const DirectoryDeleteCancelledChildV1& c) noexcept {
  if (!is_bounded_identifier(c.source_operation_id)) return false;
  if (c.mutation_operation_id &&
      (!is_bounded_identifier(*c.mutation_operation_id) || *c.mutation_operation_id == c.source_operation_id)) {
    return false;
  }
  if (payload_all_zero(c.local_object_id.bytes()) || payload_all_zero(c.placement_digest) || payload_all_zero(c.ancestry_digest) ||
      c.sequence == 0) {
    return false;
  }
  const auto& witness = c.ancestry_witness;
  if (witness.empty() || witness.size() > max_ancestry_witness) return false;
  if (std::any_of(witness.begin(), witness.end(), [](const LocalObjectId& id) { return payload_all_zero(id.bytes()); })) {
    return false;
  }
  if (adjacent_values_repeat(witness) || witness.back() != c.local_object_id) return false;
  if (c.terminal_deletion_facts_digest && payload_all_zero(*c.terminal_deletion_facts_digest)) return false;
  const bool has_terminal = c.terminal_create.has_value() || c.terminal_linked.has_value();
  if (c.terminal_deletion_facts_digest.has_value() != has_terminal) return false;
  if (c.terminal_create && c.terminal_linked) return false;
  if (c.terminal_linked && !validate_terminal_linked(*c.terminal_linked)) return false;
  if (c.terminal_create && !validate_terminal_create(*c.terminal_create)) return false;
  if (const auto& followup = c.namespace_content_followup) {
    if (!validate_namespace_content_followup(*followup)) return false;
    if (c.mutation_operation_id || c.terminal_deletion_facts_digest || has_terminal) return false;
  }
  return true;
}

bool validate_encoded_cancellation(const EncodedCancellation& c) {
  if (c.version != 1 || !is_bounded_identifier(c.parent_source_operation_id)) return false;
  if (c.parent_sequence == 0 || c.authority_generation == 0) return false;
  const std::string& parent = c.parent_source_operation_id;
  for (const auto* id : {&c.scan_predecessor_operation_id, &c.page_after_source_operation_id}) {
    if (*id && (!is_bounded_identifier(**id) || **id == parent)) return false;
  }
  if (c.children.empty() || c.children.size() > max_cancelled_children) return false;
  std::vector<std::string_view> sources;
  sources.reserve(c.children.size());
  for (const auto& child : c.children) {
    if (!validate_cancelled_child(child) || child.source_operation_id == parent) return false;
    if (child.mutation_operation_id == parent) return false;
    sources.push_back(child.source_operation_id);
  }
  return texts_strictly_increasing(sources);
}

bool validate_namespace_content_followup(const NamespaceContentFollowupV1& f) noexcept {
  return f.echoed_revision != 0 && f.base_content_version != 0 &&
         is_bounded_identifier(f.namespace_source_operation_id) &&
         is_bounded_identifier(f.namespace_target_operation_id) && is_bounded_identifier(f.base_fingerprint);
}

bool validate_upload_content_payload(const UploadContentPayloadV1& p) {
  const std::uint64_t threshold = p.upload_mode_policy == UploadModePolicy::above_500_mib
                                      ? large_upload_contract_threshold
                                      : upload_contract_threshold;
  // 1. Part layout.
  if (!part_layout_valid(p, threshold)) return false;
  // 2. and 3. Linked upload, or unlinked create.
  if (!p.unlinked_file_create) {
    if (is_blank(p.expected_item_id) || is_blank(p.expected_parent_item_id)) return false;
    if (p.unlinked_create_request_components) return false;
  } else {
    if (!p.expected_item_id.empty() || p.expected_revision != 0 || is_blank(p.expected_parent_item_id)) return false;
    if (p.namespace_content_followup) return false;
    if (p.unlinked_create_request_components && !request_components_valid(*p.unlinked_create_request_components)) {
      return false;
    }
  }
  // 4. A newer save follows a linked upload of a single-part size.
  if (const auto& predecessor = p.newer_save_predecessor) {
    if (p.unlinked_file_create || p.namespace_content_followup || p.snapshot_size > threshold) return false;
    if (!is_sized_text(*predecessor)) return false;
  }
  // 5. Provenance.
  if (p.snapshot_provenance.sequence == 0 || p.snapshot_provenance.platform_identity_generation == 0) return false;
  // 6. Item ids.
  if (p.expected_item_id.size() > max_identifier_bytes || p.expected_parent_item_id.size() > max_identifier_bytes) {
    return false;
  }
  // 7. Follow-up.
  return !p.namespace_content_followup || validate_namespace_content_followup(*p.namespace_content_followup);
}

bool validate_conflict_operation_payload(const ConflictOperationPayload& p) noexcept {
  // 1. and 2. Text lengths (bytes only, no trimming).
  for (const std::string* text : {&p.root_key, &p.conflict_id, &p.original_item_id, &p.local_object_id,
                                  &p.reservation_token}) {
    if (!is_sized_text(*text)) return false;
  }
  if (p.base_fingerprint.size() > max_identifier_bytes) return false;
  // 3. and 4.
  if (p.original_item_id == p.local_object_id) return false;
  if (p.lifecycle_generation == 0 || p.frozen_local_sequence == 0) return false;
  // 5. Only a local-only copy may be frozen against no pending revision.
  if (p.pending_revision == 0 && p.mode != ConflictPayloadMode::local_only) return false;
  // 6. Content base.
  if (p.base_content_version == 0) {
    if (p.base_revision != 0 || !p.base_fingerprint.empty() || p.mode == ConflictPayloadMode::unique_content) {
      return false;
    }
  } else if (p.base_fingerprint.empty() || p.base_revision >= p.pending_revision) {
    return false;
  }
  // 7. Recovery name: all three or none.
  const int present = int{p.recovery_parent_identity.has_value()} + int{p.recovery_collision_key.has_value()} +
                      int{p.recovery_selected_name.has_value()};
  if (present == 0) return p.mode != ConflictPayloadMode::recovery_only;
  if (present != 3) return false;
  return is_sized_text(*p.recovery_parent_identity) && is_sized_text(*p.recovery_collision_key) &&
         is_sized_text(*p.recovery_selected_name);
}

}  // namespace velmora::core
