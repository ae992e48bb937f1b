#pragma once

// The payload bodies that carry the engine's decisions about local changes,
// all three on operations of intent reconcile_local_observation: the plan of
// one local object's pending change (`EncodedPayload`), the cancellation of a
// planned directory delete (`EncodedCancellation`) and the restoration of a
// local object after a namespace change that must be undone
// (`NamespaceRestorationV1`). Many store queries read their members by JSON
// path, so names, order and presence rules are a storage contract.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "model/digest.h"
#include "model/item_state/identity.h"
#include "model/json/shape.h"
#include "model/operation/payload_bodies.h"
#include "model/operation/vocabulary.h"
#include "model/operation/stored_forms.h"

namespace velmora::core {

// ---- local mutation plan ----

// The object kind of a plan is the stored item kind ("file", "folder").
using LocalMutationObjectKindV1 = ItemKind;

struct LinkedLane {
  std::string stable_item_id;  // the remote item the object is linked to

  friend bool operator==(const LinkedLane&, const LinkedLane&) = default;
};

constexpr auto json_shape(std::type_identity<LinkedLane>) {
  return json::variant_record<LinkedLane>("LocalMutationLaneV1::Linked",
                                          json::field<&LinkedLane::stable_item_id>("stable_item_id"))
      .strict();
}

struct UnlinkedLane {
  LocalObjectId local_object_id;  // must be the plan's own object

  friend bool operator==(const UnlinkedLane&, const UnlinkedLane&) = default;
};

constexpr auto json_shape(std::type_identity<UnlinkedLane>) {
  return json::variant_record<UnlinkedLane>("LocalMutationLaneV1::Unlinked",
                                            json::field<&UnlinkedLane::local_object_id>("local_object_id"))
      .strict();
}

// Whether the object is linked to a remote item; tagged by "kind".
struct LocalMutationLaneV1 : std::variant<LinkedLane, UnlinkedLane> {
  using variant::variant;
  LocalMutationLaneV1() : variant(std::in_place_type<LinkedLane>) {}
  friend bool operator==(const LocalMutationLaneV1&, const LocalMutationLaneV1&) = default;
};

constexpr auto json_shape(std::type_identity<LocalMutationLaneV1>) {
  return json::internally_tagged<LocalMutationLaneV1>("LocalMutationLaneV1", "kind", json::struct_variant("linked"),
                                                      json::struct_variant("unlinked"));
}

// The content base a change starts from.
struct LocalMutationBaseV1 {
  std::uint64_t revision = 0;
  std::uint64_t content_version = 0;
  std::string fingerprint;

  friend bool operator==(const LocalMutationBaseV1&, const LocalMutationBaseV1&) = default;
};

constexpr auto json_shape(std::type_identity<LocalMutationBaseV1>) {
  using T = LocalMutationBaseV1;
  return json::record<T>("LocalMutationBaseV1", json::field<&T::revision>("revision"),
                         json::field<&T::content_version>("content_version"),
                         json::field<&T::fingerprint>("fingerprint"))
      .strict();
}

// The older plan this one supersedes, and the mutation it had handed off to.
struct LocalMutationSupersessionV1 {
  std::string source_operation_id;
  std::optional<std::string> mutation_operation_id;

  friend bool operator==(const LocalMutationSupersessionV1&, const LocalMutationSupersessionV1&) = default;
};

constexpr auto json_shape(std::type_identity<LocalMutationSupersessionV1>) {
  using T = LocalMutationSupersessionV1;
  return json::record<T>("LocalMutationSupersessionV1", json::field<&T::source_operation_id>("source_operation_id"),
                         json::field<&T::mutation_operation_id>("mutation_operation_id", omitted_when_absent))
      .strict();
}

// A namespace change that follows an earlier create of the same item.
struct NamespaceAfterCreateV1 {
  std::string create_source_operation_id;
  std::string created_item_id;
  std::string predecessor_echo_source_operation_id;
  std::uint64_t predecessor_echo_revision = 0;

  friend bool operator==(const NamespaceAfterCreateV1&, const NamespaceAfterCreateV1&) = default;
};

constexpr auto json_shape(std::type_identity<NamespaceAfterCreateV1>) {
  using T = NamespaceAfterCreateV1;
  return json::record<T>("NamespaceAfterCreateV1",
                         json::field<&T::create_source_operation_id>("create_source_operation_id"),
                         json::field<&T::created_item_id>("created_item_id"),
                         json::field<&T::predecessor_echo_source_operation_id>("predecessor_echo_source_operation_id"),
                         json::field<&T::predecessor_echo_revision>("predecessor_echo_revision"))
      .strict();
}

// Proof of an observed local delete: the digests of its observed-delete row.
struct ObservedDeleteProofV1 {
  Digest32 absence_digest{};
  Digest32 membership_digest{};

