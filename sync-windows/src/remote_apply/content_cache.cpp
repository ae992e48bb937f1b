#include "remote_apply/content_cache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "raw/api/files.h"
#include "raw/folder_creation.h"
#include "raw/owned_file_handle.h"

namespace velmora::windows {

namespace {

constexpr std::string_view key_domain_tag = "sync-windows-r7-cache-key-v1";
constexpr std::array<std::uint8_t, 8> header_magic{'V', 'L', 'W', 'R', 'C', '0', '0', '1'};
constexpr std::size_t min_content_key = 8;
constexpr std::size_t max_content_key = 1024;


std::u16string ascii_units(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// Removal on drop: failures are ignored, the file just stays.
void delete_file(const std::u16string& path) {
  if (path.empty()) return;
  OwnedHandle handle(win::CreateFileW(path.c_str(), win::DELETE | win::FILE_READ_ATTRIBUTES,
                                      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                      win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!win::usable_handle(handle.get())) return;
  win::FILE_DISPOSITION_INFO disposition{win::TRUE};
  (void)win::SetFileInformationByHandle(handle.get(), win::FileDispositionInfo, &disposition, sizeof(disposition));
}

bool read_exact(win::HANDLE handle, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    win::DWORD got = 0;
    const auto want = static_cast<win::DWORD>(std::min<std::size_t>(out.size() - done, cache_chunk_bytes));
    if (win::ReadFile(handle, out.data() + done, want, &got, nullptr) == win::FALSE || got == 0) return false;
    done += got;
  }
  return true;
}

bool write_exact(win::HANDLE handle, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    win::DWORD put = 0;
    const auto want = static_cast<win::DWORD>(bytes.size() - done);
    if (win::WriteFile(handle, bytes.data() + done, want, &put, nullptr) == win::FALSE || put == 0) return false;
    done += put;
  }
  return true;
}

std::optional<std::uint64_t> file_size(win::HANDLE handle) {
  win::FILE_STANDARD_INFO standard{};
  if (win::GetFileInformationByHandleEx(handle, win::FileStandardInfo, &standard, sizeof(standard)) == win::FALSE ||
      standard.EndOfFile.QuadPart < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
}

bool seek(win::HANDLE handle, std::uint64_t offset, win::DWORD method) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  win::LARGE_INTEGER distance{};
  distance.QuadPart = static_cast<std::int64_t>(offset);
  return win::SetFilePointerEx(handle, distance, nullptr, method) != win::FALSE;
}

std::array<std::uint8_t, cache_header_bytes> header_bytes(std::uint64_t expected_length, const core::Digest32& seal) {
  std::array<std::uint8_t, cache_header_bytes> header{};
  std::copy(header_magic.begin(), header_magic.end(), header.begin());
  for (std::size_t i = 0; i < 8; ++i) header[8 + i] = static_cast<std::uint8_t>(expected_length >> (8 * i));
  std::copy(seal.begin(), seal.end(), header.begin() + 16);
  return header;
}

// Reads from the current position (the start): magic, length, seal.
bool header_matches(win::HANDLE handle, std::uint64_t expected_length, const core::Digest32& seal) {
  std::array<std::uint8_t, 16> head{};
  if (!read_exact(handle, head)) return false;
  if (!std::equal(header_magic.begin(), header_magic.end(), head.begin())) return false;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < 8; ++i) length |= std::uint64_t{head[8 + i]} << (8 * i);
  if (length != expected_length) return false;
  core::Digest32 stored{};
  if (!read_exact(handle, stored)) return false;
  return stored == seal;
}

// Feeds `length` bytes from the current position to the verifier.
bool feed_content(win::HANDLE handle, std::uint64_t length, ContentVerifier& verifier) {
  std::vector<std::uint8_t> buffer(cache_chunk_bytes, 0);
  while (length > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, cache_chunk_bytes));
    if (!read_exact(handle, std::span(buffer.data(), chunk))) return false;
    verifier.update(std::span<const std::uint8_t>(buffer.data(), chunk));
    length -= chunk;
  }
  return true;
}

struct CachePaths {
  std::u16string folder;
  std::u16string part;
  std::u16string cache;
};

