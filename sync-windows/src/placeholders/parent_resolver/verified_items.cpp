#include "placeholders/parent_resolver/verified_items.h"

#include <atomic>
#include <cctype>

#include "placeholders/own_name_check.h"
#include "placeholders/native_diagnostics.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

std::unexpected<NativeOutcome> form_failure(std::uint32_t form, std::uint32_t value = 0) {
  return std::unexpected(NativeOutcome{form, value, 0});
}

// A resolution failure as the item operations report it.
NativeOutcome outcome_of_refusal(const ParentRefusal& refusal) {
  if (refusal.refusal == 1) return NativeOutcome{5, refusal.failure.detail, 0};
  if (refusal.refusal == 2) return NativeOutcome{4, refusal.failure.detail, 0};
  return NativeOutcome{refusal.failure.kind, refusal.failure.detail, 0};
}

// A folder that did not resolve: absent is refused (5), transient is
// retried (4), anything else passed on.
NativeOutcome folder_failure(const ParentRefusal& refusal) {
  if (refusal.failure.kind == ResolutionFailure::Mismatch) return NativeOutcome{5, 0, 0};
  if (refusal.failure.kind == ResolutionFailure::Transient) return NativeOutcome{4, 0, 0};
  return outcome_of_refusal(refusal);
}

bool inspected_placeholder(const FileResult<InspectionOutcome>& outcome) {
  return outcome && outcome->code == InspectionOutcomeCode::Inspected && outcome->inspection;
}

FileResult<bool> raw_identity_matches(OwnedFileHandle& item, const std::vector<std::uint8_t>& identity) {
  return item.with_win32([&](win::HANDLE h) { return item.port().placeholder_identity_matches(h, identity); });
}

}  // namespace

std::expected<OwnedFileHandle, NativeOutcome> open_verified_item(const ParentResolver& resolver,
                                                                 const VerifiedItemRequest& request,
                                                                 std::optional<std::int64_t> caller_bound) {
  // 1, 2.
  if (probe_item_by_key(resolver, request.item_key).code != InspectionOutcomeCode::Inspected) return code_failure(20);
  const auto checked = prove_item(resolver, request.item_key, 30);
  if (!checked) return std::unexpected(checked.error());
  // 3.
  const auto path = full_path_of(checked->components);
  if (!path) return code_failure(31);
  auto item = OwnedFileHandle::open(
      *path, request.expect_placeholder ? open_mode::write_data_and_delete : open_mode::protected_write_delete);
  if (!item) return std::unexpected(coded(32, item.error()));
  // 4.
  const auto inspected = inspect_exact_path(*item);
  if (!inspected) return std::unexpected(coded(44, inspected.error()));
  if (!inspected_placeholder(*inspected)) return code_failure(45);
  const ItemInspection& found = *inspected->inspection;
  if (found.residency != 0 || found.identity != request.identity || found.size != request.size ||
      checked->components.back() != request.name)
    return code_failure(45);
  if (!request.expect_placeholder) {
    if (caller_bound || found.directory != (request.kind == item_kind_folder) || !found.clean ||
        found.usn < request.minimum_usn)
      return code_failure(45);
    return std::move(*item);
  }
  if (found.directory) return code_failure(45);
  if (caller_bound ? found.usn < *caller_bound || !found.clean : found.usn != request.usn || found.clean)
    return code_failure(45);
  // 5.
  const auto name = item->leaf_name();
  if (!name) return std::unexpected(coded(44, name.error()));
  if (*name != request.name) return code_failure(45);
  const auto same = raw_identity_matches(*item, request.identity);
  if (!same) return std::unexpected(coded(44, same.error()));
  if (!*same) return code_failure(45);
  const auto parent = resolver.resolve_parent(request.parent);
  if (!parent) {
    if (parent.error().refusal != 0) return form_failure(5);
    return std::unexpected(outcome_of_refusal(parent.error()));
  }
  const auto direct = parent->is_direct_child(*item);
  if (!direct) return std::unexpected(direct.error());
  if (!*direct) return form_failure(5);
  return std::move(*item);
}