  friend bool operator==(const ObservedDeleteProofV1&, const ObservedDeleteProofV1&) = default;
};

constexpr auto json_shape(std::type_identity<ObservedDeleteProofV1>) {
  using T = ObservedDeleteProofV1;
  return json::record<T>("ObservedDeleteProofV1", json::field<&T::absence_digest>("absence_digest"),
                         json::field<&T::membership_digest>("membership_digest"))
      .strict();
}

// The plan for one local object's pending change. A value read from JSON has
// passed `validate_encoded_payload`.
struct EncodedPayload {
  std::uint8_t version = 1;
  LocalMutationKind draft_intent = LocalMutationKind::update_content;
  LocalMutationObjectKindV1 object_kind = LocalMutationObjectKindV1::file;
  LocalMutationLaneV1 lane;
  LocalObjectId local_object_id;
  std::uint64_t first_sequence = 0;
  std::uint64_t terminal_sequence = 0;
  std::uint64_t identity_generation = 0;
  std::optional<std::uint64_t> source_authority_generation;
  Digest32 source_facts_digest{};
  Digest32 stability_proof{};
  std::optional<LocalMutationBaseV1> base;                // written as null when none
  std::optional<Digest32> reservation_binding_digest;     // written as null when none
  std::optional<Digest32> suppression_expectation;        // written as null when none
  Digest32 dependency_digest{};
  bool content_followup = false;
  std::optional<LocalMutationSupersessionV1> supersession;
  std::optional<NamespaceAfterCreateV1> namespace_after_create;
  std::optional<ObservedDeleteProofV1> observed_delete;

  friend bool operator==(const EncodedPayload&, const EncodedPayload&) = default;
};

constexpr auto json_shape(std::type_identity<EncodedPayload>) {
  using T = EncodedPayload;
  return json::record<T>(
             "EncodedPayload",                                                                  //
             json::field<&T::version>("version"),                                               //
             json::field<&T::draft_intent>("draft_intent"),                                     //
             json::field<&T::object_kind>("object_kind"),                                       //
             json::field<&T::lane>("lane"),                                                     //
             json::field<&T::local_object_id>("local_object_id"),                               //
             json::field<&T::first_sequence>("first_sequence"),                                 //
             json::field<&T::terminal_sequence>("terminal_sequence"),                           //
             json::field<&T::identity_generation>("identity_generation"),                       //
             json::field<&T::source_authority_generation>("source_authority_generation", json::skip_if_default),
             json::field<&T::source_facts_digest>("source_facts_digest"),                       //
             json::field<&T::stability_proof>("stability_proof"),                               //
             json::field<&T::base>("base"),                                                     //
             json::field<&T::reservation_binding_digest>("reservation_binding_digest"),         //
             json::field<&T::suppression_expectation>("suppression_expectation"),               //
             json::field<&T::dependency_digest>("dependency_digest"),                           //
             json::field<&T::content_followup>("content_followup", omitted_when_absent),        //
             json::field<&T::supersession>("supersession", omitted_when_absent),                //
             json::field<&T::namespace_after_create>("namespace_after_create", omitted_when_absent),
             json::field<&T::observed_delete>("observed_delete", omitted_when_absent))
      .strict();
}

// ---- directory-delete cancellation ----

struct DirectoryDeleteTerminalCreateV1 {
  std::string created_item_id;
  std::string created_scope_id;
  std::string created_parent_item_id;
  Digest32 reservation_binding_digest{};

  friend bool operator==(const DirectoryDeleteTerminalCreateV1&, const DirectoryDeleteTerminalCreateV1&) = default;
};

constexpr auto json_shape(std::type_identity<DirectoryDeleteTerminalCreateV1>) {
  using T = DirectoryDeleteTerminalCreateV1;
  return json::record<T>("DirectoryDeleteTerminalCreateV1", json::field<&T::created_item_id>("created_item_id"),
                         json::field<&T::created_scope_id>("created_scope_id"),
                         json::field<&T::created_parent_item_id>("created_parent_item_id"),
                         json::field<&T::reservation_binding_digest>("reservation_binding_digest"))
      .strict();
}

struct DirectoryDeleteTerminalLinkedV1 {
  std::string parent_proposal_id;
  std::string member_key;
  std::string child_proposal_id;
  std::string child_event_id;
  Digest32 member_digest{};

