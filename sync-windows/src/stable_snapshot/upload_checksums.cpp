#include "stable_snapshot/upload_checksums.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "stable_snapshot/sealed_source_state.h"

namespace velmora::windows {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

UploadSourceFailure failure(SnapshotFailureCategory category, const std::string& upload_id) {
  return UploadSourceFailure{category, upload_id};
}

// Reads the reader to its end, feeding every chunk to `feed`, which answers
// 255 or a category to stop with. Cancellation is looked at before every
// chunk.
template <class Feed>
std::uint8_t read_through(ProtectedReader& reader, const std::stop_token& cancel, Feed&& feed) {
  for (;;) {
    if (cancel.stop_requested()) {
      reader.record(SnapshotStage::cancel, snapshot_byte::cancelled);
      reader.record(SnapshotStage::hash, snapshot_byte::cancelled);
      return snapshot_byte::cancelled;
    }
    auto chunk = reader.next_chunk();
    if (!chunk) return category_byte(chunk.error());
    if (!*chunk) return snapshot_go_on;
    if (const std::uint8_t fed = feed(**chunk); fed != snapshot_go_on) return fed;
  }
}

}  // namespace

UploadGeometry upload_geometry(std::uint64_t size) noexcept {
  if (size <= single_upload_limit) return UploadGeometry{false, size == 0 ? 1 : size, 1};
  return UploadGeometry{true, upload_part_size, size / upload_part_size + (size % upload_part_size != 0 ? 1 : 0)};
}

PartDigestChain::PartDigestChain(std::uint64_t total) : total_(total), part_size_(upload_geometry(total).part_size) {}

std::uint8_t PartDigestChain::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::uint64_t part_end = std::min(total_, saturating_add(part_start_, part_size_));
    if (offset_ >= part_end) return category_byte(SnapshotFailureCategory::superseded);
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), part_end - offset_));
    part_sha256_.update(bytes.first(take));
    part_md5_.update(bytes.first(take));
    offset_ += take;
    bytes = bytes.subspan(take);
    if (offset_ != part_end) continue;
    const core::Digest32 sha = std::exchange(part_sha256_, core::Sha256{}).finish();
    const core::Digest16 md5 = std::exchange(part_md5_, core::Md5{}).finish();
    if (!prefix_.update_range(part_index_, part_start_, part_end, sha, md5)) {
      return category_byte(SnapshotFailureCategory::restart_required);
    }
    if (part_index_ == std::numeric_limits<std::uint64_t>::max()) return category_byte(SnapshotFailureCategory::restart_required);
    ++part_index_;
    part_start_ = part_end;
  }
  return snapshot_go_on;
}

std::expected<core::ContentDigestAccumulator, SnapshotFailureCategory> advance_chain_to(ProtectedReader& reader,
                                                                                        std::uint64_t offset) {
  if (reader.position() != 0) return std::unexpected(SnapshotFailureCategory::restart_required);
  PartDigestChain chain(reader.size());
  while (chain.offset() < offset) {
    auto chunk = reader.next_chunk();
    if (!chunk) return std::unexpected(chunk.error());
    // Part boundaries fall on chunk boundaries: 250 MiB is a whole number
    // of 1 MiB reads, so a chunk passing the offset means a wrong offset.
    if (!*chunk || chain.offset() + (*chunk)->size() > offset) {
      reader.fail_geometry();
      return std::unexpected(SnapshotFailureCategory::superseded);
    }
    if (const std::uint8_t fed = chain.feed(**chunk); fed != snapshot_go_on) {
      return std::unexpected(static_cast<SnapshotFailureCategory>(fed));
    }
  }
  if (chain.offset() != offset || chain.part_start() != offset) {
    return std::unexpected(SnapshotFailureCategory::restart_required);
  }
  return std::move(chain).take_prefix();
}

