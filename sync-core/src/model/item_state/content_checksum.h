#pragma once

// How an upload names the exact bytes it sends: the checksum contract (how the
// file was cut into parts, with the MD5 of the whole file and of the parts'
// digests) and the prefix digest of an upload source (a gap-free chain of
// byte ranges from offset 0, each with its own SHA-256 and MD5).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "model/digest.h"
#include "model/json/shape.h"

namespace velmora::core {

// ---- checksum contract ----

// The parts are `part_bytes` long except the last; `storage_md5` is the MD5 of
// the parts' MD5 digests concatenated in part order.
struct OrderedMultipartMd5V1 {
  Digest16 whole_md5{};
  Digest16 storage_md5{};
  std::uint64_t size = 0;        // at least 1
  std::uint64_t part_bytes = 0;  // at least 1
  std::uint32_t part_count = 0;  // size / part_bytes rounded up

  friend bool operator==(const OrderedMultipartMd5V1&, const OrderedMultipartMd5V1&) = default;
};

struct UploadChecksumContract : std::variant<OrderedMultipartMd5V1> {
  using variant::variant;
  friend bool operator==(const UploadChecksumContract&, const UploadChecksumContract&) = default;
};

constexpr auto json_shape(std::type_identity<OrderedMultipartMd5V1>) {
  return json::variant_record<OrderedMultipartMd5V1>(
             "UploadChecksumContract::ordered_multipart_md5_v1",
             json::field<&OrderedMultipartMd5V1::whole_md5>("whole_md5"),
             json::field<&OrderedMultipartMd5V1::storage_md5>("storage_md5"),
             json::field<&OrderedMultipartMd5V1::size>("size"),
             json::field<&OrderedMultipartMd5V1::part_bytes>("part_bytes"),
             json::field<&OrderedMultipartMd5V1::part_count>("part_count"))
      .strict();
}

// {"contract":"ordered_multipart_md5_v1", "whole_md5":[16 bytes], "storage_md5":
// [16 bytes], "size", "part_bytes", "part_count"}; "contract" may stand
// anywhere when read, and any other key is refused.
constexpr auto json_shape(std::type_identity<UploadChecksumContract>) {
  return json::internally_tagged<UploadChecksumContract>("UploadChecksumContract", "contract",
                                                         json::struct_variant("ordered_multipart_md5_v1"));
}
extern template struct json::ShapeCodec<UploadChecksumContract>;

std::string serialize_upload_checksum_contract(const UploadChecksumContract& contract);
json::Result<UploadChecksumContract> parse_upload_checksum_contract(std::string_view text);

// ---- multipart MD5 ----

enum class MultipartMd5Error : std::uint8_t {
  invalid_geometry,
  size_mismatch,
  too_much_data,
  poisoned,
};
std::string_view word(MultipartMd5Error error) noexcept;

struct MultipartMd5Digests {
  Digest16 whole_md5{};
  Digest16 storage_md5{};
  std::uint64_t part_count = 0;

  friend bool operator==(const MultipartMd5Digests&, const MultipartMd5Digests&) = default;
};

// Computes the checksum contract's digests from the file's bytes fed in order,
// in pieces of any size.
class MultipartMd5Builder {
 public:
  static inline constexpr std::uint64_t max_part_count = 0xFFFF'FFFFu;

  // Refuses a zero size or part size, and a geometry needing more than
  // 2^32 - 1 parts.
  static std::expected<MultipartMd5Builder, MultipartMd5Error> create(std::uint64_t size, std::uint64_t part_bytes);

  // Offering more bytes than remain poisons the builder for good; none of
  // those bytes are used.
  std::expected<void, MultipartMd5Error> update(std::span<const std::uint8_t> bytes);
  // Spends the builder.
  std::expected<MultipartMd5Digests, MultipartMd5Error> finish() &&;

  std::uint64_t total() const noexcept { return total_; }
  bool poisoned() const noexcept { return poisoned_; }

 private:
  MultipartMd5Builder(std::uint64_t size, std::uint64_t part_bytes) : part_bytes_(part_bytes), size_(size) {}
  void close_part();

  std::uint64_t part_bytes_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t part_fill_ = 0;
  std::uint64_t part_count_ = 0;
  Md5 whole_;
  Md5 part_;
  Md5 storage_;
  bool poisoned_ = false;
};

// The contract of a successful finish whose part count agrees with the
// geometry; nothing otherwise.
std::optional<UploadChecksumContract> checksum_contract_from_digests(
    std::uint64_t size, std::uint64_t part_bytes,
    const std::expected<MultipartMd5Digests, MultipartMd5Error>& finished);

// ---- exact upload source prefix digest ----

class ContentDigestAccumulator {
 public:
  static inline constexpr std::string_view tag = "sync-core/exact-upload-source-prefix/v1";

  ContentDigestAccumulator();

  // Accepts only the next range of the chain: index equal to the ranges so
  // far, start at the previous end, end not below start, and an empty range
  // only as the first. A refused range changes nothing.
  bool update_range(std::uint64_t index, std::uint64_t start, std::uint64_t end, const Digest32& range_sha256,
                    const Digest16& range_md5);
  // Spends the accumulator.
  Digest32 finish() &&;
  // The digest of the ranges so far; the accumulator stays open for more.
  Digest32 finish_copy();

  std::uint64_t range_count() const noexcept { return range_count_; }
  std::uint64_t next_offset() const noexcept { return next_offset_; }

 private:
  Sha256Writer writer_;
  std::uint64_t range_count_ = 0;
  std::uint64_t next_offset_ = 0;
};

}  // namespace velmora::core