  friend bool operator==(const DirectoryDeleteTerminalLinkedV1&, const DirectoryDeleteTerminalLinkedV1&) = default;
};

constexpr auto json_shape(std::type_identity<DirectoryDeleteTerminalLinkedV1>) {
  using T = DirectoryDeleteTerminalLinkedV1;
  return json::record<T>("DirectoryDeleteTerminalLinkedV1",
                         json::field<&T::parent_proposal_id>("parent_proposal_id"),
                         json::field<&T::member_key>("member_key"),
                         json::field<&T::child_proposal_id>("child_proposal_id"),
                         json::field<&T::child_event_id>("child_event_id"),
                         json::field<&T::member_digest>("member_digest"))
      .strict();
}

// One operation cancelled along with a directory delete, with the identity
// facts later checks recognise it by.
struct DirectoryDeleteCancelledChildV1 {
  std::string source_operation_id;
  std::optional<std::string> mutation_operation_id;  // the hand-off target actually cancelled
  LocalObjectId local_object_id;
  std::uint64_t sequence = 0;
  Digest32 placement_digest{};
  Digest32 ancestry_digest{};
  std::vector<LocalObjectId> ancestry_witness;  // from below the deleted folder down to the object
  std::optional<Digest32> terminal_deletion_facts_digest;
  std::optional<DirectoryDeleteTerminalCreateV1> terminal_create;
  std::optional<DirectoryDeleteTerminalLinkedV1> terminal_linked;
  std::optional<NamespaceContentFollowupV1> namespace_content_followup;

  friend bool operator==(const DirectoryDeleteCancelledChildV1&, const DirectoryDeleteCancelledChildV1&) = default;
};

constexpr auto json_shape(std::type_identity<DirectoryDeleteCancelledChildV1>) {
  using T = DirectoryDeleteCancelledChildV1;
  return json::record<T>(
             "DirectoryDeleteCancelledChildV1",                                                 //
             json::field<&T::source_operation_id>("source_operation_id"),                       //
             json::field<&T::mutation_operation_id>("mutation_operation_id", json::skip_if_default),
             json::field<&T::local_object_id>("local_object_id"),                               //
             json::field<&T::sequence>("sequence"),                                             //
             json::field<&T::placement_digest>("placement_digest"),                             //
             json::field<&T::ancestry_digest>("ancestry_digest"),                               //
             json::field<&T::ancestry_witness>("ancestry_witness"),                             //
             json::field<&T::terminal_deletion_facts_digest>("terminal_deletion_facts_digest", omitted_when_absent),
             json::field<&T::terminal_create>("terminal_create", omitted_when_absent),          //
             json::field<&T::terminal_linked>("terminal_linked", omitted_when_absent),          //
             json::field<&T::namespace_content_followup>("namespace_content_followup", omitted_when_absent))
      .strict();
}

// The cancellation of a planned directory delete. A value read from JSON has
// passed `validate_encoded_cancellation`.
struct EncodedCancellation {
  std::uint8_t version = 1;
  std::string parent_source_operation_id;
  std::uint64_t parent_sequence = 0;
  std::uint64_t authority_generation = 0;
  std::optional<std::string> scan_predecessor_operation_id;
  std::optional<std::string> page_after_source_operation_id;
  std::vector<DirectoryDeleteCancelledChildV1> children;

  friend bool operator==(const EncodedCancellation&, const EncodedCancellation&) = default;
};

constexpr auto json_shape(std::type_identity<EncodedCancellation>) {
  using T = EncodedCancellation;
  return json::record<T>(
             "EncodedCancellation",                                                             //
             json::field<&T::version>("version"),                                               //
             json::field<&T::parent_source_operation_id>("parent_source_operation_id"),         //
             json::field<&T::parent_sequence>("parent_sequence"),                               //
             json::field<&T::authority_generation>("authority_generation"),                     //
             json::field<&T::scan_predecessor_operation_id>("scan_predecessor_operation_id", json::skip_if_default),
             json::field<&T::page_after_source_operation_id>("page_after_source_operation_id", json::skip_if_default),
             json::field<&T::children>("children"))
      .strict();
}

// ---- namespace restoration ----

using UsnJournalId = std::array<std::uint8_t, 8>;

// Puts a local object back where it belongs after a namespace change that
// must be undone.
struct NamespaceRestorationV1 {
  std::uint8_t version = 1;
  NamespaceRestorationKind restoration_kind = NamespaceRestorationKind::relocate_same_link;
  std::string source_namespace_operation_id;
  std::uint64_t root_authority_generation = 0;
  LocalObjectId local_object_id;
  LinkToken link_token;
  std::uint64_t identity_generation = 0;
  std::string stable_item_id;
  std::string scope_id;
  std::string parent_item_id;
  std::uint64_t local_sequence = 0;
  std::uint64_t expected_revision = 0;
  std::string canonical_before_placement;  // canonical JSON text of the placement before the change
  UsnJournalId usn_journal_id{};
  std::uint64_t last_validated_usn = 0;
  std::optional<Digest32> preterminal_facts_digest;
  Digest32 canonical_facts_digest{};
  std::optional<Digest32> selected_undo_snapshot;

