#include "placeholders/parent_resolver/item_settle.h"

#include "placeholders/own_name_check.h"
#include "placeholders/native_diagnostics.h"
#include "placeholders/native_opens.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

constexpr std::uint32_t by_id_access = 0x80;
constexpr std::uint32_t by_id_share = 0x7;
constexpr std::uint32_t by_id_flags = 0x02200000;

std::unexpected<NativeOutcome> final_failure(std::uint32_t detail) { return std::unexpected(NativeOutcome{8, detail, 0}); }

}  // namespace

std::expected<CheckedItem, NativeOutcome> open_checked_by_id(const ParentResolver& resolver, const ParsedPlatformKey& key,
                                                             bool bound_by_id, std::uint8_t identity_code) {
  PlaceholderHandlePort& service = resolver.service();
  const auto token = service.open_by_file_id(resolver.root_token(), key.file_id, by_id_access, by_id_share, by_id_flags);
  if (!token) {
    note_stage(std::string(source_by_id_stage(token.error())));
    if (native_diagnostic().state != NativeDiagnostic::not_capturing) native_diagnostic().detail = "unavailable";
    return code_failure(bound_by_id && token.error() != open_failure::refused ? 53 : 24);
  }
  CheckedItem opened{std::make_shared<ResolvedLink>(resolver.shared_service(), *token), {}};
  const auto ids = service.id_facts(*token);
  if (!ids) return code_failure(25);
  if (ids->folder != (key.kind == core::PlatformKeyKind::folder) || ids->volume_serial != key.volume_serial ||
      ids->file_id != key.file_id)
    return code_failure(26);
  const auto identity = service.sync_root_identity(*token);
  if (!identity) return code_failure(29);
  if (*identity != resolver.expected_identity()) return code_failure(identity_code);
  auto components = service.final_path_components(*token);
  if (!components) return code_failure(27);
  if (components->size() < resolver.root_components().size()) return code_failure(28);
  for (std::size_t i = 0; i < resolver.root_components().size(); ++i)
    if (PlaceholderHandlePort::names_equal((*components)[i], resolver.root_components()[i]) != NameComparison::equal)
      return code_failure(28);
  opened.components = std::move(*components);
  return opened;
}