std::expected<std::int64_t, NativeOutcome> read_item_usn(const ParentResolver& resolver, const VerifiedItemRequest& request,
                                                         std::int64_t bound) {
  if (!request.expect_placeholder || bound < request.minimum_usn) return form_failure(5);
  auto item = open_verified_item(resolver, request, bound);
  if (!item) return std::unexpected(item.error());
  const auto usn = item->read_usn_record();
  if (!usn) return std::unexpected(coded(44, usn.error()));
  if (*usn < 1 || *usn < bound) return form_failure(5);
  return *usn;
}

std::expected<OpenItemCheck, NativeOutcome> verify_open_item(OwnedFileHandle& item, const OpenItemExpectation& expected) {
  const auto inspected = inspect_exact_path(item);
  if (!inspected) return std::unexpected(coded(44, inspected.error()));
  const auto name = item.leaf_name();
  if (!name) return std::unexpected(coded(44, name.error()));
  if (expected.exact_name && *name != expected.name) return OpenItemCheck{false, std::nullopt};
  if (!inspected_placeholder(*inspected)) return form_failure(5);
  const ItemInspection& found = *inspected->inspection;
  if (!found.clean || found.residency != 0 || !core::is_valid_platform_key(found.key) ||
      found.identity != expected.identity || found.directory != (expected.kind == item_kind_folder) ||
      found.size != expected.size || names_equal_ignore_case(*name, expected.name) != NameComparison::equal ||
      found.usn < expected.minimum_usn)
    return form_failure(5);
  return OpenItemCheck{*name == expected.name, found.usn};
}

std::expected<void, NativeOutcome> move_item_into_parent(const ParentResolver& resolver, OwnedFileHandle& item,
                                                         const MoveRequest& request, const std::string& new_name) {
  const auto destination = resolver.resolve_parent(request.destination);
  if (!destination) return std::unexpected(folder_failure(destination.error()));
  const auto inspected = inspect_exact_path(item);
  if (!inspected) return form_failure(4);
  if (!inspected_placeholder(*inspected)) return form_failure(5);
  const ItemInspection& found = *inspected->inspection;
  const auto key = found.key.view();
  const bool key_matches = std::equal(key.begin(), key.end(), request.item_key.begin(), request.item_key.end());
  const bool folder = request.kind == item_kind_folder;
  const auto wide_name = utf16_from_utf8(new_name);
  if (!wide_name) return form_failure(5);
  if (!request.current_name) {
    // A plain move.
    if (!found.clean || found.residency != 0 || !key_matches || found.identity != request.identity ||
        found.directory != folder || found.size != request.size || found.usn < request.minimum_usn)
      return form_failure(5);
    const InspectionOutcome there = destination->inspect_child(new_name);
    if (there.code == InspectionOutcomeCode::Unavailable) return form_failure(4);
    if (there.code == InspectionOutcomeCode::Inspected) {
      if (!there.inspection || there.inspection->identity != request.identity || there.inspection->key != found.key)
        return form_failure(5);
    } else if (there.code != InspectionOutcomeCode::Absent) {
      return form_failure(5);
    }
    const auto moved = destination->rename_into(item, *wide_name);
    if (!moved) return std::unexpected(coded(44, moved.error()));
    return {};
  }
  // A rename in letter case only.
  if (found.clean || found.directory || found.residency != 0 || !key_matches || found.identity != request.identity ||
      found.size != request.size || found.usn == 0 || found.usn != request.usn)
    return form_failure(5);
  const auto name = item.leaf_name();
  if (!name) return std::unexpected(coded(44, name.error()));
  if (*name != *request.current_name || item.kind() != OwnedKind::write_data_and_delete) return form_failure(5);
  const auto same = raw_identity_matches(item, request.identity);
  if (!same || !*same) return form_failure(5);
  const std::string& from = *request.current_name;
  if (from.size() != new_name.size()) return form_failure(5);
  for (std::size_t i = 0; i < from.size(); ++i) {
    const auto a = static_cast<unsigned char>(from[i]);
    const auto b = static_cast<unsigned char>(new_name[i]);
    if (a >= 0x80 || b >= 0x80 || std::tolower(a) != std::tolower(b)) return form_failure(5);
  }
  const auto direct = destination->is_direct_child(item);
  if (!direct) return std::unexpected(direct.error());
  if (!*direct) return form_failure(5);
  const auto renamed = destination->rename_and_mark_in_sync(item, *wide_name, request.identity, request.stamp);
  if (!renamed) return std::unexpected(coded(36, renamed.error()));
  return {};
}