  friend bool operator==(const NamespaceRestorationV1&, const NamespaceRestorationV1&) = default;
};

constexpr auto json_shape(std::type_identity<NamespaceRestorationV1>) {
  using T = NamespaceRestorationV1;
  return json::record<T>(
             "NamespaceRestorationV1",                                                          //
             json::field<&T::version>("version"),                                               //
             json::field<&T::restoration_kind>("restoration_kind"),                             //
             json::field<&T::source_namespace_operation_id>("source_namespace_operation_id"),   //
             json::field<&T::root_authority_generation>("root_authority_generation"),           //
             json::field<&T::local_object_id>("local_object_id"),                               //
             json::field<&T::link_token>("link_token"),                                         //
             json::field<&T::identity_generation>("identity_generation"),                       //
             json::field<&T::stable_item_id>("stable_item_id"),                                 //
             json::field<&T::scope_id>("scope_id"),                                             //
             json::field<&T::parent_item_id>("parent_item_id"),                                 //
             json::field<&T::local_sequence>("local_sequence"),                                 //
             json::field<&T::expected_revision>("expected_revision"),                           //
             json::field<&T::canonical_before_placement>("canonical_before_placement"),         //
             json::field<&T::usn_journal_id>("usn_journal_id"),                                 //
             json::field<&T::last_validated_usn>("last_validated_usn"),                         //
             json::field<&T::preterminal_facts_digest>("preterminal_facts_digest", json::skip_if_default),
             json::field<&T::canonical_facts_digest>("canonical_facts_digest"),                 //
             json::field<&T::selected_undo_snapshot>("selected_undo_snapshot", omitted_when_absent))
      .strict();
}
extern template struct json::ShapeCodec<NamespaceRestorationV1>;

// ---- building blocks of the plan and cancellation checks ----

// True when the supersession breaks its rules: a blank or over-long source,
// or a mutation operation that is blank, over-long or equal to the source.
bool supersession_is_invalid(const LocalMutationSupersessionV1& supersession) noexcept;

// Every neighbour pair in strictly increasing byte order (unsigned bytes; a
// text that is a prefix of the other sorts first).
bool texts_strictly_increasing(std::span<const std::string_view> texts) noexcept;

// True when two neighbouring values are equal (only neighbours are compared).
bool adjacent_values_repeat(std::span<const LocalObjectId> values) noexcept;

// Member by member, optional members equal only when both absent or both
// present and equal. Lists of different lengths are never equal.
bool cancelled_children_equal(std::span<const DirectoryDeleteCancelledChildV1> a,
                              std::span<const DirectoryDeleteCancelledChildV1> b) noexcept;

// All rules of a restoration hold: identifiers bounded, counters and
// identities not zero, the canonical placement text canonical, and the two
// optional digests matching the restoration kind.
bool namespace_restoration_is_complete(const NamespaceRestorationV1& restoration);

enum class NamespaceRestorationRefusal : std::uint8_t { incomplete };
std::string_view word(NamespaceRestorationRefusal refusal) noexcept;  // "incomplete"

// Version 1 and no selected undo snapshot; refused unless complete.
std::expected<NamespaceRestorationV1, NamespaceRestorationRefusal> new_namespace_restoration(
    NamespaceRestorationKind restoration_kind, std::string source_namespace_operation_id,
    std::uint64_t root_authority_generation, LocalObjectId local_object_id, LinkToken link_token,
    std::uint64_t identity_generation, std::string stable_item_id, std::string scope_id, std::string parent_item_id,
    std::uint64_t local_sequence, std::uint64_t expected_revision, std::string canonical_before_placement,
    UsnJournalId usn_journal_id, std::uint64_t last_validated_usn, std::optional<Digest32> preterminal_facts_digest,
    Digest32 canonical_facts_digest);

// The custom errors of the two validated bodies.
inline constexpr std::string_view invalid_plan_message = "invalid operation task";
inline constexpr std::string_view invalid_cancellation_message = "invalid directory delete cancellation";

}  // namespace velmora::core

// The plan and the cancellation are validated as they are read: a body that
// breaks its rules never comes out of a reader.
template <>
struct velmora::core::json::Codec<velmora::core::EncodedPayload> {
  static Result<EncodedPayload> read(const Value& v);
  static void write(Writer& w, const EncodedPayload& p);
};

template <>
struct velmora::core::json::Codec<velmora::core::EncodedCancellation> {
  static Result<EncodedCancellation> read(const Value& v);
  static void write(Writer& w, const EncodedCancellation& c);
};
