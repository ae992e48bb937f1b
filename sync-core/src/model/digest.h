#pragma once

// The one digest helper: movable SHA-256 / MD5 running states and a writer
// that composes a digest's framing (tag, zero byte, length prefixes in either
// byte order, fixed-width integers, raw bytes). Each digest spells out its own
// framing beside its function; the framings really differ from digest to
// digest, so none is built in here.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::core {

using Digest32 = std::array<std::uint8_t, 32>;
using Digest16 = std::array<std::uint8_t, 16>;

class HashState {
 public:
  enum class Algorithm : std::uint8_t { sha256, md5 };
  explicit HashState(Algorithm a);
  HashState(HashState&&) noexcept;
  HashState& operator=(HashState&&) noexcept;
  ~HashState();
  // Copies the running state (to fork a digest over a shared prefix).
  HashState clone() const;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest so far; the state is spent afterwards.
  std::size_t finish(std::span<std::uint8_t> out);

 private:
  struct Ctx;
  explicit HashState(std::unique_ptr<Ctx> ctx) noexcept;
  std::unique_ptr<Ctx> ctx_;
  Algorithm algorithm_;
};

class Sha256 {
 public:
  Sha256() : state_(HashState::Algorithm::sha256) {}
  void update(std::span<const std::uint8_t> b) { state_.update(b); }
  void update(std::string_view t) { state_.update(t); }
  Digest32 finish();
  Sha256 clone() const { return Sha256(state_.clone()); }

 private:
  explicit Sha256(HashState s) : state_(std::move(s)) {}
  HashState state_;
};

class Md5 {
 public:
  Md5() : state_(HashState::Algorithm::md5) {}
  void update(std::span<const std::uint8_t> b) { state_.update(b); }
  void update(std::string_view t) { state_.update(t); }
  Digest16 finish();

 private:
  HashState state_;
};

Digest32 sha256(std::span<const std::uint8_t> bytes);
Digest32 sha256(std::string_view text);
Digest16 md5(std::span<const std::uint8_t> bytes);

// Composes the framing of one digest. Every call appends to the hash.
template <class Hash>
class DigestWriter {
 public:
  DigestWriter() = default;
  explicit DigestWriter(Hash h) : hash_(std::move(h)) {}

  // The tag's bytes as written (no terminator).
  DigestWriter& tag(std::string_view t) { hash_.update(t); return *this; }
  // One zero byte.
  DigestWriter& zero() { return u8(0); }
  DigestWriter& bytes(std::span<const std::uint8_t> b) { hash_.update(b); return *this; }
  DigestWriter& text(std::string_view t) { hash_.update(t); return *this; }
  DigestWriter& u8(std::uint8_t v) { hash_.update(std::span<const std::uint8_t>(&v, 1)); return *this; }
  DigestWriter& u32_be(std::uint32_t v) { return fixed<4, true>(v); }
  DigestWriter& u32_le(std::uint32_t v) { return fixed<4, false>(v); }
  DigestWriter& u64_be(std::uint64_t v) { return fixed<8, true>(v); }
  DigestWriter& u64_le(std::uint64_t v) { return fixed<8, false>(v); }
  DigestWriter& i64_be(std::int64_t v) { return u64_be(static_cast<std::uint64_t>(v)); }
  DigestWriter& i64_le(std::int64_t v) { return u64_le(static_cast<std::uint64_t>(v)); }
  // An 8-byte length prefix followed by the bytes.
  DigestWriter& framed_be(std::span<const std::uint8_t> b) { u64_be(b.size()); return bytes(b); }
  DigestWriter& framed_le(std::span<const std::uint8_t> b) { u64_le(b.size()); return bytes(b); }
  DigestWriter& framed_be(std::string_view t) { u64_be(t.size()); return text(t); }
  DigestWriter& framed_le(std::string_view t) { u64_le(t.size()); return text(t); }
  // A presence byte: 0 when absent; 1 and the big-endian framed bytes when present.
  DigestWriter& optional_framed_be(std::optional<std::span<const std::uint8_t>> b) {
    if (!b) return u8(0);
    u8(1);
    return framed_be(*b);
  }
  // A presence byte: 0 when absent; 1, the big-endian count, then each text framed.
  DigestWriter& optional_texts_be(std::optional<std::span<const std::string>> texts) {
    if (!texts) return u8(0);
    u8(1).u64_be(texts->size());
    for (const std::string& t : *texts) framed_be(std::string_view(t));
    return *this;
  }

  auto finish() { return hash_.finish(); }
  Hash& hash() { return hash_; }

 private:
  template <std::size_t N, bool BigEndian>
  DigestWriter& fixed(std::uint64_t v) {
    std::array<std::uint8_t, N> b{};
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t shift = BigEndian ? (N - 1 - i) * 8 : i * 8;
      b[i] = static_cast<std::uint8_t>(v >> shift);
    }
    return bytes(b);
  }
  Hash hash_;
};

using Sha256Writer = DigestWriter<Sha256>;
using Md5Writer = DigestWriter<Md5>;

// Lower-case hexadecimal, two digits per byte, first byte first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace velmora::core
