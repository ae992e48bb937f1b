#pragma once

// Small records that cross from the platform and service edges into the
// engine, with the checks and copies their callers share. What the fields
// mean is the callers' business; here they are only bounded, compared and
// copied as they are.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::core {

// One byte range a platform callback asks about: its kind tag, a start and
// an exclusive end.
struct TaggedByteRange {
  std::uint8_t kind = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const TaggedByteRange&, const TaggedByteRange&) = default;
};

// A range request carries one or two ranges.
struct RangeRequest {
  std::uint64_t value = 0;
  std::string identity;
  std::vector<TaggedByteRange> ranges;

  friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

enum class RangeRequestRefusal : std::uint8_t { no_ranges, too_many_ranges };

std::expected<RangeRequest, RangeRequestRefusal> build_range_request(std::uint64_t value, std::string identity,
                                                                     std::vector<TaggedByteRange> ranges);

// The result of one of our own remote mutations as the change parser
// accepts it: a 64-character lower-case hexadecimal identifier; a folder
// has no content text and size 0, a file a content text of 1 to 1024 bytes.
template <class Descriptor>
struct MutationResult {
  std::string identifier;
  bool folder = false;
  Descriptor descriptor;
  std::optional<std::string> content;
  std::uint64_t size = 0;

  friend bool operator==(const MutationResult&, const MutationResult&) = default;
};

struct MutationResultRefused {
  friend bool operator==(const MutationResultRefused&, const MutationResultRefused&) = default;
};

// The identifier and content rules of `MutationResult`, without the
// descriptor.
bool mutation_result_fits(std::string_view identifier, bool folder, const std::optional<std::string>& content,
                          std::uint64_t size) noexcept;

template <class Descriptor>
std::expected<MutationResult<Descriptor>, MutationResultRefused> validate_mutation_result(
    std::string identifier, bool folder, Descriptor descriptor, std::optional<std::string> content,
    std::uint64_t size) {
  if (!mutation_result_fits(identifier, folder, content, size)) return std::unexpected(MutationResultRefused{});
  return MutationResult<Descriptor>{std::move(identifier), folder, std::move(descriptor), std::move(content), size};
}

// What the core store transaction runner keeps of a request for its record.
struct StoreRequest {
  std::string text;
  std::array<std::uint8_t, 16> first_id{};
  std::array<std::uint8_t, 16> second_id{};
  std::uint64_t first_value = 0;
  std::uint64_t second_value = 0;

  friend bool operator==(const StoreRequest&, const StoreRequest&) = default;
};

struct StoreRequestSummary {
  StoreRequest request;
  std::optional<std::uint8_t> outcome;  // codes 0 to 4; anything above is not a known outcome

  friend bool operator==(const StoreRequestSummary&, const StoreRequestSummary&) = default;
};

StoreRequestSummary summarize_store_request(const StoreRequest& request, std::uint8_t outcome);

// An entry of the scan and dispatch tables; kind 2 marks a directory-delete
// candidate.
struct EntryRecord {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> key;
  std::uint64_t id = 0;

  friend bool operator==(const EntryRecord&, const EntryRecord&) = default;
};

inline constexpr std::uint8_t directory_delete_candidate_kind = 2;

EntryRecord clone_entry_record(const EntryRecord& entry);
// A copy of a directory-delete candidate; nothing for any other entry.
std::optional<EntryRecord> clone_tagged_entry(const EntryRecord& entry);

}  // namespace velmora::core