std::expected<PreparedUploadSource, UploadSourceFailure> prepare_upload_source(std::unique_ptr<SnapshotSource> opened,
                                                                               UploadSourceExpectation expectation,
                                                                               std::stop_token cancel,
                                                                               std::shared_ptr<SnapshotHook> hook) {
  auto recording = RecordingHook::create(std::move(hook));
  const std::string upload_id = expectation.upload_id;
  if (!expectation_matches(expectation, opened->source_identity())) {
    recording->observe(SnapshotEvent{SnapshotStepEvent{SnapshotStage::open, SnapshotFailureCategory::superseded,
                                                       SnapshotFailureReason::writer_binding}});
    return std::unexpected(failure(SnapshotFailureCategory::superseded, upload_id));
  }
  PreparedUploadSource prepared;
  prepared.facts = expectation.facts;
  prepared.generation = expectation.generation;
  prepared.identity_generation = expectation.identity_generation;
  prepared.identity_text = expectation.identity_text;
  prepared.upload_identity_text = expectation.upload_identity_text;
  prepared.upload_id = upload_id;
  const auto size = static_cast<std::uint64_t>(opened->source_identity().size);

  auto source = open_protected_source(std::move(opened), std::move(expectation), recording);
  if (!source) {
    recording->observe(SnapshotEvent{SnapshotStepEvent{SnapshotStage::oplock, source.error(), std::nullopt}});
    return std::unexpected(failure(source.error(), upload_id));
  }
  ProtectedReader reader(std::move(*source), recording, size);
  const UploadGeometry geometry = upload_geometry(size);
  const auto fail = [&](std::uint8_t category) {
    return std::unexpected(failure(static_cast<SnapshotFailureCategory>(category), upload_id));
  };

  if (!geometry.multipart) {
    recording->observe(SnapshotEvent{SnapshotStepEvent{SnapshotStage::hash, std::nullopt, std::nullopt}});
    core::Md5 md5;
    const std::uint8_t read = read_through(reader, cancel, [&](std::span<const std::uint8_t> bytes) {
      md5.update(bytes);
      return snapshot_go_on;
    });
    if (read != snapshot_go_on) return fail(read);
    if (const std::uint8_t rewound = reader.restart(); rewound != snapshot_go_on) return fail(rewound);
    prepared.whole_md5 = md5.finish();
  } else {
    auto builder = core::MultipartMd5Builder::create(size, upload_part_size);
    if (!builder) {
      reader.record(SnapshotStage::hash, category_byte(SnapshotFailureCategory::access_unavailable));
      return fail(category_byte(SnapshotFailureCategory::access_unavailable));
    }
    recording->observe(SnapshotEvent{SnapshotStepEvent{SnapshotStage::hash, std::nullopt, std::nullopt}});
    const std::uint8_t read = read_through(reader, cancel, [&](std::span<const std::uint8_t> bytes) {
      if (builder->update(bytes)) return snapshot_go_on;
      reader.record(SnapshotStage::hash, category_byte(SnapshotFailureCategory::superseded));
      return category_byte(SnapshotFailureCategory::superseded);
    });
    if (read != snapshot_go_on) return fail(read);
    if (const std::uint8_t rewound = reader.restart(); rewound != snapshot_go_on) return fail(rewound);
    auto contract = core::checksum_contract_from_digests(size, upload_part_size, std::move(*builder).finish());
    if (!contract) {
      reader.record(SnapshotStage::hash, category_byte(SnapshotFailureCategory::superseded));
      return fail(category_byte(SnapshotFailureCategory::superseded));
    }
    const auto& fields = std::get<core::OrderedMultipartMd5V1>(*contract);
    if (fields.part_count != geometry.part_count || fields.size != size || fields.part_bytes != upload_part_size) {
      return fail(category_byte(SnapshotFailureCategory::superseded));
    }
    prepared.whole_md5 = fields.whole_md5;
    prepared.contract = std::move(contract);
  }
  prepared.multipart = geometry.multipart;
  prepared.large = geometry.multipart;
  prepared.part_count = geometry.multipart ? geometry.part_count : 0;
  prepared.size = size;
  prepared.state = std::make_shared<SealedSourceState>(std::move(reader));
  return prepared;
}

}  // namespace velmora::windows