std::optional<std::vector<std::uint8_t>> restamp_placeholder_identity_blob(const std::vector<std::uint8_t>& current,
                                                                           const RestampRequest& request) {
  if (current.size() != core::placeholder_identity_blob_size || current != request.item.identity ||
      request.new_generation == 0 || !core::parse_placeholder_identity_blob(current))
    return std::nullopt;
  core::PlaceholderIdentityBlob blob{};
  std::copy(current.begin(), current.end(), blob.begin());
  const auto stamped = core::with_identity_generation(blob, request.new_generation);
  return std::vector<std::uint8_t>(stamped.begin(), stamped.end());
}

std::expected<OwnedFileHandle, NativeOutcome> restamp_item_identity(const ParentResolver& resolver,
                                                                    const RestampRequest& request, std::uint8_t mode) {
  // 1, 2.
  if (request.item.item_key.empty()) return code_failure(21);
  if (probe_item_by_key(resolver, request.item.item_key).code != InspectionOutcomeCode::Inspected) return code_failure(20);
  if (const auto checked = prove_item(resolver, request.item.item_key, 30); !checked) return std::unexpected(checked.error());
  // Its parent link: a direct child, under its name, of the recorded folder.
  const auto parent_key = parse_platform_key(request.parent_key);
  const bool under_root = parent_key && parent_key->file_id == resolver.root_file_id();
  const auto proven = prove_item_and_parent(
      resolver, ItemProofRequest{request.item.item_key, request.parent_key, request.item.name, under_root, false});
  const bool linked = proven.has_value();
  if (!proven && proven.error().code != 45) return std::unexpected(proven.error());
  const auto path = linked ? std::optional<std::u16string>(proven->full_path) : std::nullopt;
  if (!path) return code_failure(45);
  auto item = OwnedFileHandle::open(*path, mode);
  if (!item) return std::unexpected(coded(32, item.error()));
  const auto inspected = inspect_exact_path(*item);
  if (!inspected) return std::unexpected(coded(44, inspected.error()));
  if (!inspected_placeholder(*inspected)) return code_failure(45);
  const ItemInspection& found = *inspected->inspection;
  const auto key = found.key.view();
  const bool key_matches =
      std::equal(key.begin(), key.end(), request.item.item_key.begin(), request.item.item_key.end());
  // 3, 4.
  const bool due = request.restamp && request.link_mode && found.identity == request.item.identity && linked && key_matches;
  std::vector<std::uint8_t> expected_identity = request.item.identity;
  if (due) {
    const auto stamped = restamp_placeholder_identity_blob(found.identity, request);
    if (!stamped || !request.writable) return code_failure(45);
    // The new blob is written under the USN fence: the item must still be
    // at the request's USN.
    const auto written = item->update_mark_in_sync(*stamped, request.item.usn, std::nullopt);
    if (!written) return std::unexpected(coded(36, written.error()));
    expected_identity = *stamped;
  }
  // 5.
  const auto again = due ? inspect_exact_path(*item) : inspected;
  if (!again) return std::unexpected(coded(44, again.error()));
  if (!inspected_placeholder(*again) || again->inspection->identity != expected_identity || !key_matches ||
      again->inspection->usn < request.item.usn)
    return code_failure(45);
  return std::move(*item);
}

std::expected<bool, NativeOutcome> restamp_item_identity_and_verify(const ParentResolver& resolver,
                                                                    const RestampRequest& request, std::int64_t length) {
  if (length < 0) return form_failure(3);
  auto item = restamp_item_identity(resolver, request, open_mode::write_data);
  if (!item) return std::unexpected(item.error());
  // The range query is made only on a protected or delete-only handle; the
  // write-data handle opened here always answers "retry".
  const auto ranges = item->on_disk_ranges(length);
  if (!ranges) return form_failure(4);
  if (length == 0) return ranges->empty();
  return ranges->size() == 1 && (*ranges)[0].offset == 0 && (*ranges)[0].length == length;
}

