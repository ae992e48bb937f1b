#include "shell_ui/exact_name_check.h"

#include "placeholders/native_opens.h"
#include "raw/api/cloud_files.h"
#include "raw/api/files.h"
#include "wide_text.h"

namespace velmora::windows {

namespace {

using Code = InspectionOutcomeCode;

InspectionOutcome outcome(Code code) { return InspectionOutcome{code, std::nullopt}; }

Code failure_code(ProbeFailure failure) { return failure == ProbeFailure::refused ? Code::Mismatch : Code::Unavailable; }

constexpr std::uint32_t reparse_point = win::FILE_ATTRIBUTE_REPARSE_POINT;

std::optional<Code> check_state(std::uint32_t state, std::uint32_t attributes, std::uint32_t tag) {
  const bool is_reparse = (attributes & reparse_point) != 0;
  if ((state & ~0x3Fu) != 0) return Code::Mismatch;
  const bool placeholder = (state & win::CF_PLACEHOLDER_STATE_PLACEHOLDER) != 0;
  if ((state & 0x3Eu) != 0 && !placeholder) return Code::Mismatch;
  if ((state & win::CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK) != 0 && (state & win::CF_PLACEHOLDER_STATE_PARTIAL) == 0)
    return Code::Mismatch;
  if (!placeholder) return is_reparse ? Code::Mismatch : Code::NotPlaceholder;
  if (!is_reparse || tag == 0 || (state & win::CF_PLACEHOLDER_STATE_SYNC_ROOT) != 0) return Code::Mismatch;
  return std::nullopt;
}

std::optional<ParentLink> parent_link(ItemProbe& probe, std::uint64_t parent, std::string_view name,
                                      const ItemInspection& item, const ProbeUsn& usn) {
  const auto ids = probe.read_file_ids(parent);
  const auto meta = probe.read_metadata(parent);
  if (!ids || !meta) return std::nullopt;
  if (!usn.journal_known || ids->token != parent || meta->token != parent || !ids->directory || !meta->directory ||
      usn.journal_id == 0 || item.usn == 0)
    return std::nullopt;
  return ParentLink{core::make_platform_key(core::PlatformKeyKind::folder, ids->volume_serial, ids->file_id),
                    std::string(name), item.created, item.modified, item.size, usn.journal_id, meta->created};
}

}  // namespace

std::optional<std::uint8_t> classify_placeholder_ranges(bool directory, std::int64_t size, std::int64_t on_disk,
                                                        std::int64_t validated, std::int64_t modified) {
  if (on_disk < 0 || validated < 0 || modified < 0) return std::nullopt;
  if (!directory && size > 0) {
    if (on_disk < validated || on_disk > size || on_disk < modified) return std::nullopt;
    if (on_disk == 0) return 0;
    return validated == size ? 2 : 1;
  }
  if (on_disk != 0 || validated != 0 || modified != 0) return std::nullopt;
  return 0;
}

InspectionOutcome inspect_exact_path_for_shell(ItemProbe& probe, std::uint64_t item, std::uint64_t parent,
                                               std::string_view expected_name) {
  NativeDiagnostic& record = native_diagnostic();
  if (record.state != NativeDiagnostic::not_capturing) {
    record.detail = "unavailable";
    record.reparse_class.reset();
    record.in_sync.reset();
    record.usn_class.reset();
    record.state = NativeDiagnostic::capturing;
  }

  const auto name = probe.read_name(item);
  if (!name) return outcome(failure_code(name.error()));
  const auto expected = utf16_from_utf8(expected_name);
  if (name->token != item || name->name.empty() || name->name.size() > 255 || !expected || *expected != name->name)
    return outcome(Code::Mismatch);

  const auto attributes = probe.read_attribute_tag(item);
  if (!attributes) return outcome(failure_code(attributes.error()));
  if (attributes->token != item) return outcome(Code::Mismatch);
  note_reparse_class(attributes->reparse_tag);
  if ((attributes->reparse_tag != 0) != ((attributes->attributes & reparse_point) != 0)) return outcome(Code::Mismatch);

  const auto state = probe.placeholder_state(item, *attributes);
  if (!state) return outcome(failure_code(state.error()));
  if (const auto refused = check_state(*state, attributes->attributes, attributes->reparse_tag)) return outcome(*refused);

  const auto meta = probe.read_metadata(item);
  if (!meta) return outcome(failure_code(meta.error()));
  const bool directory_attribute = (attributes->attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (meta->token != item || meta->size < 0 || meta->links != 1 || meta->delete_pending ||
      meta->directory != directory_attribute)
    return outcome(Code::Mismatch);
  const std::int64_t size = meta->directory ? 0 : meta->size;

  const auto info = probe.read_placeholder_info(item);
  if (!info) return outcome(failure_code(info.error()));
  if (info->token != item) return outcome(Code::Mismatch);
  note_in_sync_and_usn(info->in_sync == ProbeInSync::in_sync ? 1 : info->in_sync == ProbeInSync::not_in_sync ? 0 : 2,
                       info->modified);
  const bool in_sync = info->in_sync == ProbeInSync::in_sync;
  const auto residency = classify_placeholder_ranges(meta->directory, size, info->on_disk, info->validated, info->modified);
  if (info->identity.empty() || info->identity.size() > 4096 || info->in_sync == ProbeInSync::invalid ||
      info->on_disk < 0 || info->validated < 0 || info->modified < 0 || info->properties < 0 ||
      ((*state & win::CF_PLACEHOLDER_STATE_IN_SYNC) != 0) != in_sync || !residency)
    return outcome(Code::Mismatch);

  const auto ids = probe.read_file_ids(item);
  if (!ids) return outcome(failure_code(ids.error()));
  if (ids->token != item || ids->directory != meta->directory) return outcome(Code::Mismatch);

  const auto usn = probe.read_usn(item, parent);
  if (!usn) return outcome(failure_code(usn.error()));
  if (usn->token != item) return outcome(Code::Mismatch);

  ItemInspection inspection;
  inspection.usn = usn->usn;
  inspection.clean = in_sync && info->modified == 0;
  inspection.created = meta->created;
  inspection.modified = meta->modified;
  inspection.size = size;
  inspection.identity = info->identity;
  inspection.directory = meta->directory;
  inspection.residency = *residency;
  inspection.key = core::make_platform_key(meta->directory ? core::PlatformKeyKind::folder : core::PlatformKeyKind::file,
                                           ids->volume_serial, ids->file_id);
  if (item != parent && inspection.clean) inspection.parent_link = parent_link(probe, parent, expected_name, inspection, *usn);
  return InspectionOutcome{Code::Inspected, std::move(inspection)};
}

ChildInspection inspect_exact_child(ItemProbe& probe, std::uint64_t parent, std::string_view name) {
  const auto child = probe.open_child(parent, name);
  if (!child) {
    const Code code = child.error() == ChildOpen::absent   ? Code::Absent
                      : child.error() == ChildOpen::failed ? Code::Unavailable
                                                           : Code::Mismatch;
    return {outcome(code), true};
  }
  struct Release {
    ItemProbe& probe;
    std::uint64_t token;
    ~Release() { probe.release(token); }
  } release{probe, *child};

  const auto stored = probe.read_name(*child);
  if (!stored) return {outcome(failure_code(stored.error())), true};
  if (stored->token != *child || stored->name.empty() || stored->name.size() > 255) return {outcome(Code::Mismatch), true};
  const auto stored_text = utf8_from_utf16(stored->name);
  if (!stored_text) return {outcome(Code::Mismatch), true};
  bool exact = true;
  if (*stored_text != name) {
    if (names_equal_ignore_case(*stored_text, name) != NameComparison::equal) return {outcome(Code::Mismatch), true};
    exact = false;
  }
  return {inspect_exact_path_for_shell(probe, *child, parent, *stored_text), exact};
}

}  // namespace velmora::windows