CachePaths paths_for(std::u16string_view base, std::span<const std::uint8_t> content_key) {
  CachePaths paths;
  paths.folder = remote_content_cache_folder(base);
  const std::u16string stem = ascii_units(remote_content_cache_key(content_key));
  paths.part = paths.folder + u"\\" + stem + u".part";
  paths.cache = paths.folder + u"\\" + stem + u".cache";
  return paths;
}

// The preconditions every entry point shares.
std::optional<RemoteApplyFailure> refused_artifact(const std::optional<std::u16string>& base,
                                                   const PreparedArtifact& artifact,
                                                   const core::PreparedArtifactSeal& seal, bool need_seal) {
  if (artifact_effect(artifact) != core::RemoteApplyEffect::refresh_resident || !artifact_seal_matches(seal, artifact) ||
      artifact_checksum(artifact).kind == ChecksumKind::none || (need_seal && !artifact_seal(artifact)))
    return RemoteApplyFailure::invalid;
  if (!base || base->empty()) return RemoteApplyFailure::unavailable;
  return std::nullopt;
}

bool exists_by_path(const std::u16string& path) {
  OwnedHandle probe(win::CreateFileW(path.c_str(), win::FILE_READ_ATTRIBUTES,
                                     win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE, nullptr,
                                     win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return win::usable_handle(probe.get());
}

}  // namespace

std::string remote_content_cache_key(std::span<const std::uint8_t> content_key) {
  core::Sha256Writer writer;
  writer.tag(key_domain_tag).zero().bytes(content_key);
  return core::hex_lower(writer.finish());
}

std::u16string remote_content_cache_folder(std::u16string_view base) {
  std::u16string folder(base);
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  return folder + u"\\cache\\remote-content";
}

CacheWriter::~CacheWriter() {
  file_.reset();
  if (remove_on_drop_.value) delete_file(part_path_);
}

SealedCacheFile::SealedCacheFile(std::u16string path, std::uint64_t content_length, std::uint64_t binding_stamp,
                                 const core::Digest32& header_seal, const ContentChecksum& checksum)
    : path_(std::move(path)),
      content_length_(content_length),
      binding_stamp_(binding_stamp),
      header_seal_(header_seal),
      checksum_(checksum) {}

SealedCacheFile::~SealedCacheFile() {
  if (remove_on_drop_.value) delete_file(path_);
}

std::expected<CacheWriter, RemoteApplyFailure> open_cache_writer(const std::optional<std::u16string>& base,
                                                                 const PreparedArtifact& artifact,
                                                                 const core::PreparedArtifactSeal& seal) {
  if (const auto refused = refused_artifact(base, artifact, seal, true)) return std::unexpected(*refused);
  const ContentChecksum checksum = artifact_checksum(artifact);
  const std::uint64_t expected = artifact_expected_size(artifact);
  const CachePaths paths = paths_for(*base, artifact_content_key(artifact));
  if (!create_folder_and_parents(paths.folder)) return std::unexpected(RemoteApplyFailure::io);

  auto verifier = ContentVerifier::start(checksum);
  if (!verifier) return std::unexpected(RemoteApplyFailure::invalid);
  CacheWriter writer(std::move(*verifier));
  writer.part_path_ = paths.part;
  writer.cache_path_ = paths.cache;
  writer.expected_length_ = expected;
  writer.header_seal_ = seal.owner_seal;
  writer.artifact_seal_ = artifact_seal(artifact)->artifact_seal;
  writer.checksum_ = checksum;

  constexpr win::ACCESS_MASK access = win::GENERIC_READ | win::GENERIC_WRITE;
  if (!exists_by_path(paths.part)) {
    writer.file_ = OwnedHandle(
        win::CreateFileW(paths.part.c_str(), access, win::FILE_SHARE_READ, nullptr, win::CREATE_NEW, 0, nullptr));
    if (!win::usable_handle(writer.file_.get())) {
      writer.remove_on_drop_.value = false;  // somebody else's file, or none
      return std::unexpected(RemoteApplyFailure::io);
    }
    if (!write_exact(writer.file_.get(), header_bytes(expected, writer.header_seal_)))
      return std::unexpected(RemoteApplyFailure::io);
    return writer;
  }

  // Resuming: what is on disk is hashed again rather than trusted.
  writer.file_ = OwnedHandle(
      win::CreateFileW(paths.part.c_str(), access, win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, nullptr));
  if (!win::usable_handle(writer.file_.get())) {
    writer.remove_on_drop_.value = false;
    return std::unexpected(RemoteApplyFailure::io);
  }
  // A leftover that is not ours to resume stays where it is.
  writer.remove_on_drop_.value = false;
  if (!header_matches(writer.file_.get(), expected, writer.header_seal_))
    return std::unexpected(RemoteApplyFailure::invalid);
  const auto size = file_size(writer.file_.get());
  if (!size) return std::unexpected(RemoteApplyFailure::io);
  if (*size < cache_header_bytes || *size - cache_header_bytes > expected)
    return std::unexpected(RemoteApplyFailure::invalid);
  const std::uint64_t content = *size - cache_header_bytes;
  if (!feed_content(writer.file_.get(), content, writer.verifier_)) return std::unexpected(RemoteApplyFailure::invalid);
  if (!seek(writer.file_.get(), 0, win::FILE_END)) return std::unexpected(RemoteApplyFailure::io);
  writer.bytes_written_ = content;
  writer.remove_on_drop_.value = true;
  return writer;
}

std::expected<std::optional<SealedCacheFile>, RemoteApplyFailure> finish_leftover_cache_part(
    const std::optional<std::u16string>& base, const PreparedArtifact& artifact,
    const core::PreparedArtifactSeal& seal) {
  if (const auto refused = refused_artifact(base, artifact, seal, true)) return std::unexpected(*refused);
  const CachePaths paths = paths_for(*base, artifact_content_key(artifact));
  if (!exists_by_path(paths.part)) return std::optional<SealedCacheFile>();
  auto writer = open_cache_writer(base, artifact, seal);
  if (!writer) return std::unexpected(writer.error());
  if (writer->bytes_written() == artifact_expected_size(artifact)) {
    auto sealed = seal_cache_writer(std::move(*writer), artifact);
    if (!sealed) return std::unexpected(sealed.error());
    return std::optional<SealedCacheFile>(std::move(*sealed));
  }
  if (auto suspended = suspend_cache_writer(std::move(*writer)); !suspended)
    return std::unexpected(suspended.error());
  return std::optional<SealedCacheFile>();
}

std::expected<std::optional<SealedCacheFile>, RemoteApplyFailure> find_sealed_cache_file(
    const std::optional<std::u16string>& base, const PreparedArtifact& artifact,
    const core::PreparedArtifactSeal& seal) {
  if (const auto refused = refused_artifact(base, artifact, seal, false)) return std::unexpected(*refused);
  const auto content_key = artifact_content_key(artifact);
  if (content_key.size() < min_content_key || content_key.size() > max_content_key)
    return std::unexpected(RemoteApplyFailure::invalid);
  const CachePaths paths = paths_for(*base, content_key);
  OwnedHandle file(win::CreateFileW(paths.cache.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                    win::OPEN_EXISTING, 0, nullptr));
  if (!win::usable_handle(file.get())) {
    const win::DWORD error = win::GetLastError();
    if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND) return std::optional<SealedCacheFile>();
    return std::unexpected(RemoteApplyFailure::io);
  }
  const std::uint64_t expected = artifact_expected_size(artifact);
  if (expected > std::numeric_limits<std::uint64_t>::max() - cache_header_bytes)
    return std::unexpected(RemoteApplyFailure::invalid);
  if (!header_matches(file.get(), expected, seal.owner_seal)) return std::unexpected(RemoteApplyFailure::invalid);
  const auto size = file_size(file.get());
  if (!size) return std::unexpected(RemoteApplyFailure::io);
  if (*size != cache_header_bytes + expected) return std::unexpected(RemoteApplyFailure::invalid);
  const ContentChecksum checksum = artifact_checksum(artifact);
  auto verifier = ContentVerifier::start(checksum);
  if (!verifier || !feed_content(file.get(), expected, *verifier) || !verifier->finish_matches())
    return std::unexpected(RemoteApplyFailure::invalid);
  file.reset();
  return std::optional<SealedCacheFile>(
      SealedCacheFile(paths.cache, expected, artifact_binding_stamp(artifact), seal.owner_seal, checksum));
}

