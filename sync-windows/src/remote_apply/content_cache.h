#pragma once

// Files of refreshed remote content, written in full and checked against the
// promised digest before the platform is offered any of it. A file being
// written is "<stem>.part"; only the durable rename of a verified one makes
// "<stem>.cache". Both carry a 48-byte header: "VLWRC001", the expected
// length (little-endian) and the seal of the prepared apply they belong to,
// so content written for one apply is never taken for another.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "remote_apply/prepared_artifact.h"
#include "raw/file_identity.h"

namespace velmora::windows {

inline constexpr std::size_t cache_header_bytes = 48;
inline constexpr std::size_t cache_chunk_bytes = 1024 * 1024;

// 64 lower-case hex digits naming the files of one content key.
std::string remote_content_cache_key(std::span<const std::uint8_t> content_key);

// "<base>\cache\remote-content".
std::u16string remote_content_cache_folder(std::u16string_view base);

// Set until moved from or cleared: a moved-from record removes nothing.
struct RemoveOnDrop {
  bool value = true;
  RemoveOnDrop() = default;
  RemoveOnDrop(RemoveOnDrop&& other) noexcept : value(std::exchange(other.value, false)) {}
  RemoveOnDrop& operator=(RemoveOnDrop&& other) noexcept {
    value = std::exchange(other.value, false);
    return *this;
  }
};

struct CacheWriteError {
  enum class Kind : std::uint8_t { invalid_data, broken_pipe, interrupted, other } kind = Kind::other;
  std::string text;
};

class SealedCacheFile;

class CacheWriter {
 public:
  CacheWriter(CacheWriter&&) noexcept = default;
  CacheWriter& operator=(CacheWriter&&) = delete;
  ~CacheWriter();

  std::uint64_t bytes_written() const { return bytes_written_; }
  std::uint64_t expected_length() const { return expected_length_; }
  const std::u16string& part_path() const { return part_path_; }
  const std::u16string& cache_path() const { return cache_path_; }

 private:
  explicit CacheWriter(ContentVerifier verifier) : verifier_(std::move(verifier)) {}
  friend std::expected<CacheWriter, RemoteApplyFailure> open_cache_writer(const std::optional<std::u16string>&,
                                                                          const PreparedArtifact&,
                                                                          const core::PreparedArtifactSeal&);
  friend std::expected<std::size_t, CacheWriteError> write_cache_chunk(CacheWriter&, std::span<const std::uint8_t>);
  friend std::expected<SealedCacheFile, RemoteApplyFailure> seal_cache_writer(CacheWriter, const PreparedArtifact&);
  friend std::expected<void, RemoteApplyFailure> suspend_cache_writer(CacheWriter);

  OwnedHandle file_;
  std::u16string part_path_;
  std::u16string cache_path_;
  ContentVerifier verifier_;
  std::uint64_t expected_length_ = 0;
  std::uint64_t bytes_written_ = 0;
  core::Digest32 header_seal_{};
  std::optional<core::Digest32> artifact_seal_;
  RemoveOnDrop remove_on_drop_;
  ContentChecksum checksum_;
};

class SealedCacheFile {
 public:
  SealedCacheFile(std::u16string path, std::uint64_t content_length, std::uint64_t binding_stamp,
                  const core::Digest32& header_seal, const ContentChecksum& checksum);
  SealedCacheFile(SealedCacheFile&& other) noexcept = default;
  SealedCacheFile& operator=(SealedCacheFile&&) = delete;
  ~SealedCacheFile();

  const std::u16string& path() const { return path_; }
  std::uint64_t content_length() const { return content_length_; }
  std::uint64_t binding_stamp() const { return binding_stamp_; }
  const core::Digest32& header_seal() const { return header_seal_; }
  const ContentChecksum& checksum() const { return checksum_; }
  bool remove_on_drop() const { return remove_on_drop_.value; }
  // The file stays after this record is dropped.
  void keep() { remove_on_drop_.value = false; }

 private:
  std::u16string path_;
  std::uint64_t content_length_ = 0;
  std::uint64_t binding_stamp_ = 0;
  core::Digest32 header_seal_{};
  ContentChecksum checksum_;
  RemoveOnDrop remove_on_drop_;
};

std::expected<CacheWriter, RemoteApplyFailure> open_cache_writer(const std::optional<std::u16string>& base,
                                                                 const PreparedArtifact& artifact,
                                                                 const core::PreparedArtifactSeal& seal);
std::expected<std::optional<SealedCacheFile>, RemoteApplyFailure> finish_leftover_cache_part(
    const std::optional<std::u16string>& base, const PreparedArtifact& artifact, const core::PreparedArtifactSeal& seal);
std::expected<std::optional<SealedCacheFile>, RemoteApplyFailure> find_sealed_cache_file(
    const std::optional<std::u16string>& base, const PreparedArtifact& artifact, const core::PreparedArtifactSeal& seal);

std::expected<std::size_t, CacheWriteError> write_cache_chunk(CacheWriter& writer, std::span<const std::uint8_t> bytes);
std::expected<void, CacheWriteError> write_all_to_cache(CacheWriter& writer, std::span<const std::uint8_t> bytes);
std::expected<SealedCacheFile, RemoteApplyFailure> seal_cache_writer(CacheWriter writer,
                                                                     const PreparedArtifact& artifact);
std::expected<void, RemoteApplyFailure> suspend_cache_writer(CacheWriter writer);
void keep_sealed_cache_file(SealedCacheFile& file);

// Opens a sealed file for the shared reads of a fetch served from it.
std::optional<OwnedHandle> open_sealed_cache_for_reading(const SealedCacheFile& file);

}  // namespace velmora::windows
