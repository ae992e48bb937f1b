#pragma once

// What every road of the benchmark shares: failing loudly, timing, and the
// small helpers that seed rows.

#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model/item_state/identity.h"
#include "roads.h"
#include "store/db/sql.h"

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view bench_root = "root-a";

[[noreturn]] inline void fail(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "bench: %.*s: %s\n", static_cast<int>(what.size()), what.data(), why.c_str());
  std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> r, std::string_view what) {
  if (!r) fail(what, r.error().describe());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Measures one run from its construction to stop().
class Stopwatch {
 public:
  Stopwatch() : wall_(Clock::now()), cpu_(thread_cpu()) {}
  Sample stop() const {
    return {std::chrono::duration_cast<Duration>(Clock::now() - wall_), thread_cpu() - cpu_};
  }

 private:
  static Duration thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
  Clock::time_point wall_;
  Duration cpu_;
};

// 32 bytes that differ per item: link tokens must be unique within a root.
inline std::array<std::uint8_t, 32> numbered(std::uint8_t fill, std::uint64_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return b;
}

// A well-formed file key per item, so a reopened store passes its checks.
inline core::PlatformKey file_key(std::uint64_t n) {
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return core::make_platform_key(core::PlatformKeyKind::file, 1, id);
}

inline void write(core::sql::Connection& c, std::string_view statement, core::sql::Params params = {}) {
  must(c.execute(statement, params), statement);
}

}  // namespace velmora::bench