namespace {

// What the settle sequence expects, by purpose: 0 the echo of the
// system's own write, 1 a same-content writer's file, 2 a replacement bind.
struct Settle {
  const EchoAcknowledgementRequest& request;
  std::uint8_t purpose = 0;
  std::int64_t expected_usn = 0;
  const StableContentSnapshot* snapshot = nullptr;
  const ValidatedLocalObservation* observation = nullptr;
};

// The inspection check of the settle sequence.
std::expected<std::int64_t, NativeOutcome> check_inspection(const FileResult<InspectionOutcome>& outcome,
                                                            const Settle& settle) {
  const EchoAcknowledgementRequest& request = settle.request;
  if (!outcome || outcome->code != InspectionOutcomeCode::Inspected || !outcome->inspection) return code_failure(47);
  const ItemInspection& item = *outcome->inspection;
  const std::int64_t expected = settle.expected_usn;
  NativeDiagnostic& record = native_diagnostic();
  if (record.state != NativeDiagnostic::not_capturing)
    record.detail = item.usn == 0 ? "unavailable" : item.usn < expected ? "regressed" : item.usn == expected ? "equal" : "advanced";
  if (item.identity.size() != 64 || item.identity != request.identity) return code_failure(48);
  const bool folder = settle.purpose == 2 ? true : settle.purpose == 1 ? false : request.kind == item_kind_folder;
  if (item.directory != folder || (!folder && item.size != request.size)) return code_failure(50);
  const auto key = item.key.view();
  if (!std::equal(key.begin(), key.end(), request.item_key.begin(), request.item_key.end())) return code_failure(49);
  if (item.usn == 0 || item.usn < expected) return code_failure(51);
  return item.usn;
}

// The snapshot or observation check of purposes 1 and 2 on the open item.
bool proof_holds(const ParentResolver& resolver, OwnedFileHandle& item, const Settle& settle) {
  if (settle.snapshot)
    return resolver.service().matches_content_snapshot(resolver.root_token(), item, *settle.snapshot) ==
           HandleCheck::matches;
  if (settle.observation)
    return resolver.service().matches_observation(resolver.root_token(), item, *settle.observation) ==
           HandleCheck::matches;
  return true;
}

std::expected<SettledItem, NativeOutcome> settle_sequence(const ParentResolver& resolver, const Settle& settle) {
  const EchoAcknowledgementRequest& request = settle.request;
  const bool echo_by_id = settle.purpose == 0 && request.bound_by_id;
  const auto proven = prove_item_and_parent(
      resolver, {request.item_key, request.parent_key, request.name, request.parent_is_root, echo_by_id});
  if (!proven) return std::unexpected(proven.error());
  const std::int64_t expected = settle.expected_usn;
  {
    note_stage("protected_open");
    auto item = OwnedFileHandle::open(proven->full_path, open_mode::delete_and_security);
    if (!item) return std::unexpected(coded(32, item.error()));
    note_stage("protected_inspect");
    const auto inspected = inspect_exact_path(*item);
    if (!inspected) return std::unexpected(coded(44, inspected.error()));
    const auto usn = check_inspection(inspected, settle);
    if (!usn) return std::unexpected(usn.error());
    if (settle.purpose != 0 && (*usn != expected || !proof_holds(resolver, *item, settle))) return code_failure(45);
    if (!inspected->inspection->clean) {
      // Dirty: only the expected write, at exactly the expected USN, is settled.
      if (*usn != expected) return code_failure(echo_by_id && *usn > expected ? 53 : 52);
      note_stage("native_restore");
      const MarkingReport marked =
          settle.purpose == 2 ? inspect_then_mark_in_sync(*item, request.identity, expected)
          : settle.purpose == 1 || echo_by_id ? mark_in_sync_if_identity_unchanged(*item, request.identity, expected)
                                              : mark_in_sync_classifying_failure(*item, request.identity, expected);
      if (marked.failed && marked.outcome != 8) return std::unexpected(restore_outcome(marked));
      const std::uint32_t detail = marked.failed ? static_cast<std::uint32_t>(marked.detail) : 0;
      note_stage("native_reinspect");
      const auto again = inspect_exact_path(*item);
      if (!again) return final_failure(detail);
      const auto checked = check_inspection(again, settle);
      if (!checked || !again->inspection->clean || (!marked.failed && *checked != marked.detail))
        return final_failure(detail);
    }
  }
  note_stage("final_open");
  auto item = OwnedFileHandle::open(proven->full_path, open_mode::delete_and_security);
  if (!item) return final_failure(7);
  note_stage("final_inspect");
  const auto inspected = inspect_exact_path(*item);
  if (!inspected) return final_failure(7);
  note_stage("final_identity_usn");
  const auto usn = check_inspection(inspected, settle);
  if (!usn || (settle.purpose != 0 && !proof_holds(resolver, *item, settle))) return final_failure(7);
  note_stage("final_zero_data_query");
  const auto zero = item->identity_matches(request.identity);
  if (!zero) return final_failure(7);
  note_stage("final_clean_data");
  if (!*zero || !inspected->inspection->clean || *usn < expected) return final_failure(7);
  return SettledItem{*usn, short_path(proven->full_path)};
}

}  // namespace

NativeOutcome coded(std::uint8_t code, const FileHandleError& error) {
  if (error.kind == FileHandleError::Kind::Platform) return NativeOutcome{1, static_cast<std::uint32_t>(error.code), code};
  return coded(code);
}

NativeOutcome restore_outcome(const MarkingReport& report) {
  const auto with_error = [&](std::uint8_t code) { return report.error ? coded(code, *report.error) : coded(code); };
  switch (report.outcome) {
    case 4: return with_error(44);
    case 5: return coded(37);
    case 6: return with_error(36);
    case 8: return NativeOutcome{8, static_cast<std::uint32_t>(report.detail), 0};
    default: break;
  }
  // A classified failure: the failed call's error kind, its class in the detail.
  return with_error(static_cast<std::uint8_t>(38 + report.detail));
}

