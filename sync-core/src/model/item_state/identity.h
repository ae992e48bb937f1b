#pragma once

// Fixed binary identities shared by the store, the Windows layer and the
// operation runtime: the 32-byte identity values (platform keys, local object
// ids, link tokens), the 37-byte logical object identity and the 64-byte
// identity blob written into every placeholder. Every blob form carries a
// magic and a version; another magic or version is refused, never guessed.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"

namespace velmora::core {

// ---- 32-byte identity values ----

// The common shape of a 32-byte identity. Each identity derives from it with
// itself as `Self`, so a platform key, a local object id and a link token are
// unrelated types: passing one where another is expected does not compile.
template <class Self>
class Bytes32Identity {
 public:
  using Bytes = std::array<std::uint8_t, 32>;
  static constexpr std::size_t size = 32;

  constexpr Bytes32Identity() = default;  // all zero
  constexpr explicit Bytes32Identity(const Bytes& bytes) noexcept : bytes_(bytes) {}

  // Checked: exactly 32 bytes, or nothing.
  static std::optional<Self> from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != size) return std::nullopt;
    Bytes b{};
    for (std::size_t i = 0; i < size; ++i) b[i] = bytes[i];
    return Self(b);
  }

  constexpr const Bytes& bytes() const noexcept { return bytes_; }
  constexpr std::span<const std::uint8_t, 32> view() const noexcept { return bytes_; }
  // Lower-case hexadecimal, 64 characters.
  std::string hex() const { return hex_lower(bytes_); }

  friend constexpr bool operator==(const Bytes32Identity&, const Bytes32Identity&) = default;
  friend constexpr auto operator<=>(const Bytes32Identity&, const Bytes32Identity&) = default;

 private:
  Bytes bytes_{};
};

// The identity of a local file or folder on its volume: "VLWK", format 1, kind
// (1 file, 2 folder), two zero bytes, the volume serial number big-endian and
// the 128-bit file id. Any 32 bytes can be held; whether they form a valid key
// is asked with `check_platform_key`.
struct PlatformKey : Bytes32Identity<PlatformKey> {
  using Bytes32Identity::Bytes32Identity;
};

// The identifier of a local object.
struct LocalObjectId : Bytes32Identity<LocalObjectId> {
  using Bytes32Identity::Bytes32Identity;
};

// The token that links a platform item to its remote item
// (`platform_item_links`); stamped into placeholder identity blobs.
struct LinkToken : Bytes32Identity<LinkToken> {
  using Bytes32Identity::Bytes32Identity;
};

// ---- platform keys ----

enum class PlatformKeyKind : std::uint8_t { file = 1, folder = 2 };
std::string_view word(PlatformKeyKind kind) noexcept;  // "file", "folder"

// Why bytes are not a valid platform key, in the order the checks run.
enum class PlatformKeyRefusal : std::uint8_t {
  invalid_length,
  bad_magic,
  unsupported_format,
  unknown_kind,
  reserved_bytes,
  wrong_kind,  // valid, but not the kind the caller asked for
};
std::string_view word(PlatformKeyRefusal refusal) noexcept;

inline constexpr std::array<std::uint8_t, 4> platform_key_magic = {'V', 'L', 'W', 'K'};
inline constexpr std::uint8_t platform_key_format = 1;

// The kind of a valid platform key (exactly 32 bytes, "VLWK", format 1, kind
// 1 or 2, bytes 6 and 7 zero), or the first check it fails.
std::expected<PlatformKeyKind, PlatformKeyRefusal> check_platform_key(std::span<const std::uint8_t> bytes) noexcept;
inline bool is_valid_platform_key(std::span<const std::uint8_t> bytes) noexcept {
  return check_platform_key(bytes).has_value();
}
inline bool is_valid_platform_key(const PlatformKey& key) noexcept { return is_valid_platform_key(key.view()); }

PlatformKey make_platform_key(PlatformKeyKind kind, std::uint64_t volume_serial,
                              const std::array<std::uint8_t, 16>& file_id) noexcept;

// The kind byte of a key the caller has already checked; any other kind byte
// is a programming error and stops.
PlatformKeyKind preservation_identity_kind(const PlatformKey& key);

// The key fields of a recovery-area record as the Windows provider stores
// them: two byte strings, the folder key with a 64-bit value beside it.
struct RecoveryRecordKeys {
  std::vector<std::uint8_t> file_key;
  std::vector<std::uint8_t> folder_key;
  std::uint64_t folder_value = 0;
};

struct RecordFolderKey {
  PlatformKey key;
  std::uint64_t value = 0;

  friend bool operator==(const RecordFolderKey&, const RecordFolderKey&) = default;
};

