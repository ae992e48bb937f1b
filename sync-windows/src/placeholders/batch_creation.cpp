#include "placeholders/batch_creation.h"

#include <cctype>

#include "wide_text.h"

namespace velmora::windows {

namespace {

using Action = Classification::Action;
using Code = InspectionOutcomeCode;

Classification refused(std::uint8_t reason) { return {Action::refused, reason, std::nullopt}; }
Classification failed(std::uint8_t reason) { return {Action::failed, reason, std::nullopt}; }

std::optional<PlatformLinkRecord> link_record(const ItemInspection& item) {
  const auto view = item.key.view();
  auto record = new_platform_link_record(std::vector<std::uint8_t>(view.begin(), view.end()), item.usn);
  if (!record) return std::nullopt;
  if (item.parent_link) attach_parent_link(*record, *item.parent_link);
  return std::move(*record);
}

Classification present(const ItemInspection& item) {
  auto record = link_record(item);
  if (!record) return failed(12);
  return {Action::present, 0, std::move(record)};
}

bool is_reserved_stem(std::string stem) {
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CLOCK$") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Steps 3 and 4 of the classification on an inspected item, for the bind
// mode or any other.
Classification classify_inspected(const PlaceholderItemRequest& request, const core::PlaceholderIdentity& wanted,
                                  const ItemInspection& item) {
  const auto found = core::parse_placeholder_identity_blob(item.identity);
  if (!found || !(*found == wanted)) return refused(1);
  const bool folder = request.kind == item_kind_folder;
  if (item.directory != folder) return refused(4);
  if (item.size != static_cast<std::int64_t>(folder ? 0 : request.logical_size)) return refused(5);
  if (!core::is_valid_platform_key(item.key)) return failed(12);
  if (request.mode != MaterializationMode::BindExistingResident) {
    if (item.residency != 0) return refused(3);
    if (!item.clean) return refused(2);
    if (item.usn == 0 || !item.parent_link) return failed(12);
    return present(item);
  }
  const bool empty = folder || item.size == 0;
  if (empty ? item.residency != 0 : item.residency != 2) return refused(3);
  if (!item.clean) return refused(2);
  if (!folder && item.size == 0) {
    const auto& link = item.parent_link;
    if (!request.expected || !link || link->size != 0 || link->journal_id == 0 ||
        link->parent_key != request.expected->parent_key || link->name != request.expected->name)
      return failed(12);
    if (request.expected->item_key != item.key) return refused(1);
  }
  const auto minimum = request.expected ? request.expected->usn : std::nullopt;
  if (item.usn <= 0 || !minimum || *minimum < 1 || static_cast<std::uint64_t>(item.usn) < *minimum) return failed(12);
  return present(item);
}

// The classification after a bind: the bind-mode rules, any other outcome
// refused or failed.
Classification classify_after_bind(const PlaceholderItemRequest& request, const core::PlaceholderIdentity& wanted,
                                   const InspectionOutcome& outcome) {
  switch (outcome.code) {
    case Code::Inspected:
      if (!outcome.inspection) return refused(7);
      return classify_inspected(request, wanted, *outcome.inspection);
    case Code::Absent:
    case Code::NotPlaceholder: return refused(0);
    case Code::Unavailable: return failed(11);
    case Code::Mismatch: break;
  }
  return refused(7);
}

EntryOutcome entry_of(const Classification& c) {
  switch (c.action) {
    case Action::present: return {EntryTag::present, 0, c.link};
    case Action::refused: return {EntryTag::refused, c.reason, std::nullopt};
    case Action::failed: return {EntryTag::failed, c.reason, std::nullopt};
    case Action::create:
    case Action::bind: break;
  }
  return {EntryTag::failed, 12, std::nullopt};
}

BatchFailure failure(BatchFailure::Kind kind) { return BatchFailure{kind, 0, {}}; }

}  // namespace

std::uint8_t BatchFailure::code() const {
  switch (kind) {
    case Kind::invalid_request: return 3;
    case Kind::creation_not_made: return 4;
    case Kind::parent_not_resolved: return refusal;
    case Kind::resolution_failed: return static_cast<std::uint8_t>(failure.kind);
    case Kind::internal_inconsistency:
    case Kind::creation_refused: break;
  }
  return 5;
}

bool placeholder_name_allowed(std::string_view name) {
  const auto units = utf16_from_utf8(name);
  if (!units || units->empty() || units->size() > 255 || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (const char16_t c : *units) {
    if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) return false;
  }
  return !is_reserved_stem(std::string(name.substr(0, name.find('.'))));
}

std::optional<Classification> classify_existing_placeholder(const PlaceholderItemRequest& request,
                                                            const InspectionOutcome& outcome) {
  const auto wanted = core::parse_placeholder_identity_blob(request.identity);
  if (!wanted) return std::nullopt;
  switch (outcome.code) {
    case Code::Absent: return Classification{Action::create, 0, std::nullopt};
    case Code::NotPlaceholder:
      if (request.mode == MaterializationMode::BindExistingResident) return Classification{Action::bind, 0, std::nullopt};
      return refused(0);
    case Code::Mismatch: return refused(7);
    case Code::Unavailable: return failed(11);
    case Code::Inspected: break;
  }
  if (!outcome.inspection) return refused(7);
  return classify_inspected(request, *wanted, *outcome.inspection);
}

std::optional<std::vector<CreateResult>> normalize_create_results(std::size_t sent, const PlaceholderCreateAnswer& answer) {
  const std::size_t processed = answer.processed;
  if (processed > sent || processed != answer.entries.size()) return std::nullopt;
  std::vector<CreateResult> results(sent);
  for (std::size_t i = 0; i < processed; ++i) {
    const PlaceholderCreateResult& entry = answer.entries[i];
    const bool ok = entry.result == win::S_OK;
    const bool last = i + 1 == processed;
    if (answer.call_succeeded ? !ok : ok == last) return std::nullopt;
    if (ok && entry.usn < 0) return std::nullopt;
    results[i] = ok ? CreateResult{CreateResult::Kind::succeeded, entry.usn} : CreateResult{CreateResult::Kind::failed, 0};
  }
  if (answer.call_succeeded && processed != sent) return std::nullopt;
  return results;
}

std::expected<BatchOutcomes, BatchFailure> create_placeholder_batch_with_notifications(const ParentResolver& resolver,
                                                                                       const PlaceholderBatch& batch) {
  // 1. Names first: an invalid one costs no file-system call.
  for (const PlaceholderItemRequest& request : batch.requests)
    if (!placeholder_name_allowed(request.name)) return std::unexpected(failure(BatchFailure::Kind::invalid_request));
  // 2. The parent.
  auto resolved = resolver.resolve_parent(batch.parent);
  if (!resolved) {
    const ParentRefusal& refusal = resolved.error();
    if (refusal.refusal == 0)
      return std::unexpected(BatchFailure{BatchFailure::Kind::resolution_failed, 0, refusal.failure});
    return std::unexpected(BatchFailure{BatchFailure::Kind::parent_not_resolved, refusal.refusal, refusal.failure});
  }
  const ParentChain& parent = *resolved;
  // 3, 4. One slot per request; inspect and decide each.
  std::vector<std::optional<EntryOutcome>> slots(batch.requests.size());
  std::vector<std::size_t> to_create;
  for (std::size_t i = 0; i < batch.requests.size(); ++i) {
    const PlaceholderItemRequest& request = batch.requests[i];
    const auto decided = classify_existing_placeholder(request, parent.inspect_child(request.name));
    if (!decided) return std::unexpected(failure(BatchFailure::Kind::invalid_request));
    switch (decided->action) {
      case Action::create:
        if (request.mode == MaterializationMode::InspectOnly)
          slots[i] = EntryOutcome{EntryTag::failed, 11, std::nullopt};
        else
          to_create.push_back(i);
        break;
      case Action::bind: {
        const auto bound = parent.bind_existing(request);
        if (!bound) {
          const ConversionFailure& f = bound.error();
          slots[i] = f.variant == 6   ? EntryOutcome{EntryTag::failed, f.detail, std::nullopt}
                     : f.variant == 7 ? EntryOutcome{EntryTag::failed, 1, std::nullopt}
                                      : EntryOutcome{EntryTag::failed, 14, std::nullopt};
          break;
        }
        const auto wanted = core::parse_placeholder_identity_blob(request.identity);
        if (!wanted) {
          slots[i] = EntryOutcome{EntryTag::failed, 10, std::nullopt};
          break;
        }
        slots[i] = entry_of(classify_after_bind(request, *wanted, *bound));
        break;
      }
      default: slots[i] = entry_of(*decided); break;
    }
  }
  // 5, 6. One creation call for every missing item; its answer is checked
  // against the stop-on-error contract, not trusted.
  if (!to_create.empty()) {
    std::vector<PlaceholderItemRequest> requests;
    requests.reserve(to_create.size());
    for (const std::size_t i : to_create) requests.push_back(batch.requests[i]);
    const auto answer = parent.create_placeholders(requests);
    if (!answer)
      return std::unexpected(failure(answer.error() == CreationCallFailure::not_made ? BatchFailure::Kind::creation_not_made
                                                                                     : BatchFailure::Kind::creation_refused));
    const auto results = normalize_create_results(requests.size(), *answer);
    if (!results) return std::unexpected(failure(BatchFailure::Kind::internal_inconsistency));
    // 7. Each created entry must be found exactly as created; a failed one
    // is looked at again, since someone else may have made it meanwhile.
    for (std::size_t k = 0; k < to_create.size(); ++k) {
      const std::size_t i = to_create[k];
      const PlaceholderItemRequest& request = batch.requests[i];
      const CreateResult& result = (*results)[k];
      if (result.kind == CreateResult::Kind::not_attempted) {
        slots[i] = EntryOutcome{EntryTag::failed, 16, std::nullopt};
        continue;
      }
      const auto found = classify_existing_placeholder(request, parent.inspect_child(request.name));
      if (!found) return std::unexpected(failure(BatchFailure::Kind::invalid_request));
      const bool created = result.kind == CreateResult::Kind::succeeded;
      switch (found->action) {
        case Action::present:
          if (!created)
            slots[i] = entry_of(*found);
          else if (found->link && found->link->usn == result.usn)
            slots[i] = EntryOutcome{EntryTag::created, 0, found->link};
          else
            slots[i] = EntryOutcome{EntryTag::failed, 12, std::nullopt};
          break;
        case Action::create: slots[i] = EntryOutcome{EntryTag::failed, created ? std::uint8_t{12} : std::uint8_t{13}, std::nullopt}; break;
        case Action::bind: slots[i] = EntryOutcome{EntryTag::refused, 0, std::nullopt}; break;
        default: slots[i] = entry_of(*found); break;
      }
    }
  }
  // 8, 9.
  BatchOutcomes out;
  out.outcomes.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) return std::unexpected(failure(BatchFailure::Kind::internal_inconsistency));
    out.outcomes.push_back(std::move(*slot));
  }
  for (std::size_t i = 0; i < out.outcomes.size(); ++i) {
    const EntryOutcome& entry = out.outcomes[i];
    if (!batch.requests[i].notify || entry.tag != EntryTag::created || !entry.link || !entry.link->parent) continue;
    if (auto path = parent.folder_short_path()) out.notifications.emplace_back(i, std::move(*path));
  }
  return out;
}

std::expected<std::vector<EntryOutcome>, BatchFailure> create_placeholder_batch(const ParentResolver& resolver,
                                                                               const PlaceholderBatch& batch) {
  auto result = create_placeholder_batch_with_notifications(resolver, batch);
  if (!result) return std::unexpected(result.error());
  return std::move(result->outcomes);
}

}  // namespace velmora::windows
