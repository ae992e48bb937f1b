#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace velmora::core {

struct RandomSourceError {
  std::string detail;
};

// The operating system's random source, behind the one operation the engine
// needs. Store and service code take it as a parameter so tests can supply
// their own.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::expected<void, RandomSourceError> fill(std::span<std::uint8_t> out) = 0;
};

// The process-wide operating-system source (getrandom on Linux).
std::shared_ptr<RandomSource> os_random_source();

}  // namespace velmora::core
