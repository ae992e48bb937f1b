#include "model/item_state/identity.h"

#include <algorithm>

#include "model/digest.h"
#include "model/invariant.h"

namespace velmora::core {

namespace {

constexpr std::size_t key_kind_offset = 5;
// Volume serial number and file id: carried unchanged, never interpreted here.
constexpr std::size_t key_tail_offset = 8;

PlatformKey rebuilt_key(PlatformKeyKind kind, std::span<const std::uint8_t> stored) {
  PlatformKey::Bytes b{};
  std::copy(platform_key_magic.begin(), platform_key_magic.end(), b.begin());
  b[4] = platform_key_format;
  b[key_kind_offset] = static_cast<std::uint8_t>(kind);
  std::copy(stored.begin() + key_tail_offset, stored.end(), b.begin() + key_tail_offset);
  return PlatformKey(b);
}

std::expected<PlatformKey, PlatformKeyRefusal> key_of_kind(std::span<const std::uint8_t> stored,
                                                           PlatformKeyKind expected) {
  const auto kind = check_platform_key(stored);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != expected) return std::unexpected(PlatformKeyRefusal::wrong_kind);
  return rebuilt_key(expected, stored);
}

std::uint64_t read_u64_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

void write_u64_be(std::span<std::uint8_t> out, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> ((7 - i) * 8));
}

constexpr std::size_t blob_root_tag_offset = 8;
constexpr std::size_t blob_link_token_offset = 24;
constexpr std::size_t blob_generation_offset = 56;

}  // namespace

std::string_view word(PlatformKeyKind kind) noexcept {
  switch (kind) {
    case PlatformKeyKind::file: return "file";
    case PlatformKeyKind::folder: return "folder";
  }
  return "unknown";
}

std::string_view word(PlatformKeyRefusal refusal) noexcept {
  switch (refusal) {
    case PlatformKeyRefusal::invalid_length: return "invalid_length";
    case PlatformKeyRefusal::bad_magic: return "bad_magic";
    case PlatformKeyRefusal::unsupported_format: return "unsupported_format";
    case PlatformKeyRefusal::unknown_kind: return "unknown_kind";
    case PlatformKeyRefusal::reserved_bytes: return "reserved_bytes";
    case PlatformKeyRefusal::wrong_kind: return "wrong_kind";
  }
  return "unknown";
}

std::expected<PlatformKeyKind, PlatformKeyRefusal> check_platform_key(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != PlatformKey::size) return std::unexpected(PlatformKeyRefusal::invalid_length);
  if (!std::equal(platform_key_magic.begin(), platform_key_magic.end(), bytes.begin())) {
    return std::unexpected(PlatformKeyRefusal::bad_magic);
  }
  if (bytes[4] != platform_key_format) return std::unexpected(PlatformKeyRefusal::unsupported_format);
  const std::uint8_t kind = bytes[key_kind_offset];
  if (kind != 1 && kind != 2) return std::unexpected(PlatformKeyRefusal::unknown_kind);
  if (bytes[6] != 0 || bytes[7] != 0) return std::unexpected(PlatformKeyRefusal::reserved_bytes);
  return static_cast<PlatformKeyKind>(kind);
}

PlatformKey make_platform_key(PlatformKeyKind kind, std::uint64_t volume_serial,
                              const std::array<std::uint8_t, 16>& file_id) noexcept {
  PlatformKey::Bytes b{};
  std::copy(platform_key_magic.begin(), platform_key_magic.end(), b.begin());
  b[4] = platform_key_format;
  b[key_kind_offset] = static_cast<std::uint8_t>(kind);
  write_u64_be(std::span<std::uint8_t>(b).subspan(8, 8), volume_serial);
  std::copy(file_id.begin(), file_id.end(), b.begin() + 16);
  return PlatformKey(b);
}

PlatformKeyKind preservation_identity_kind(const PlatformKey& key) {
  const std::uint8_t kind = key.bytes()[key_kind_offset];
  if (kind == 1) return PlatformKeyKind::file;
  if (kind == 2) return PlatformKeyKind::folder;
  invariant_failed("internal error: entered unreachable code");
}

std::expected<PlatformKey, PlatformKeyRefusal> record_file_key(const RecoveryRecordKeys& record) {
  return key_of_kind(record.file_key, PlatformKeyKind::file);
}

std::expected<RecordFolderKey, PlatformKeyRefusal> record_folder_key(const RecoveryRecordKeys& record) {
  auto key = key_of_kind(record.folder_key, PlatformKeyKind::folder);
  if (!key) return std::unexpected(key.error());
  return RecordFolderKey{*key, record.folder_value};
}

std::optional<FolderLinkIdentity> folder_link_identity(std::span<const std::uint8_t> identity,
                                                       const PlatformKey& key) {
  const auto kind = check_platform_key(key.view());
  if (!kind || *kind != PlatformKeyKind::folder) return std::nullopt;
  return FolderLinkIdentity{key, std::vector<std::uint8_t>(identity.begin(), identity.end())};
}

