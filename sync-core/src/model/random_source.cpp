#include "random_source.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace velmora::core {

namespace {

class OsRandomSource final : public RandomSource {
 public:
  std::expected<void, RandomSourceError> fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(RandomSourceError{std::string("getrandom failed: ") + std::strerror(errno)});
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<RandomSource> os_random_source() {
  static const auto source = std::make_shared<OsRandomSource>();
  return source;
}

}  // namespace velmora::core
