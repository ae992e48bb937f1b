#include "stable_snapshot/sealed_upload_source.h"

#include <algorithm>
#include <utility>

namespace velmora::windows {

namespace {

constexpr std::uint64_t small_whole_file_limit = 33'554'431;  // 32 MiB - 1
constexpr std::uint8_t restart_required = static_cast<std::uint8_t>(SnapshotFailureCategory::restart_required);

SnapshotFailureCategory category_of(std::uint8_t value) { return static_cast<SnapshotFailureCategory>(value); }

// Every failure met while the state is locked fails the upload for good.
std::uint8_t fail_locked(SealedStateLock& lock, std::uint8_t category) {
  lock->failed = true;
  lock->writer_armed = false;
  return category;
}

void end_stream(PartBodyStream& stream, SealedStateLock& lock) {
  fail_locked(lock, restart_required);
  stream.done = true;
}

// The arm's checks once the state is locked and neither armed nor failed:
// the reader is brought to the part's start with the prefix of the parts
// before it.
std::uint8_t position_for(SealedStateLock& lock, const PartRequest& request) {
  SealedSourceState& state = *lock;
  if (request.start < state.sealed_offset) {
    if (const std::uint8_t restarted = state.reader.restart(); restarted != snapshot_go_on) return restarted;
    state.sealed_offset = 0;
    state.prefix = core::ContentDigestAccumulator{};
  }
  if (request.start > 0 && state.sealed_offset == 0) {
    auto prefix = advance_chain_to(state.reader, request.start);
    if (!prefix) return static_cast<std::uint8_t>(prefix.error());
    state.prefix = std::move(*prefix);
    state.sealed_offset = request.start;
  }
  if (request.start != state.sealed_offset || request.start != state.reader.position()) return restart_required;
  if (request.expected_prefix && state.prefix.finish_copy() != *request.expected_prefix) return restart_required;
  return state.reader.revalidate();
}

}  // namespace

SealedUploadSource SealedUploadSource::of(const PreparedUploadSource& prepared) {
  SealedUploadSource source;
  source.size = prepared.size;
  source.whole_md5 = prepared.whole_md5;
  if (prepared.contract) {
    source.storage_md5 = std::get<core::OrderedMultipartMd5V1>(*prepared.contract).storage_md5;
    source.part_count = prepared.part_count;
  }
  source.facts = prepared.facts;
  source.state = prepared.state;
  source.upload_id = prepared.upload_id;
  return source;
}

PartBodyStream body_of(const WriterPermit& permit) { return PartBodyStream{permit.state, permit.hasher, permit.end}; }

bool request_matches_source(const SealedUploadSource& source, const PartRequest& request) {
  return request.upload_id == source.upload_id && request.size == source.size && request.facts == source.facts &&
         request.expected_md5 == source.whole_md5;
}

bool part_geometry_matches(const SealedUploadSource& source, const PartRequest& request) {
  if (!request_matches_source(source, request)) return false;
  std::uint64_t start = 0;
  std::uint64_t end = source.size;
  if (source.storage_md5) {
    if (request.part_number >= source.part_count) return false;
    if (__builtin_mul_overflow(request.part_number, upload_part_size, &start)) return false;
    std::uint64_t part_end = 0;
    if (__builtin_add_overflow(start, upload_part_size, &part_end)) part_end = end;
    end = std::min(source.size, part_end);
  } else if (request.part_number != 0) {
    return false;
  }
  return request.start == start && request.end == end;
}

bool is_whole_file_request(const PartRequest& request, std::uint64_t declared_size) {
  const std::uint64_t limit = request.large_file ? single_upload_limit : small_whole_file_limit;
  return request.start == 0 && request.part_number == 0 && request.end == declared_size && declared_size <= limit &&
         !request.continuation && !request.continued_from;
}

SealedSourceFailure mark_source_failed(const SealedUploadSource& source, SnapshotFailureCategory category) {
  SealedStateLock lock(*source.state);
  fail_locked(lock, restart_required);
  return SealedSourceFailure{source.upload_id, category};
}

std::expected<WriterPermit, SealedSourceFailure> arm_writer(const SealedUploadSource& source,
                                                            const PartRequest& request) {
  const auto refuse = [&](std::uint8_t category) {
    return std::unexpected(SealedSourceFailure{source.upload_id, category_of(category)});
  };
  if (!part_geometry_matches(source, request)) {
    return std::unexpected(mark_source_failed(source, SnapshotFailureCategory::restart_required));
  }
  SealedStateLock lock(*source.state);
  // An armed or failed state is left as it is: the first writer keeps its
  // permit.
  if (lock->poisoned || lock->writer_armed || lock->failed) return refuse(restart_required);
  if (const std::uint8_t placed = position_for(lock, request); placed != snapshot_go_on) {
    return refuse(fail_locked(lock, placed));
  }
  lock->attempt_binding.reset();
  lock->writer_armed = true;
  return WriterPermit{request, source.state, std::make_shared<PartHasher>(), request.end, source.size};
}

std::expected<std::optional<std::vector<std::uint8_t>>, SnapshotFailureCategory> next_part_chunk(
    PartBodyStream& stream) {
  if (stream.done) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> owned;
  {
    SealedStateLock lock(*stream.state);
    if (lock->poisoned) {
      stream.done = true;
      return std::unexpected(SnapshotFailureCategory::restart_required);
    }
    ProtectedReader& reader = lock->reader;
    if (lock->failed || !lock->writer_armed || reader.position() > stream.end) {
      end_stream(stream, lock);
      return std::unexpected(SnapshotFailureCategory::restart_required);
    }
    if (reader.position() == stream.end) {
      lock->sealed_offset = stream.end;
      lock->writer_armed = false;
      stream.done = true;
      std::lock_guard hasher(stream.hasher->mutex);
      stream.hasher->complete = true;
      return std::optional<std::vector<std::uint8_t>>{};
    }
    auto chunk = reader.next_chunk();
    std::optional<SnapshotFailureCategory> failure;
    if (!chunk) {
      failure = chunk.error();
    } else if (!*chunk || reader.position() > stream.end) {
      reader.fail_geometry();
      failure = SnapshotFailureCategory::superseded;
    }
    if (failure) {
      end_stream(stream, lock);
      lock.unlock();
      std::lock_guard hasher(stream.hasher->mutex);
      stream.hasher->aborted = true;
      return std::unexpected(*failure);
    }
    owned.assign((*chunk)->begin(), (*chunk)->end());
  }
  // The state is released before the hasher is taken: never both at once.
  std::lock_guard hasher(stream.hasher->mutex);
  std::uint64_t fed = 0;
  if (__builtin_add_overflow(stream.hasher->fed, owned.size(), &fed)) {
    stream.hasher->aborted = true;
    stream.done = true;
    return std::unexpected(SnapshotFailureCategory::restart_required);
  }
  stream.hasher->fed = fed;
  stream.hasher->sha256.update(owned);
  if (stream.hasher->md5_enabled) stream.hasher->md5.update(owned);
  return std::optional<std::vector<std::uint8_t>>{std::move(owned)};
}

void release_writer_arm(const WriterPermit& permit) {
  {
    std::lock_guard hasher(permit.hasher->mutex);
    if (permit.hasher->complete) return;
  }
  SealedStateLock lock(*permit.state);
  lock->writer_armed = false;
}

std::expected<SealedPart, SnapshotFailureCategory> seal_part(const WriterPermit& permit) {
  const PartRequest& request = permit.request;
  core::Digest32 sha{};
  std::optional<core::Digest16> md5;
  {
    std::unique_lock hasher(permit.hasher->mutex);
    PartHasher& h = *permit.hasher;
    if (!h.complete || h.aborted || h.fed != request.end - request.start) {
      hasher.unlock();
      SealedStateLock lock(*permit.state);
      return std::unexpected(category_of(fail_locked(lock, restart_required)));
    }
    if (h.md5_enabled) md5 = std::exchange(h.md5, core::Md5{}).finish();
    sha = std::exchange(h.sha256, core::Sha256{}).finish();
  }
  SealedStateLock lock(*permit.state);
  if (lock->poisoned) return std::unexpected(SnapshotFailureCategory::restart_required);
  if (request.start == 0 && request.end == lock->reader.size() && md5 && *md5 != request.expected_md5) {
    fail_locked(lock, restart_required);
    lock->reader.record(SnapshotStage::hash, static_cast<std::uint8_t>(SnapshotFailureCategory::superseded),
                        SnapshotFailureReason::stream_checksum);
    return std::unexpected(SnapshotFailureCategory::superseded);
  }
  if (lock->writer_armed || lock->failed || lock->sealed_offset != permit.end || !md5 ||
      !lock->prefix.update_range(request.part_number, request.start, request.end, sha, *md5)) {
    return std::unexpected(category_of(fail_locked(lock, restart_required)));
  }
  if (is_whole_file_request(request, permit.declared_size)) lock->attempt_binding = request.attempt_binding;
  return SealedPart{request, sha, request.end - request.start, *md5};
}

std::uint8_t restart_part(const WriterPermit& permit) {
  {
    std::lock_guard hasher(permit.hasher->mutex);
    if (permit.hasher->aborted) return static_cast<std::uint8_t>(SnapshotFailureCategory::superseded);
  }
  SealedStateLock lock(*permit.state);
  if (lock->poisoned || lock->failed || lock->writer_armed) return restart_required;
  lock->attempt_binding.reset();
  if (const std::uint8_t restarted = lock->reader.restart(); restarted != snapshot_go_on) {
    return fail_locked(lock, restarted);
  }
  lock->sealed_offset = 0;
  lock->prefix = core::ContentDigestAccumulator{};
  auto prefix = advance_chain_to(lock->reader, permit.request.start);
  if (!prefix) return fail_locked(lock, static_cast<std::uint8_t>(prefix.error()));
  lock->prefix = std::move(*prefix);
  lock->sealed_offset = permit.request.start;
  return snapshot_go_on;
}

std::expected<ConfirmationPermit, SealedSourceFailure> arm_confirmation(const SealedUploadSource& source,
                                                                        const PartRequest& request) {
  if (!request_matches_source(source, request)) {
    return std::unexpected(mark_source_failed(source, SnapshotFailureCategory::restart_required));
  }
  const auto refuse = [&](std::uint8_t category) {
    return std::unexpected(SealedSourceFailure{source.upload_id, category_of(category)});
  };
  SealedStateLock lock(*source.state);
  if (lock->poisoned || lock->writer_armed || lock->failed || lock->sealed_offset != source.size) {
    return refuse(restart_required);
  }
  if (request.expected_prefix && lock->prefix.finish_copy() != *request.expected_prefix) {
    return refuse(restart_required);
  }
  ConfirmationPermit permit{request, source.state, source.size, source.facts, source.upload_id, std::nullopt};
  if (lock->attempt_binding && *lock->attempt_binding == request.attempt_binding) {
    permit.known_binding = lock->attempt_binding;
  } else if (const std::uint8_t proven = lock->reader.revalidate(); proven != snapshot_go_on) {
    return refuse(fail_locked(lock, proven));
  }
  return permit;
}

std::expected<void, std::uint8_t> confirm_sealed_upload(const ConfirmationPermit& permit,
                                                        const ConfirmationBuilder& builder) {
  SealedStateLock lock(*permit.state);
  if (lock->poisoned) return std::unexpected(restart_required);
  const PartRequest& request = permit.request;
  const bool same_source = request.upload_id == permit.upload_id && request.facts == permit.facts &&
                           request.size == permit.size;
  if (lock->failed || !same_source) return std::unexpected(fail_locked(lock, restart_required));
  if (request.expected_prefix && lock->prefix.finish_copy() != *request.expected_prefix) {
    return std::unexpected(fail_locked(lock, restart_required));
  }
  if (lock->sealed_offset != permit.size || lock->reader.position() != permit.size ||
      lock->reader.size() != permit.size) {
    return std::unexpected(fail_locked(lock, restart_required));
  }
  if (permit.known_binding) {
    if (lock->attempt_binding != permit.known_binding) return std::unexpected(fail_locked(lock, restart_required));
  } else if (const std::uint8_t proven = lock->reader.revalidate(); proven != snapshot_go_on) {
    return std::unexpected(fail_locked(lock, proven));
  }
  if (!builder || !builder(request)) {
    lock->failed = true;
    return std::unexpected(snapshot_go_on);
  }
  return {};
}

std::optional<SnapshotEvent> read_first_snapshot_failure(SealedSourceState& state) {
  SealedStateLock lock(state);
  if (lock->poisoned) return std::nullopt;
  return lock->reader.hook()->first_failure();
}

}  // namespace velmora::windows
