#include "model/item_state/content_checksum.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace velmora::core {

std::string serialize_upload_checksum_contract(const UploadChecksumContract& contract) {
  return json::write(contract);
}

json::Result<UploadChecksumContract> parse_upload_checksum_contract(std::string_view text) {
  return json::read<UploadChecksumContract>(text);
}

std::string_view word(MultipartMd5Error error) noexcept {
  switch (error) {
    case MultipartMd5Error::invalid_geometry: return "invalid_geometry";
    case MultipartMd5Error::size_mismatch: return "size_mismatch";
    case MultipartMd5Error::too_much_data: return "too_much_data";
    case MultipartMd5Error::poisoned: return "poisoned";
  }
  return "unknown";
}

namespace {

std::uint64_t parts_needed(std::uint64_t size, std::uint64_t part_bytes) noexcept {
  return size / part_bytes + (size % part_bytes != 0 ? 1 : 0);
}

}  // namespace

std::expected<MultipartMd5Builder, MultipartMd5Error> MultipartMd5Builder::create(std::uint64_t size,
                                                                                  std::uint64_t part_bytes) {
  if (size == 0 || part_bytes == 0) return std::unexpected(MultipartMd5Error::invalid_geometry);
  if (parts_needed(size, part_bytes) > max_part_count) return std::unexpected(MultipartMd5Error::invalid_geometry);
  return MultipartMd5Builder(size, part_bytes);
}

void MultipartMd5Builder::close_part() {
  const Digest16 digest = std::exchange(part_, Md5{}).finish();
  storage_.update(digest);
  ++part_count_;
  part_fill_ = 0;
}

std::expected<void, MultipartMd5Error> MultipartMd5Builder::update(std::span<const std::uint8_t> bytes) {
  if (poisoned_) return std::unexpected(MultipartMd5Error::poisoned);
  if (bytes.size() > size_ - total_) {
    poisoned_ = true;
    return std::unexpected(MultipartMd5Error::too_much_data);
  }
  whole_.update(bytes);
  total_ += bytes.size();
  while (!bytes.empty()) {
    const std::uint64_t room = part_bytes_ - part_fill_;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    part_.update(bytes.first(take));
    part_fill_ += take;
    bytes = bytes.subspan(take);
    if (part_fill_ == part_bytes_) close_part();
  }
  return {};
}

std::expected<MultipartMd5Digests, MultipartMd5Error> MultipartMd5Builder::finish() && {
  if (poisoned_) return std::unexpected(MultipartMd5Error::poisoned);
  if (total_ != size_) return std::unexpected(MultipartMd5Error::size_mismatch);
  if (part_fill_ > 0) close_part();
  if (part_count_ == 0) return std::unexpected(MultipartMd5Error::invalid_geometry);
  return MultipartMd5Digests{whole_.finish(), storage_.finish(), part_count_};
}

std::optional<UploadChecksumContract> checksum_contract_from_digests(
    std::uint64_t size, std::uint64_t part_bytes,
    const std::expected<MultipartMd5Digests, MultipartMd5Error>& finished) {
  if (!finished || size == 0 || part_bytes == 0) return std::nullopt;
  if (finished->part_count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (parts_needed(size, part_bytes) != finished->part_count) return std::nullopt;
  return UploadChecksumContract{OrderedMultipartMd5V1{finished->whole_md5, finished->storage_md5, size, part_bytes,
                                                      static_cast<std::uint32_t>(finished->part_count)}};
}

// Framing: sha256("sync-core/exact-upload-source-prefix/v1" + 0x00 + for each
// range: index64le + start64le + end64le + sha256(32) + md5(16)).
ContentDigestAccumulator::ContentDigestAccumulator() { writer_.tag(tag).zero(); }

bool ContentDigestAccumulator::update_range(std::uint64_t index, std::uint64_t start, std::uint64_t end,
                                            const Digest32& range_sha256, const Digest16& range_md5) {
  if (range_count_ == std::numeric_limits<std::uint64_t>::max()) return false;
  if (end < start || index != range_count_ || start != next_offset_) return false;
  if (start == end && index != 0) return false;
  writer_.u64_le(index).u64_le(start).u64_le(end).bytes(range_sha256).bytes(range_md5);
  ++range_count_;
  next_offset_ = end;
  return true;
}

Digest32 ContentDigestAccumulator::finish() && { return writer_.finish(); }

Digest32 ContentDigestAccumulator::finish_copy() { return Sha256Writer(writer_.hash().clone()).finish(); }

// The document codecs declared extern beside their shapes are compiled here, once.
template struct json::ShapeCodec<UploadChecksumContract>;

}  // namespace velmora::core