std::optional<BoundCorrelation> bind_correlation_to_platform_key(const Correlation16& correlation,
                                                                 const PlatformKey& key,
                                                                 std::span<const std::uint8_t> identity) {
  if (!is_valid_platform_key(key)) return std::nullopt;
  BoundCorrelation out{key, correlation};
  const std::size_t n = std::min(out.correlation.size(), identity.size());
  for (std::size_t i = 0; i < n; ++i) out.correlation[i] = static_cast<std::uint8_t>(out.correlation[i] ^ identity[i]);
  return out;
}

// ---- logical object identity ----

std::optional<LogicalObjectIdentity> LogicalObjectIdentity::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != size) return std::nullopt;
  if (!std::equal(magic.begin(), magic.end(), bytes.begin()) || bytes[4] != version) return std::nullopt;
  Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return LogicalObjectIdentity(b);
}

std::string LogicalObjectIdentity::hex() const { return hex_lower(bytes_); }

// Framing: sha256("R9/logical-object/v1" + 0x00 + for each part: len64be(part) + part).
LogicalObjectIdentity derive_logical_object_identity(std::span<const std::span<const std::uint8_t>> parts) {
  Sha256Writer w;
  w.tag("R9/logical-object/v1").zero();
  for (const auto part : parts) w.framed_be(part);
  const Digest32 digest = w.finish();

  LogicalObjectIdentity::Bytes b{};
  std::copy(LogicalObjectIdentity::magic.begin(), LogicalObjectIdentity::magic.end(), b.begin());
  b[4] = LogicalObjectIdentity::version;
  std::copy(digest.begin(), digest.end(), b.begin() + 5);
  return LogicalObjectIdentity(b);
}

LogicalObjectIdentity derive_logical_object_identity(std::initializer_list<std::span<const std::uint8_t>> parts) {
  return derive_logical_object_identity(std::span<const std::span<const std::uint8_t>>(parts.begin(), parts.size()));
}

// ---- placeholder identity blob ----

std::string_view word(PlaceholderIdentityError error) noexcept {
  switch (error) {
    case PlaceholderIdentityError::invalid_length: return "invalid_length";
    case PlaceholderIdentityError::bad_magic: return "bad_magic";
    case PlaceholderIdentityError::unsupported_version: return "unsupported_version";
    case PlaceholderIdentityError::reserved_bytes: return "reserved_bytes";
    case PlaceholderIdentityError::zero_generation: return "zero_generation";
    case PlaceholderIdentityError::wrong_root: return "wrong_root";
    case PlaceholderIdentityError::stale_generation: return "stale_generation";
  }
  return "unknown";
}

std::expected<PlaceholderIdentity, PlaceholderIdentityError> parse_placeholder_identity_blob(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != placeholder_identity_blob_size) return std::unexpected(PlaceholderIdentityError::invalid_length);
  if (!std::equal(placeholder_identity_magic.begin(), placeholder_identity_magic.end(), bytes.begin())) {
    return std::unexpected(PlaceholderIdentityError::bad_magic);
  }
  if (bytes[4] != placeholder_identity_version) return std::unexpected(PlaceholderIdentityError::unsupported_version);
  if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0) return std::unexpected(PlaceholderIdentityError::reserved_bytes);
  const std::uint64_t generation = read_u64_be(bytes.subspan(blob_generation_offset, 8));
  if (generation == 0) return std::unexpected(PlaceholderIdentityError::zero_generation);

  PlaceholderIdentity out;
  std::copy_n(bytes.begin() + blob_root_tag_offset, out.root_tag.size(), out.root_tag.begin());
  LinkToken::Bytes token{};
  std::copy_n(bytes.begin() + blob_link_token_offset, token.size(), token.begin());
  out.link_token = LinkToken(token);
  out.identity_generation = generation;
  return out;
}

PlaceholderIdentityBlob write_placeholder_identity_blob(const PlaceholderIdentity& identity) {
  invariant(identity.identity_generation != 0, "placeholder identity generation is never zero");
  PlaceholderIdentityBlob b{};
  std::copy(placeholder_identity_magic.begin(), placeholder_identity_magic.end(), b.begin());
  b[4] = placeholder_identity_version;
  std::copy(identity.root_tag.begin(), identity.root_tag.end(), b.begin() + blob_root_tag_offset);
  const auto& token = identity.link_token.bytes();
  std::copy(token.begin(), token.end(), b.begin() + blob_link_token_offset);
  write_u64_be(std::span<std::uint8_t>(b).subspan(blob_generation_offset, 8), identity.identity_generation);
  return b;
}

PlaceholderIdentityBlob with_identity_generation(const PlaceholderIdentityBlob& blob, std::uint64_t generation) {
  invariant(generation != 0, "placeholder identity generation is never zero");
  PlaceholderIdentityBlob out = blob;
  write_u64_be(std::span<std::uint8_t>(out).subspan(blob_generation_offset, 8), generation);
  return out;
}

}  // namespace velmora::core