std::optional<std::u16string> full_path_of(const std::vector<std::string>& components) {
  std::string text;
  std::size_t first = 0;
  if (!components.empty() && components[0].size() == 2 && components[0][1] == ':') {
    text = "\\\\?\\";
  } else if (components.size() >= 3 && components[0] == "UNC") {
    text = "\\\\?\\UNC\\";
    first = 1;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = first; i < components.size(); ++i) {
    if (i > first) text += '\\';
    text += components[i];
  }
  auto wide = utf16_from_utf8(text);
  if (!wide || wide->size() > 32767) return std::nullopt;
  return wide;
}

std::expected<ProvenItem, NativeOutcome> prove_item_and_parent(const ParentResolver& resolver,
                                                               const ItemProofRequest& request) {
  // 1.
  const auto item_key = parse_platform_key(request.item_key);
  const auto parent_key = parse_platform_key(request.parent_key);
  if (request.item_key.size() != 32 || request.parent_key.size() != 32 || !item_key || !parent_key) return code_failure(22);
  if (parent_key->kind != core::PlatformKeyKind::folder || item_key->volume_serial != resolver.root_volume_serial() ||
      parent_key->volume_serial != resolver.root_volume_serial())
    return code_failure(26);
  // 2.
  if (!resolver.root_check()) return code_failure(23);
  // 3 to 6, the item.
  const auto item = open_checked_by_id(resolver, *item_key, request.echo_bound_by_id, 26);
  if (!item) return std::unexpected(item.error());
  // 7, its folder.
  std::vector<std::string> parent_components;
  if (!request.parent_is_root) {
    const auto parent = open_checked_by_id(resolver, *parent_key, false, 26);
    if (!parent) return std::unexpected(parent.error());
    parent_components = parent->components;
  } else {
    if (parent_key->file_id != resolver.root_file_id()) return code_failure(26);
    parent_components = resolver.root_components();
  }
  // 8, 9: a direct child under the expected name.
  if (item->components.size() != parent_components.size() + 1) return code_failure(45);
  for (std::size_t i = 0; i < parent_components.size(); ++i) {
    const auto same = PlaceholderHandlePort::names_equal(item->components[i], parent_components[i]);
    if (same == NameComparison::failed) return code_failure(27);
    if (same != NameComparison::equal) return code_failure(45);
  }
  const auto named = PlaceholderHandlePort::names_equal(item->components.back(), request.name);
  if (named == NameComparison::failed) return code_failure(27);
  if (named != NameComparison::equal) return code_failure(45);
  // 10.
  auto full_path = full_path_of(item->components);
  if (!full_path) return code_failure(31);
  return ProvenItem{item->components, std::move(*full_path)};
}

std::expected<CheckedItem, NativeOutcome> prove_item(const ParentResolver& resolver, const std::vector<std::uint8_t>& key,
                                                     std::uint8_t identity_code) {
  const auto parsed = parse_platform_key(key);
  if (key.size() != 32 || !parsed) return code_failure(22);
  if (parsed->volume_serial != resolver.root_volume_serial()) return code_failure(26);
  if (!resolver.root_check()) return code_failure(23);
  return open_checked_by_id(resolver, *parsed, false, identity_code);
}

std::expected<SettledItem, NativeOutcome> acknowledge_native_echo_detailed(const ParentResolver& resolver,
                                                                           const EchoAcknowledgementRequest& request) {
  return settle_sequence(resolver, Settle{request, 0, request.usn, nullptr, nullptr});
}

std::expected<std::int64_t, NativeOutcome> acknowledge_native_echo(const ParentResolver& resolver,
                                                                   const EchoAcknowledgementRequest& request) {
  const auto settled = acknowledge_native_echo_detailed(resolver, request);
  if (!settled) return std::unexpected(settled.error());
  return settled->usn;
}