std::expected<std::size_t, CacheWriteError> write_cache_chunk(CacheWriter& writer, std::span<const std::uint8_t> bytes) {
  CacheWriter& w = writer;
  const std::uint64_t after = bytes.size() > std::numeric_limits<std::uint64_t>::max() - w.bytes_written_
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : w.bytes_written_ + bytes.size();
  if (bytes.size() > cache_chunk_bytes || after > w.expected_length_)
    return std::unexpected(CacheWriteError{CacheWriteError::Kind::invalid_data, "bounded cache write"});
  if (!win::usable_handle(w.file_.get()))
    return std::unexpected(CacheWriteError{CacheWriteError::Kind::broken_pipe, "sealed cache"});
  if (!write_exact(w.file_.get(), bytes))
    return std::unexpected(
        CacheWriteError{CacheWriteError::Kind::other, "cache write failed: " + std::to_string(win::GetLastError())});
  w.verifier_.update(bytes);
  w.bytes_written_ += bytes.size();
  return bytes.size();
}

std::expected<void, CacheWriteError> write_all_to_cache(CacheWriter& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto written = write_cache_chunk(writer, bytes.first(std::min(bytes.size(), cache_chunk_bytes)));
    if (!written) {
      if (written.error().kind == CacheWriteError::Kind::interrupted) continue;
      return std::unexpected(written.error());
    }
    bytes = bytes.subspan(*written);
  }
  return {};
}

