#pragma once

// The checksum pass of an upload: one protected read of the whole source
// gives the MD5 the remote service checks (of the whole file up to 500 MiB,
// sent in one request; an ordered multipart MD5 with 250 MiB parts above),
// and leaves the reader rewound in the shared state the parts are later read
// from. The part digest chain records, part by part, the SHA-256 and MD5 of
// exactly the bytes read, under one tagged digest of the whole sequence.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "model/digest.h"
#include "model/item_state/content_checksum.h"
#include "stable_snapshot/protected_source.h"
#include "stable_snapshot/snapshot_binding.h"
#include "stable_snapshot/snapshot_hook.h"
#include "stable_snapshot/snapshot_source.h"

namespace velmora::windows {

inline constexpr std::uint64_t single_upload_limit = 524'288'000;
inline constexpr std::uint64_t upload_part_size = 262'144'000;

// How an upload of `size` bytes is cut: one request, or parts of
// `upload_part_size` with a shorter last one.
struct UploadGeometry {
  bool multipart = false;
  std::uint64_t part_size = 0;  // the chain's part size: 1 for an empty file
  std::uint64_t part_count = 0;
};
UploadGeometry upload_geometry(std::uint64_t size) noexcept;

class PartDigestChain {
 public:
  explicit PartDigestChain(std::uint64_t total);

  // 255; 0 when bytes arrive for a part that is already full; 4 when the
  // chain refuses a part record or the part index overflows.
  std::uint8_t feed(std::span<const std::uint8_t> bytes);

  std::uint64_t offset() const noexcept { return offset_; }
  std::uint64_t part_start() const noexcept { return part_start_; }
  std::uint64_t part_size() const noexcept { return part_size_; }
  std::uint64_t part_index() const noexcept { return part_index_; }
  core::ContentDigestAccumulator& prefix() { return prefix_; }
  core::ContentDigestAccumulator take_prefix() && { return std::move(prefix_); }

 private:
  core::ContentDigestAccumulator prefix_;
  core::Md5 part_md5_;
  core::Sha256 part_sha256_;
  std::uint64_t total_ = 0;
  std::uint64_t part_size_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t part_start_ = 0;
  std::uint64_t part_index_ = 0;
};

// Rebuilds the prefix of a reader at position 0 up to the part boundary
// `offset` by reading the parts before it again.
std::expected<core::ContentDigestAccumulator, SnapshotFailureCategory> advance_chain_to(ProtectedReader& reader,
                                                                                        std::uint64_t offset);

struct SealedSourceState;

struct PreparedUploadSource {
  bool multipart = false;
  // The single upload's checksum; for a multipart upload the contract's
  // whole-file MD5.
  core::Digest16 whole_md5{};
  std::optional<core::UploadChecksumContract> contract;
  bool large = false;
  std::uint64_t part_count = 0;
  std::uint64_t size = 0;
  core::SnapshotBindingFacts facts;
  std::uint64_t generation = 0;
  std::uint64_t identity_generation = 0;
  std::optional<std::string> identity_text;
  std::optional<std::string> upload_identity_text;
  std::string upload_id;
  std::shared_ptr<SealedSourceState> state;
};

struct UploadSourceFailure {
  SnapshotFailureCategory category = SnapshotFailureCategory::access_unavailable;
  std::string upload_id;
};

std::expected<PreparedUploadSource, UploadSourceFailure> prepare_upload_source(std::unique_ptr<SnapshotSource> opened,
                                                                               UploadSourceExpectation expectation,
                                                                               std::stop_token cancel,
                                                                               std::shared_ptr<SnapshotHook> hook);

}  // namespace velmora::windows