namespace {

std::vector<std::uint8_t> bytes_of(const core::PlatformKey& key) { return {key.view().begin(), key.view().end()}; }

// The folder an item found plain by its key is bound in: the root's own
// chain, or its parent resolved by key and identity.
std::expected<ParentChain, NativeOutcome> bind_parent(const ParentResolver& resolver, bool under_root,
                                                      const std::vector<std::uint8_t>& parent_key,
                                                      const std::optional<std::vector<std::uint8_t>>& parent_identity,
                                                      NativeOutcome missing_identity, bool any_failure_retries) {
  if (under_root) {
    auto root = resolver.resolve_parent(std::string());
    if (root) return std::move(*root);
    return std::unexpected(NativeOutcome{4, 0, 0});
  }
  if (!parent_identity) return std::unexpected(missing_identity);
  const auto key = core::PlatformKey::from_bytes(parent_key);
  if (!key) return std::unexpected(NativeOutcome{5, 0, 0});
  auto chain = resolver.resolve_parent(FolderByKey{*key, *parent_identity});
  if (chain) return std::move(*chain);
  if (any_failure_retries) return std::unexpected(NativeOutcome{4, 0, 0});
  const ParentRefusal& refusal = chain.error();
  const bool absent = refusal.refusal == 1 || (refusal.refusal == 0 && refusal.failure.kind == ResolutionFailure::Mismatch);
  return std::unexpected(NativeOutcome{absent ? 5u : 4u, 0, 0});
}

}  // namespace

std::expected<std::int64_t, NativeOutcome> bind_source_by_id(const ParentResolver& resolver,
                                                             const EchoAcknowledgementRequest& request) {
  if (!request.bound_by_id) {
    note_stage("purpose_mismatch");
    return code_failure(52);
  }
  note_stage("source_by_id_inspect");
  const InspectionOutcome probed = probe_item_by_key(resolver, request.item_key);
  if (probed.code != InspectionOutcomeCode::NotPlaceholder) return acknowledge_native_echo(resolver, request);
  if (!request.guards) {
    note_stage("bind_guards_missing");
    return code_failure(52);
  }
  const BindGuards& guards = *request.guards;
  const bool usn_and_key = guards.usn == request.usn && guards.key.size() == 32 && guards.key == request.item_key;
  const bool parent = guards.parent_identity == request.parent_identity;
  if (!guards.enabled || !usn_and_key || !parent) {
    note_stage("bind_guards_mismatch");
    NativeDiagnostic& record = native_diagnostic();
    if (record.state != NativeDiagnostic::not_capturing) {
      record.bind_flags[0] = guards.enabled ? 0 : 1;
      record.bind_flags[1] = usn_and_key ? 0 : 1;
      record.bind_flags[2] = parent ? 0 : 1;
    }
    return code_failure(52);
  }
  note_stage("bind_parent_resolution");
  const auto chain = bind_parent(resolver, request.parent_is_root, request.parent_key, request.parent_identity,
                                 coded(26), false);
  if (!chain) return std::unexpected(chain.error());
  note_stage("bind_existing_resident");
  LinkRequest link;
  link.exact_link = true;
  link.link_key = request.item_key;
  link.link_usn = static_cast<std::uint64_t>(request.usn);
  link.conversion.name = request.name;
  link.conversion.identity = request.identity;
  link.conversion.size = static_cast<std::uint64_t>(request.size);
  ExpectedItem& expected = link.conversion.expected;
  expected.usn = static_cast<std::uint64_t>(request.usn);
  expected.equal_usn = true;
  expected.name = request.name;
  const auto item_key = core::PlatformKey::from_bytes(request.item_key);
  const auto parent_key = core::PlatformKey::from_bytes(request.parent_key);
  if (!item_key || !parent_key) return code_failure(22);
  expected.item_key = *item_key;
  expected.parent_key = *parent_key;
  expected.size = static_cast<std::uint64_t>(request.size);
  expected.has_content = true;
  const auto converted = chain->convert_restored_link(link);
  if (!converted) return std::unexpected(NativeOutcome{converted.error().variant, converted.error().detail, 0});
  return *converted;
}

