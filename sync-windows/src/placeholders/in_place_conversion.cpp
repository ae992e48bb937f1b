#include "placeholders/in_place_conversion.h"

#include <optional>

#include "placeholders/native_opens.h"
#include "raw/file_identity.h"

namespace velmora::windows {

namespace {

using Failure = ConversionFailure;

// The variants and details a conversion answers with.
constexpr std::uint8_t conversion_variant_failed = 6;
constexpr std::uint8_t conversion_variant_in_use = 7;
namespace conversion_detail {
constexpr std::uint8_t request_mismatch = 0;  // the record, its keys or the parent disagree
constexpr std::uint8_t not_opened = 1;
constexpr std::uint8_t open_elsewhere = 1;  // with the in-use variant
constexpr std::uint8_t not_the_expected_item = 2;
constexpr std::uint8_t not_converted = 4;  // the conversion call was not made
constexpr std::uint8_t conversion_refused = 5;
constexpr std::uint8_t not_converted_as_expected = 7;
constexpr std::uint8_t not_reopened = 8;
constexpr std::uint8_t final_check_failed = 9;
}  // namespace conversion_detail

std::unexpected<Failure> fail(std::uint8_t detail) {
  return std::unexpected(Failure{conversion_variant_failed, detail});
}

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

// One conversion, in the steps it is checked in; each step names the answer
// it refuses with.
class InPlaceConversion {
 public:
  InPlaceConversion(PlaceholderHandlePort& service, HandleToken parent, std::string_view name,
                    const std::vector<std::uint8_t>& identity, std::uint8_t kind, std::uint64_t size,
                    const ExpectedItem& expected, std::optional<WriterFacts> writer)
      : service_(service),
        parent_(parent),
        name_(name),
        identity_(identity),
        kind_(kind),
        size_(size),
        expected_(expected),
        writer_(std::move(writer)),
        folder_(kind == item_kind_folder),
        child_{service, 0},
        probe_(service.shared_table()) {}

  std::expected<InspectionOutcome, Failure> run() {
    if (auto r = check_request(); !r) return std::unexpected(r.error());
    if (auto r = check_parent(); !r) return std::unexpected(r.error());
    if (auto r = open_exclusively(); !r) return std::unexpected(r.error());
    if (auto r = check_writer(); !r) return std::unexpected(r.error());
    if (auto r = check_item(); !r) return std::unexpected(r.error());
    auto floor = convert_unless_finished();
    if (!floor) return std::unexpected(floor.error());
    const auto verified = final_check(false, *floor);
    if (!verified) return verified;
    // A third handle confirms what the second saw.
    return final_check(true, verified->inspection->usn);
  }

 private:
  // The caller's record must agree with the arguments.
  std::expected<void, Failure> check_request() {
    if (expected_.name != name_ || expected_.kind != kind_ || expected_.size != size_ || !expected_.usn ||
        expected_.has_content == folder_)
      return fail(conversion_detail::request_mismatch);
    expected_usn_ = *expected_.usn;
    return {};
  }

  std::expected<void, Failure> check_parent() {
    parent_key_ = parse_platform_key(expected_.parent_key.view());
    if (!parent_key_ || !parent_is_expected(service_, parent_, *parent_key_))
      return fail(conversion_detail::request_mismatch);
    return {};
  }

  // The child, opened without sharing; from here on it is closed on every path.
  std::expected<void, Failure> open_exclusively() {
    const auto opened = open_child_relative(service_.table(), parent_, name_, OpenMode::write);
    if (!opened) {
      if (opened.error() == open_failure::sharing_violation)
        return std::unexpected(Failure{conversion_variant_in_use, conversion_detail::open_elsewhere});
      return fail(conversion_detail::not_opened);
    }
    child_.token = *opened;
    return {};
  }

  bool usn_fits_expected(std::int64_t usn) const {
    if (usn <= 0) return false;
    return expected_.equal_usn ? static_cast<std::uint64_t>(usn) == expected_usn_
                               : static_cast<std::uint64_t>(usn) >= expected_usn_;
  }

  // The writer's facts, on the opened file.
  std::expected<void, Failure> check_writer() {
    if (writer_ && !writer_facts_hold(service_, parent_, child_.token, *writer_,
                                      [&](std::int64_t usn) { return usn_fits_expected(usn); }))
      return fail(conversion_detail::not_the_expected_item);
    return {};
  }

  // The item is exactly the expected one.
  std::expected<void, Failure> check_item() {
    const auto item_key = parse_platform_key(expected_.item_key.view());
    if (!item_key) return fail(conversion_detail::request_mismatch);
    before_ = read_facts(probe_, child_.token, parent_);
    if (!before_) return fail(conversion_detail::not_the_expected_item);
    expected_kind_ = folder_ ? core::PlatformKeyKind::folder : core::PlatformKeyKind::file;
    if (before_->ids.volume_serial != item_key->volume_serial || before_->ids.file_id != item_key->file_id ||
        item_key->kind != expected_kind_ || before_->ids.directory != folder_ || !usn_fits_expected(before_->usn.usn) ||
        before_->meta.delete_pending || before_->meta.directory != folder_ ||
        (!folder_ && before_->meta.size != static_cast<std::int64_t>(size_)))
      return fail(conversion_detail::not_the_expected_item);
    // The key the placeholder must report.
    key_ = core::make_platform_key(expected_kind_, before_->ids.volume_serial, before_->ids.file_id);
    return {};
  }