std::expected<SealedCacheFile, RemoteApplyFailure> seal_cache_writer(CacheWriter writer,
                                                                     const PreparedArtifact& artifact) {
  CacheWriter& w = writer;
  const ContentChecksum checksum = artifact_checksum(artifact);
  const auto seal = artifact_seal(artifact);
  if (checksum.kind == ChecksumKind::none || artifact_effect(artifact) != core::RemoteApplyEffect::refresh_resident ||
      artifact_expected_size(artifact) != w.expected_length_ || checksum != w.checksum_ || !seal ||
      !w.artifact_seal_ || *w.artifact_seal_ != seal->artifact_seal)
    return std::unexpected(RemoteApplyFailure::invalid);
  if (artifact_binding_stamp(artifact) == 0 || w.bytes_written_ != w.expected_length_)
    return std::unexpected(RemoteApplyFailure::invalid);
  if (!w.verifier_.finish_matches()) return std::unexpected(RemoteApplyFailure::invalid);
  if (!win::usable_handle(w.file_.get())) return std::unexpected(RemoteApplyFailure::invalid);
  if (win::FlushFileBuffers(w.file_.get()) == win::FALSE) return std::unexpected(RemoteApplyFailure::io);
  w.file_.reset();
  // A failed rename keeps the verified ".part" for a later resume.
  w.remove_on_drop_.value = false;
  if (!replace_file_durably(w.part_path_, w.cache_path_, false)) return std::unexpected(RemoteApplyFailure::io);
  return SealedCacheFile(w.cache_path_, w.expected_length_, artifact_binding_stamp(artifact), w.header_seal_,
                         w.checksum_);
}

std::expected<void, RemoteApplyFailure> suspend_cache_writer(CacheWriter writer) {
  CacheWriter& w = writer;
  if (!win::usable_handle(w.file_.get())) return std::unexpected(RemoteApplyFailure::invalid);
  if (win::FlushFileBuffers(w.file_.get()) == win::FALSE) return std::unexpected(RemoteApplyFailure::io);
  w.file_.reset();
  w.remove_on_drop_.value = false;
  return {};
}

void keep_sealed_cache_file(SealedCacheFile& file) { file.keep(); }

std::optional<OwnedHandle> open_sealed_cache_for_reading(const SealedCacheFile& file) {
  OwnedHandle handle(win::CreateFileW(file.path().c_str(), win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_DELETE,
                                      nullptr, win::OPEN_EXISTING, 0, nullptr));
  if (!win::usable_handle(handle.get())) return std::nullopt;
  return handle;
}

}  // namespace velmora::windows