std::expected<std::int64_t, NativeOutcome> settle_same_content(const ParentResolver& resolver,
                                                               const StableContentSnapshot& snapshot) {
  if (!handle_is_registered_owner(snapshot)) return std::unexpected(NativeOutcome{5, 0, 0});
  const auto item_key = bytes_of(snapshot.item_key);
  const InspectionOutcome probed = probe_item_by_key(resolver, item_key);
  if (probed.code == InspectionOutcomeCode::NotPlaceholder) {
    const auto chain = bind_parent(resolver, snapshot.parent_is_root, bytes_of(snapshot.expected.parent_key),
                                   snapshot.parent_identity, NativeOutcome{5, 0, 0}, true);
    if (!chain) return std::unexpected(chain.error());
    const auto converted = chain->convert_owned_snapshot(snapshot);
    if (!converted) return std::unexpected(NativeOutcome{converted.error().variant, converted.error().detail, 0});
    return *converted;
  }
  EchoAcknowledgementRequest request;
  request.item_key = item_key;
  request.parent_key = bytes_of(snapshot.expected.parent_key);
  request.identity = snapshot.identity;
  request.name = snapshot.name;
  request.size = snapshot.size;
  request.parent_is_root = snapshot.parent_is_root;
  const auto proved = static_cast<std::int64_t>(same_content_writer_proved(snapshot));
  const auto settled = settle_sequence(resolver, Settle{request, 1, proved, &snapshot, nullptr});
  if (!settled) return std::unexpected(settled.error());
  return settled->usn;
}

std::expected<std::int64_t, NativeOutcome> settle_replacement_bind(const ParentResolver& resolver,
                                                                   const ReplacementBindRequest& request) {
  if (!is_registered_in_shared_registry(request.observation)) return std::unexpected(NativeOutcome{5, 0, 0});
  const auto validated = static_cast<std::int64_t>(usn_validated_positive(request.observation));
  const auto settled = settle_sequence(resolver, Settle{request.item, 2, validated, nullptr, &request.observation});
  if (!settled) return std::unexpected(settled.error());
  return settled->usn;
}

InspectionOutcome probe_item_by_key(const ParentResolver& resolver, const std::vector<std::uint8_t>& key) {
  const auto outcome = [](InspectionOutcomeCode code) { return InspectionOutcome{code, std::nullopt}; };
  const auto parsed = parse_platform_key(key);
  if (key.size() != 32 || !parsed) return outcome(InspectionOutcomeCode::Mismatch);
  if (const auto root = resolver.root_check(); !root)
    return outcome(root.error().kind == ResolutionFailure::Transient ? InspectionOutcomeCode::Unavailable
                                                                     : InspectionOutcomeCode::Mismatch);
  PlaceholderHandlePort& service = resolver.service();
  const auto token = service.open_by_file_id(resolver.root_token(), parsed->file_id, by_id_access, by_id_share, by_id_flags);
  if (!token) {
    switch (token.error()) {
      case open_failure::not_found: return outcome(InspectionOutcomeCode::Absent);
      case open_failure::refused: return outcome(InspectionOutcomeCode::Mismatch);
      default: return outcome(InspectionOutcomeCode::Unavailable);
    }
  }
  const ResolvedLink link(resolver.shared_service(), *token);
  const auto attributes = service.attribute_and_standard_facts(*token);
  if (!attributes)
    return outcome(attributes.error().platform ? InspectionOutcomeCode::Mismatch : InspectionOutcomeCode::Unavailable);
  if (attributes->delete_pending) return outcome(InspectionOutcomeCode::Unavailable);
  const auto ids = service.id_facts(*token);
  if (!ids || ids->volume_serial != parsed->volume_serial || ids->file_id != parsed->file_id ||
      ids->folder != (parsed->kind == core::PlatformKeyKind::folder))
    return outcome(InspectionOutcomeCode::Mismatch);
  const auto components = service.final_path_components(*token);
  if (!components || components->size() <= resolver.root_components().size()) return outcome(InspectionOutcomeCode::Mismatch);
  for (std::size_t i = 0; i < resolver.root_components().size(); ++i)
    if (PlaceholderHandlePort::names_equal((*components)[i], resolver.root_components()[i]) != NameComparison::equal)
      return outcome(InspectionOutcomeCode::Mismatch);
  const auto identity = service.sync_root_identity(*token);
  if (!identity || *identity != resolver.expected_identity()) return outcome(InspectionOutcomeCode::Mismatch);
  return service.inspect_item(*token, components->back());
}

}  // namespace velmora::windows