  // Finished already, or a plain item at exactly the expected USN that is
  // converted here. Answers the USN the final check must not go below.
  std::expected<std::int64_t, Failure> convert_unless_finished() {
    const InspectionOutcome first = inspect_exact_path_for_shell(probe_, child_.token, parent_, name_);
    const bool done = finished(first, identity_, kind_, size_, key_) && first.inspection->usn == before_->usn.usn &&
                      static_cast<std::uint64_t>(first.inspection->usn) >= expected_usn_;
    if (done) return static_cast<std::int64_t>(expected_usn_);
    if (first.code != InspectionOutcomeCode::NotPlaceholder ||
        static_cast<std::uint64_t>(before_->usn.usn) != expected_usn_)
      return fail(conversion_detail::not_the_expected_item);
    return convert();
  }

  // Convert, under the table lock, and read back what the conversion left.
  std::expected<std::int64_t, Failure> convert() {
    win::USN reported = -1;
    std::optional<win::HRESULT> hr;
    {
      auto lock = service_.table().lock();
      const auto handle = service_.table().lookup_locked(child_.token);
      if (!handle) return fail(conversion_detail::not_converted);
      hr = service_.port().convert_to_placeholder(*handle, identity_, &reported);
    }
    if (!hr) return fail(conversion_detail::not_converted);
    if (*hr < 0) return fail(conversion_detail::conversion_refused);
    const auto after = read_facts(probe_, child_.token, parent_);
    if (!after) return fail(conversion_detail::not_converted_as_expected);
    const InspectionOutcome converted = inspect_exact_path_for_shell(probe_, child_.token, parent_, name_);
    const auto floor = static_cast<std::int64_t>(expected_usn_);
    if (!finished(converted, identity_, kind_, size_, key_) || converted.inspection->usn != after->usn.usn ||
        after->usn.usn < floor || (reported > 0 && after->usn.usn < reported) || !same_item(*after, *before_) ||
        after->meta.modified != before_->meta.modified)
      return fail(conversion_detail::not_converted_as_expected);
    return after->usn.usn;
  }

  // A fresh handle: the same item, the finished placeholder, linked to the
  // parent as it is now.
  std::expected<InspectionOutcome, Failure> final_check(bool confirmation, std::int64_t minimum) {
    child_.reset(0);
    const auto reopened = open_child_relative(service_.table(), parent_, name_, OpenMode::read);
    if (!reopened) return fail(confirmation ? conversion_detail::final_check_failed : conversion_detail::not_reopened);
    child_.token = *reopened;
    if (!confirmation && writer_ &&
        !writer_facts_hold(service_, parent_, child_.token, *writer_, [&](std::int64_t usn) {
          return usn > 0 && static_cast<std::uint64_t>(usn) >= expected_usn_;
        }))
      return fail(conversion_detail::final_check_failed);
    if (!parent_is_expected(service_, parent_, *parent_key_)) return fail(conversion_detail::final_check_failed);
    const auto now = read_facts(probe_, child_.token, parent_);
    if (!now) return fail(conversion_detail::final_check_failed);
    InspectionOutcome outcome = inspect_exact_path_for_shell(probe_, child_.token, parent_, name_);
    if (!finished(outcome, identity_, kind_, size_, key_) || !same_item(*now, *before_) ||
        outcome.inspection->usn != now->usn.usn || now->usn.usn < minimum ||
        static_cast<std::uint64_t>(now->usn.usn) < expected_usn_)
      return fail(conversion_detail::final_check_failed);
    const ParentLink& link = *outcome.inspection->parent_link;
    const auto parent_now = service_.id_facts(parent_);
    if (!parent_now ||
        link.parent_key != core::make_platform_key(core::PlatformKeyKind::folder, parent_now->volume_serial,
                                                   parent_now->file_id) ||
        link.created != now->meta.created || link.modified != now->meta.modified ||
        link.size != (folder_ ? 0 : now->meta.size))
      return fail(conversion_detail::final_check_failed);
    return outcome;
  }

  PlaceholderHandlePort& service_;
  HandleToken parent_;
  std::string_view name_;
  const std::vector<std::uint8_t>& identity_;
  std::uint8_t kind_;
  std::uint64_t size_;
  const ExpectedItem& expected_;
  std::optional<WriterFacts> writer_;
  bool folder_;
  ChildToken child_;
  TokenItemProbe probe_;
  std::uint64_t expected_usn_ = 0;
  std::optional<ParsedPlatformKey> parent_key_;
  std::optional<ItemFacts> before_;
  core::PlatformKeyKind expected_kind_ = core::PlatformKeyKind::file;
  core::PlatformKey key_{};
};

}  // namespace

std::expected<InspectionOutcome, ConversionFailure> convert_in_place(PlaceholderHandlePort& service, HandleToken parent,
                                                                     std::string_view name,
                                                                     const std::vector<std::uint8_t>& identity,
                                                                     std::uint8_t kind, std::uint64_t size,
                                                                     const ExpectedItem& expected,
                                                                     std::optional<WriterFacts> writer) {
  return InPlaceConversion(service, parent, name, identity, kind, size, expected, std::move(writer)).run();
}

std::expected<std::int64_t, ConversionFailure> check_converted_file(const InspectionOutcome& outcome,
                                                                    const ConversionRequest& request,
                                                                    std::uint64_t minimum_usn) {
  if (outcome.code != InspectionOutcomeCode::Inspected || !outcome.inspection)
    return fail(conversion_detail::final_check_failed);
  const ItemInspection& item = *outcome.inspection;
  if (item.directory || !item.clean || !item.parent_link || item.identity.size() != 64 ||
      item.identity != request.identity || item.size != static_cast<std::int64_t>(request.size) ||
      item.key != request.expected.item_key || item.usn <= 0 ||
      (minimum_usn != 0 && static_cast<std::uint64_t>(item.usn) < minimum_usn))
    return fail(conversion_detail::final_check_failed);
  return item.usn;
}

}  // namespace velmora::windows
