#include "digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "invariant.h"

namespace velmora::core {

struct HashState::Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

namespace {

const EVP_MD* md_of(HashState::Algorithm a) {
  return a == HashState::Algorithm::sha256 ? EVP_sha256() : EVP_md5();
}

}  // namespace

HashState::HashState(Algorithm a) : ctx_(std::make_unique<Ctx>()), algorithm_(a) {
  ctx_->ctx = EVP_MD_CTX_new();
  invariant(ctx_->ctx != nullptr, "digest context allocation failed");
  invariant(EVP_DigestInit_ex(ctx_->ctx, md_of(a), nullptr) == 1, "digest initialisation failed");
}

HashState::HashState(HashState&&) noexcept = default;
HashState& HashState::operator=(HashState&&) noexcept = default;
HashState::~HashState() = default;

HashState HashState::clone() const {
  invariant(ctx_ != nullptr, "digest state used after it was moved");
  HashState copy(algorithm_);
  invariant(EVP_MD_CTX_copy_ex(copy.ctx_->ctx, ctx_->ctx) == 1, "digest copy failed");
  return copy;
}

void HashState::update(std::span<const std::uint8_t> bytes) {
  invariant(ctx_ != nullptr, "digest state used after it was moved");
  if (bytes.empty()) return;
  invariant(EVP_DigestUpdate(ctx_->ctx, bytes.data(), bytes.size()) == 1, "digest update failed");
}

void HashState::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::size_t HashState::finish(std::span<std::uint8_t> out) {
  invariant(ctx_ != nullptr, "digest state used after it was moved");
  unsigned int n = 0;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> buf{};
  invariant(EVP_DigestFinal_ex(ctx_->ctx, buf.data(), &n) == 1, "digest finalisation failed");
  invariant(out.size() >= n, "digest output buffer too small");
  std::copy_n(buf.begin(), n, out.begin());
  ctx_.reset();
  return n;
}

Digest32 Sha256::finish() {
  Digest32 d{};
  state_.finish(d);
  return d;
}

Digest16 Md5::finish() {
  Digest16 d{};
  state_.finish(d);
  return d;
}

Digest32 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Digest32 sha256(std::string_view text) {
  Sha256 h;
  h.update(text);
  return h.finish();
}

Digest16 md5(std::span<const std::uint8_t> bytes) {
  Md5 h;
  h.update(bytes);
  return h.finish();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace velmora::core
