#pragma once

// The machine's authority-binding key: 32 random bytes in the file
// "authority-binding-key" of the application folder, readable only by its
// owner and the system. The state database stores which account and which
// service environment a root belongs to only as keyed digests under this
// key, never the texts themselves.
//
// The key file is created once and never rewritten, repaired or replaced:
// a file of the wrong size, kind, owner or protection fails every load and
// is left as it is.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "model/digest.h"
#include "raw/api/base.h"

namespace velmora::windows {

struct AuthorityBindingKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const AuthorityBindingKey&, const AuthorityBindingKey&) = default;
};

struct AuthorityBindings {
  core::Digest32 account_binding{};
  core::Digest32 environment_binding{};
  friend bool operator==(const AuthorityBindings&, const AuthorityBindings&) = default;
};

inline constexpr std::u16string_view authority_key_file_name = u"authority-binding-key";
inline constexpr std::u16string_view authority_key_temporary_prefix = u".authority-binding-key.";
// Owner rights and the system get full access; nothing is inherited.
inline constexpr std::u16string_view authority_key_sddl = u"D:P(A;;FA;;;OW)(A;;FA;;;SY)";

// Callers report the failure as their own; it carries no detail.
struct AuthorityKeyUnavailable {};

// `must_exist` false creates a missing key file; true fails without
// creating anything. Safe against concurrent creators (threads and
// processes): everyone ends with the same key.
std::expected<AuthorityBindingKey, AuthorityKeyUnavailable> load_or_create_authority_binding_key(
    std::string_view application_folder, bool must_exist);

// Deliberately not HMAC: the pads are 32 bytes, the key is not padded to
// the 64-byte block.
//   inner = SHA-256((key ^ 0x36…) || label || data)
//   out   = SHA-256((key ^ 0x5C…) || inner)
core::Digest32 keyed_binding_digest(const AuthorityBindingKey& key, std::string_view label, std::string_view data);
AuthorityBindings compute_authority_binding(const AuthorityBindingKey& key, std::string_view account,
                                            std::string_view environment);

// `missing` only when the file or a folder on its path does not exist.
enum class KeyFileProblem : std::uint8_t { missing = 0, invalid = 1 };
std::expected<AuthorityBindingKey, KeyFileProblem> read_authority_binding_key(std::u16string_view path);
// Owner is the process token's owner and the DACL is protected and equal,
// byte for byte, to the one built from `authority_key_sddl`.
bool authority_key_protection_matches(win::HANDLE file);

}  // namespace velmora::windows