// The record's file key (a valid key of kind 1) or folder key (a valid key of
// kind 2, with its value), rebuilt from the constant head and the stored bytes
// 8..32.
std::expected<PlatformKey, PlatformKeyRefusal> record_file_key(const RecoveryRecordKeys& record);
std::expected<RecordFolderKey, PlatformKeyRefusal> record_folder_key(const RecoveryRecordKeys& record);

struct FolderLinkIdentity {
  PlatformKey folder_key;
  std::vector<std::uint8_t> identity;

  friend bool operator==(const FolderLinkIdentity&, const FolderLinkIdentity&) = default;
};

// The folder key with a copy of the identity bytes; nothing for a file key or
// bytes that are not a valid key.
std::optional<FolderLinkIdentity> folder_link_identity(std::span<const std::uint8_t> identity,
                                                       const PlatformKey& key);

using Correlation16 = std::array<std::uint8_t, 16>;

struct BoundCorrelation {
  PlatformKey key;
  Correlation16 correlation{};

  friend bool operator==(const BoundCorrelation&, const BoundCorrelation&) = default;
};

// Mixes the first min(16, identity length) identity bytes into the
// correlation value by exclusive-or; nothing when the key is not valid.
std::optional<BoundCorrelation> bind_correlation_to_platform_key(const Correlation16& correlation,
                                                                 const PlatformKey& key,
                                                                 std::span<const std::uint8_t> identity);

// ---- logical object identity ----

// "VLOD", version 1, then a SHA-256 over the identified parts.
class LogicalObjectIdentity {
 public:
  static constexpr std::size_t size = 37;
  using Bytes = std::array<std::uint8_t, size>;
  static constexpr std::array<std::uint8_t, 4> magic = {'V', 'L', 'O', 'D'};
  static constexpr std::uint8_t version = 1;

  // Checked: 37 bytes with the magic and version 1, or nothing.
  static std::optional<LogicalObjectIdentity> from_bytes(std::span<const std::uint8_t> bytes);

  const Bytes& bytes() const noexcept { return bytes_; }
  std::span<const std::uint8_t, 32> digest() const noexcept {
    return std::span<const std::uint8_t, size>(bytes_).subspan<5, 32>();
  }
  std::string hex() const;

  friend bool operator==(const LogicalObjectIdentity&, const LogicalObjectIdentity&) = default;
  friend auto operator<=>(const LogicalObjectIdentity&, const LogicalObjectIdentity&) = default;

 private:
  explicit LogicalObjectIdentity(const Bytes& bytes) noexcept : bytes_(bytes) {}
  friend LogicalObjectIdentity derive_logical_object_identity(std::span<const std::span<const std::uint8_t>>);
  Bytes bytes_{};
};

// Each part is length-prefixed, so ["ab", "c"] and ["a", "bc"] differ and an
// empty part still counts.
LogicalObjectIdentity derive_logical_object_identity(std::span<const std::span<const std::uint8_t>> parts);
LogicalObjectIdentity derive_logical_object_identity(std::initializer_list<std::span<const std::uint8_t>> parts);

// ---- placeholder identity blob ----

using RootTag = std::array<std::uint8_t, 16>;

inline constexpr std::size_t placeholder_identity_blob_size = 64;
using PlaceholderIdentityBlob = std::array<std::uint8_t, placeholder_identity_blob_size>;
inline constexpr std::array<std::uint8_t, 4> placeholder_identity_magic = {'V', 'L', 'D', '2'};
inline constexpr std::uint8_t placeholder_identity_version = 1;

struct PlaceholderIdentity {
  RootTag root_tag{};
  LinkToken link_token;
  std::uint64_t identity_generation = 0;  // never zero in a parsed or written blob

  friend bool operator==(const PlaceholderIdentity&, const PlaceholderIdentity&) = default;
};

// Parsing yields only the first five kinds; `wrong_root` and
// `stale_generation` belong to callers that compare a parsed identity with
// the current root and the generation they expect.
// How the platform hands a placeholder's identity over: form 1 is the 64-byte
// blob below.
inline constexpr std::uint8_t placeholder_identity_blob_form = 1;

enum class PlaceholderIdentityError : std::uint8_t {
  invalid_length,
  bad_magic,
  unsupported_version,
  reserved_bytes,
  zero_generation,
  wrong_root,
  stale_generation,
};
std::string_view word(PlaceholderIdentityError error) noexcept;

std::expected<PlaceholderIdentity, PlaceholderIdentityError> parse_placeholder_identity_blob(
    std::span<const std::uint8_t> bytes);

// Writes the blob layout; a zero generation is a programming error.
PlaceholderIdentityBlob write_placeholder_identity_blob(const PlaceholderIdentity& identity);

// Re-stamps a blob for a new identity generation: bytes 0..56 stay, only the
// generation changes. A zero generation is a programming error.
PlaceholderIdentityBlob with_identity_generation(const PlaceholderIdentityBlob& blob, std::uint64_t generation);

}  // namespace velmora::core
