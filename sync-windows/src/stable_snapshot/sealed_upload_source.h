#pragma once

// After the checksum pass an upload keeps one protected reader over its
// source. Every byte the mutation client sends is read from it, in order: a
// writer permit gives one sender at a time the right to read the next part,
// sealing appends the part's digests to the exact-prefix chain, and before
// the upload is confirmed the chain and the source are checked once more. A
// failure marks the shared state failed for the rest of the upload, so
// nothing is confirmed from a source that changed.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/item_state/snapshot_binding_facts.h"
#include "stable_snapshot/sealed_source_state.h"
#include "stable_snapshot/snapshot_hook.h"
#include "stable_snapshot/upload_checksums.h"

namespace velmora::windows {

// What the mutation client is about to send.
struct PartRequest {
  std::string upload_id;
  core::SnapshotBindingFacts facts;
  std::uint64_t size = 0;
  core::Digest16 expected_md5{};
  std::uint64_t part_number = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<core::Digest32> expected_prefix;
  bool large_file = false;
  // A request that continues an earlier session; a whole-file request has
  // neither.
  bool continuation = false;
  std::optional<std::string> continued_from;
  // The upload attempt the request belongs to.
  core::Digest32 attempt_binding{};
};

// The handle the upload pipeline keeps for one upload.
struct SealedUploadSource {
  std::uint64_t size = 0;
  core::Digest16 whole_md5{};
  std::optional<core::Digest16> storage_md5;  // multipart only
  std::uint64_t part_count = 0;               // multipart only
  core::SnapshotBindingFacts facts;
  std::shared_ptr<SealedSourceState> state;
  std::string upload_id;

  static SealedUploadSource of(const PreparedUploadSource& prepared);
};

struct SealedSourceFailure {
  std::string upload_id;
  SnapshotFailureCategory category = SnapshotFailureCategory::restart_required;
};

// Shared by a permit's body stream and its sealing.
struct PartHasher {
  std::mutex mutex;
  bool md5_enabled = true;
  core::Md5 md5;
  std::uint64_t fed = 0;
  core::Sha256 sha256;
  bool complete = false;
  bool aborted = false;
};

struct WriterPermit {
  PartRequest request;
  std::shared_ptr<SealedSourceState> state;
  std::shared_ptr<PartHasher> hasher;
  std::uint64_t end = 0;
  std::uint64_t declared_size = 0;
};

struct PartBodyStream {
  std::shared_ptr<SealedSourceState> state;
  std::shared_ptr<PartHasher> hasher;
  std::uint64_t end = 0;
  bool done = false;
};
PartBodyStream body_of(const WriterPermit& permit);

struct SealedPart {
  PartRequest request;
  core::Digest32 sha256{};
  std::uint64_t length = 0;
  core::Digest16 md5{};
};

struct ConfirmationPermit {
  PartRequest request;
  std::shared_ptr<SealedSourceState> state;
  std::uint64_t size = 0;
  core::SnapshotBindingFacts facts;
  std::string upload_id;
  std::optional<core::Digest32> known_binding;
};

// Builds the confirmation record from the request; false when it cannot.
using ConfirmationBuilder = std::function<bool(const PartRequest&)>;

bool request_matches_source(const SealedUploadSource& source, const PartRequest& request);
bool part_geometry_matches(const SealedUploadSource& source, const PartRequest& request);
bool is_whole_file_request(const PartRequest& request, std::uint64_t declared_size);

std::expected<WriterPermit, SealedSourceFailure> arm_writer(const SealedUploadSource& source,
                                                            const PartRequest& request);
// The next owned chunk of the part, nothing at the end of the part, or a
// category.
std::expected<std::optional<std::vector<std::uint8_t>>, SnapshotFailureCategory> next_part_chunk(
    PartBodyStream& stream);
// A permit that ends without completing its part gives the arm back.
void release_writer_arm(const WriterPermit& permit);
std::expected<SealedPart, SnapshotFailureCategory> seal_part(const WriterPermit& permit);
// Rewinds the shared state to send the permit's part again: 255 or a
// category.
std::uint8_t restart_part(const WriterPermit& permit);
std::expected<ConfirmationPermit, SealedSourceFailure> arm_confirmation(const SealedUploadSource& source,
                                                                        const PartRequest& request);
// A category, or 255 when the builder could not build the record.
std::expected<void, std::uint8_t> confirm_sealed_upload(const ConfirmationPermit& permit,
                                                        const ConfirmationBuilder& builder);
SealedSourceFailure mark_source_failed(const SealedUploadSource& source, SnapshotFailureCategory category);

}  // namespace velmora::windows
