#include "placeholders/in_place_conversion.h"

#include <optional>

#include "placeholders/native_opens.h"
#include "scanner_identity/file_identity.h"

namespace velmora::windows {

namespace {

using Failure = ConversionFailure;
std::unexpected<Failure> fail(std::uint8_t detail) { return std::unexpected(Failure{6, detail}); }

// Closes the child token on every path.
struct ChildToken {
  PlaceholderHandlePort& service;
  HandleToken token = 0;
  ~ChildToken() {
    if (token != 0) service.close(token);
  }
  void reset(HandleToken next) {
    if (token != 0) service.close(token);
    token = next;
  }
};

struct ItemFacts {
  ProbeFileIds ids;
  ProbeUsn usn;
  ProbeMetadata meta;
};

std::optional<ItemFacts> read_facts(TokenItemProbe& probe, HandleToken child, HandleToken parent) {
  auto ids = probe.read_file_ids(child);
  if (!ids) return std::nullopt;
  auto usn = probe.read_usn(child, parent);
  if (!usn) return std::nullopt;
  auto meta = probe.read_metadata(child);
  if (!meta) return std::nullopt;
  return ItemFacts{*ids, *usn, *meta};
}

bool parent_is_expected(PlaceholderHandlePort& service, HandleToken parent, const ParsedPlatformKey& key) {
  const auto facts = service.id_facts(parent);
  return facts && key.kind == core::PlatformKeyKind::folder && facts->folder &&
         facts->volume_serial == key.volume_serial && facts->file_id == key.file_id;
}

bool residency_fits(const ItemInspection& item, std::uint8_t kind, std::uint64_t size) {
  if (kind == item_kind_folder || size == 0) return item.residency == 0;
  return item.residency == 2;
}

// The finished placeholder: clean, marked, linked, with the requested
// identity, kind, size and key.
bool finished(const InspectionOutcome& outcome, const std::vector<std::uint8_t>& identity, std::uint8_t kind,
              std::uint64_t size, const core::PlatformKey& key) {
  if (outcome.code != InspectionOutcomeCode::Inspected || !outcome.inspection) return false;
  const ItemInspection& item = *outcome.inspection;
  return item.clean && item.parent_link.has_value() && item.identity == identity &&
         item.directory == (kind == item_kind_folder) && item.size == static_cast<std::int64_t>(size) &&
         item.key == key && item.usn != 0 && residency_fits(item, kind, size);
}

bool same_item(const ItemFacts& now, const ItemFacts& before) {
  return now.ids.volume_serial == before.ids.volume_serial && now.ids.file_id == before.ids.file_id &&
         now.ids.directory == before.ids.directory && now.meta.size == before.meta.size &&
         now.meta.created == before.meta.created && !now.meta.delete_pending;
}

// The opened child's file identity (its USN read through the parent's
// handle) carries both writer facts and a USN that fits.
template <class UsnFits>
bool writer_facts_hold(PlaceholderHandlePort& service, HandleToken parent, HandleToken child, const WriterFacts& writer,
                       UsnFits&& fits) {
  auto lock = service.table().lock();
  const auto folder = service.table().lookup_locked(parent);
  const auto item = service.table().lookup_locked(child);
  if (!folder || !item) return false;
  const auto identity = query_file_identity(*item, true, true, *folder, false);
  if (!identity || !identity->usn) return false;
  return journal_id_value(identity->usn->journal_id) == writer.journal_id && identity->created == static_cast<std::int64_t>(writer.created) &&
         fits(identity->usn->usn);
}

}  // namespace

std::expected<InspectionOutcome, ConversionFailure> convert_in_place(PlaceholderHandlePort& service, HandleToken parent,
                                                                     std::string_view name,
                                                                     const std::vector<std::uint8_t>& identity,
                                                                     std::uint8_t kind, std::uint64_t size,
                                                                     const ExpectedItem& expected,
                                                                     std::optional<WriterFacts> writer) {
  // 1. The caller's record must agree with the arguments.
  const bool folder = kind == item_kind_folder;
  if (expected.name != name || expected.kind != kind || expected.size != size || !expected.usn ||
      expected.has_content == folder)
    return fail(0);
  const std::uint64_t expected_usn = *expected.usn;
  // 2. The parent is the expected folder.
  const auto parent_key = parse_platform_key(expected.parent_key.view());
  if (!parent_key || !parent_is_expected(service, parent, *parent_key)) return fail(0);
  // 3. The child, opened without sharing.
  const auto opened = open_child_relative(service.table(), parent, name, OpenMode::write);
  if (!opened) {
    if (opened.error() == open_failure::sharing_violation) return std::unexpected(Failure{7, 1});
    return fail(1);
  }
  ChildToken child{service, *opened};
  TokenItemProbe probe(service.shared_table());
  // 4. The writer's facts, on the opened file.
  const auto usn_fits_expected = [&](std::int64_t usn) {
    if (usn <= 0) return false;
    return expected.equal_usn ? static_cast<std::uint64_t>(usn) == *expected.usn
                              : static_cast<std::uint64_t>(usn) >= *expected.usn;
  };
  if (writer && !writer_facts_hold(service, parent, child.token, *writer, usn_fits_expected)) return fail(2);
  // 5. The item is exactly the expected one.
  const auto item_key = parse_platform_key(expected.item_key.view());
  if (!item_key) return fail(0);
  const auto before = read_facts(probe, child.token, parent);
  if (!before) return fail(2);
  const auto expected_kind = folder ? core::PlatformKeyKind::folder : core::PlatformKeyKind::file;
  if (before->ids.volume_serial != item_key->volume_serial || before->ids.file_id != item_key->file_id ||
      item_key->kind != expected_kind || before->ids.directory != folder || !usn_fits_expected(before->usn.usn) ||
      before->meta.delete_pending || before->meta.directory != folder ||
      (!folder && before->meta.size != static_cast<std::int64_t>(size)))
    return fail(2);
  // 6. The key the placeholder must report, and the inspection.
  const auto key = core::make_platform_key(expected_kind, before->ids.volume_serial, before->ids.file_id);
  const InspectionOutcome first = inspect_exact_path_for_shell(probe, child.token, parent, name);
  // 7. Finished already, or a plain item at exactly the expected USN.
  const bool done = finished(first, identity, kind, size, key) &&
                    first.inspection->usn == before->usn.usn &&
                    static_cast<std::uint64_t>(first.inspection->usn) >= expected_usn;
  std::int64_t floor_usn = static_cast<std::int64_t>(expected_usn);
  if (!done) {
    if (first.code != InspectionOutcomeCode::NotPlaceholder ||
        static_cast<std::uint64_t>(before->usn.usn) != expected_usn)
      return fail(2);
    // 8. Convert, under the table lock.
    win::USN reported = -1;
    std::optional<win::HRESULT> hr;
    {
      auto lock = service.table().lock();
      const auto handle = service.table().lookup_locked(child.token);
      if (!handle) return fail(4);
      hr = service.port().convert_to_placeholder(*handle, identity, &reported);
    }
    if (!hr) return fail(4);
    if (*hr < 0) return fail(5);
    const auto after = read_facts(probe, child.token, parent);
    if (!after) return fail(7);
    const InspectionOutcome converted = inspect_exact_path_for_shell(probe, child.token, parent, name);
    if (!finished(converted, identity, kind, size, key) || converted.inspection->usn != after->usn.usn ||
        after->usn.usn < floor_usn || (reported > 0 && after->usn.usn < reported) || !same_item(*after, *before) ||
        after->meta.modified != before->meta.modified)
      return fail(7);
    floor_usn = after->usn.usn;
  }
  // 9. A fresh handle: the same item, the finished placeholder, linked to
  // the parent as it is now.
  const auto final_check = [&](bool confirmation, std::int64_t minimum) -> std::expected<InspectionOutcome, Failure> {
    const std::uint8_t detail = 9;
    child.reset(0);
    const auto reopened = open_child_relative(service.table(), parent, name, OpenMode::read);
    if (!reopened) return fail(confirmation ? detail : 8);
    child.token = *reopened;
    if (!confirmation && writer &&
        !writer_facts_hold(service, parent, child.token, *writer, [&](std::int64_t usn) {
          return usn > 0 && static_cast<std::uint64_t>(usn) >= *expected.usn;
        }))
      return fail(detail);
    if (!parent_is_expected(service, parent, *parent_key)) return fail(detail);
    const auto now = read_facts(probe, child.token, parent);
    if (!now) return fail(detail);
    InspectionOutcome outcome = inspect_exact_path_for_shell(probe, child.token, parent, name);
    if (!finished(outcome, identity, kind, size, key) || !same_item(*now, *before) ||
        outcome.inspection->usn != now->usn.usn || now->usn.usn < minimum ||
        static_cast<std::uint64_t>(now->usn.usn) < expected_usn)
      return fail(detail);
    const ParentLink& link = *outcome.inspection->parent_link;
    const auto parent_now = service.id_facts(parent);
    if (!parent_now ||
        link.parent_key != core::make_platform_key(core::PlatformKeyKind::folder, parent_now->volume_serial,
                                                   parent_now->file_id) ||
        link.created != now->meta.created || link.modified != now->meta.modified ||
        link.size != (folder ? 0 : now->meta.size))
      return fail(detail);
    return outcome;
  };
  const auto verified = final_check(false, floor_usn);
  if (!verified) return verified;
  // 10. Confirmation on a third handle.
  auto confirmed = final_check(true, verified->inspection->usn);
  if (!confirmed) return confirmed;
  return confirmed;
}

std::expected<std::int64_t, ConversionFailure> check_converted_file(const InspectionOutcome& outcome,
                                                                    const ConversionRequest& request,
                                                                    std::uint64_t minimum_usn) {
  if (outcome.code != InspectionOutcomeCode::Inspected || !outcome.inspection) return fail(9);
  const ItemInspection& item = *outcome.inspection;
  if (item.directory || !item.clean || !item.parent_link || item.identity.size() != 64 ||
      item.identity != request.identity || item.size != static_cast<std::int64_t>(request.size) ||
      item.key != request.expected.item_key || item.usn <= 0 ||
      (minimum_usn != 0 && static_cast<std::uint64_t>(item.usn) < minimum_usn))
    return fail(9);
  return item.usn;
}

}  // namespace velmora::windows