std::expected<void, NativeOutcome> apply_restamp_to_open_item(const ParentResolver& resolver, OwnedFileHandle& item,
                                                              const OpenItemRestampRequest& request) {
  // 1.
  if (!request.parent) return form_failure(3);
  const auto chain = resolver.resolve_parent(*request.parent);
  if (!chain) return std::unexpected(folder_failure(chain.error()));
  // 2.
  const auto inspected = inspect_exact_path(item);
  if (!inspected) return form_failure(4);
  const RestampRequest& restamp = request.restamp;
  const auto stamped = restamp_placeholder_identity_blob(restamp.item.identity, restamp);
  const auto complete = [&]() { return request.complete ? request.complete(*chain, item) : form_failure(5); };
  const bool present = inspected_placeholder(*inspected);
  const ItemInspection* found = present ? &*inspected->inspection : nullptr;
  const bool key_matches = found && std::equal(found->key.view().begin(), found->key.view().end(),
                                               restamp.item.item_key.begin(), restamp.item.item_key.end());
  const bool stamped_already = found && stamped && found->identity == *stamped;
  // 3. The item as the request knows it, current or already re-stamped.
  const bool meets = found && key_matches && (found->identity == restamp.item.identity || stamped_already) &&
                     found->directory == (restamp.item.kind == item_kind_folder) && found->usn >= restamp.item.usn;
  if (meets) {
    const ChildInspection child = chain->inspect_child_via_probe(restamp.item.name);
    switch (child.outcome.code) {
      case InspectionOutcomeCode::Absent:
        if (!stamped) return form_failure(5);
        return complete();
      case InspectionOutcomeCode::Inspected: {
        if (!child.exact) return form_failure(5);
        if (stamped_already) return complete();
        if (!stamped) return form_failure(5);
        const auto usn = item.read_usn_record();
        if (!usn) return std::unexpected(coded(34, usn.error()));
        if (const auto updated = item.update_mark_in_sync(*stamped, *usn, std::nullopt); !updated)
          return std::unexpected(coded(35, updated.error()));
        return {};
      }
      case InspectionOutcomeCode::Unavailable: return form_failure(4);
      default: return form_failure(5);
    }
  }
  // 4.
  if (stamped_already) return complete();
  return form_failure(5);
}

// ---- entry points through a resolved parent ----

namespace {

EntryPointFailure entry_failure(const ParentRefusal& refusal) {
  if (refusal.refusal == 1) return {5, refusal.failure};
  if (refusal.refusal == 2) return {4, refusal.failure};
  return {0, refusal.failure};
}

}  // namespace

std::expected<InspectionOutcome, EntryPointFailure> inspect_child_of_parent(const ParentResolver& resolver,
                                                                            const ChildRequest& request) {
  if (!request.parent) return std::unexpected(EntryPointFailure{3, {}});
  const auto chain = resolver.resolve_parent(*request.parent);
  if (!chain) return std::unexpected(entry_failure(chain.error()));
  return chain->inspect_child(request.name);
}

std::expected<ChildInspection, EntryPointFailure> inspect_exact_child_of_parent(const ParentResolver& resolver,
                                                                                const ChildRequest& request) {
  if (!request.parent) return std::unexpected(EntryPointFailure{3, {}});
  const auto chain = resolver.resolve_parent(*request.parent);
  if (!chain) return std::unexpected(entry_failure(chain.error()));
  return chain->inspect_child_via_probe(request.name);
}

std::expected<InspectionOutcome, EntryPointFailure> probe_item_of_request(const ParentResolver& resolver,
                                                                          const ChildRequest& request) {
  if (!request.item_key) return std::unexpected(EntryPointFailure{3, {}});
  return probe_item_by_key(resolver, *request.item_key);
}

std::expected<std::int64_t, OnceConversionFailure> convert_under_parent_once(const ParentResolver& resolver,
                                                                              OnceConversionRequest& request) {
  if (request.done.exchange(true)) return std::unexpected(OnceConversionFailure{5, std::nullopt, std::nullopt});
  if (!request.parent) return std::unexpected(OnceConversionFailure{3, std::nullopt, std::nullopt});
  const auto chain = resolver.resolve_parent(*request.parent);
  if (!chain) {
    const EntryPointFailure failure = entry_failure(chain.error());
    return std::unexpected(OnceConversionFailure{failure.code, std::nullopt, failure.failure});
  }
  const auto converted = chain->convert_replacement(request.conversion);
  if (!converted) return std::unexpected(OnceConversionFailure{0, converted.error(), std::nullopt});
  return *converted;
}

}  // namespace velmora::windows
