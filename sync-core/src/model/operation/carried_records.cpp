#include "model/operation/carried_records.h"

#include <algorithm>

namespace velmora::core {

namespace {

constexpr std::size_t mutation_identifier_chars = 64;
constexpr std::size_t max_mutation_content_bytes = 1024;
constexpr std::uint8_t max_store_outcome = 4;

bool mutation_identifier_char(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::expected<RangeRequest, RangeRequestRefusal> build_range_request(std::uint64_t value, std::string identity,
                                                                     std::vector<TaggedByteRange> ranges) {
  if (ranges.empty()) return std::unexpected(RangeRequestRefusal::no_ranges);
  if (ranges.size() > 2) return std::unexpected(RangeRequestRefusal::too_many_ranges);
  return RangeRequest{value, std::move(identity), std::move(ranges)};
}

bool mutation_result_fits(std::string_view identifier, bool folder, const std::optional<std::string>& content,
                          std::uint64_t size) noexcept {
  if (identifier.size() != mutation_identifier_chars || !std::all_of(identifier.begin(), identifier.end(), mutation_identifier_char))
    return false;
  if (folder) return !content && size == 0;
  return content && !content->empty() && content->size() <= max_mutation_content_bytes;
}

StoreRequestSummary summarize_store_request(const StoreRequest& request, std::uint8_t outcome) {
  StoreRequestSummary s{request, std::nullopt};
  if (outcome <= max_store_outcome) s.outcome = outcome;
  return s;
}

EntryRecord clone_entry_record(const EntryRecord& entry) { return entry; }

std::optional<EntryRecord> clone_tagged_entry(const EntryRecord& entry) {
  if (entry.kind != directory_delete_candidate_kind) return std::nullopt;
  return clone_entry_record(entry);
}

}  // namespace velmora::core
