#include "model/item_state/be256.h"

namespace velmora::core {

void wrapping_add_be256(Digest32& sum, const Digest32& value) noexcept {
  unsigned carry = 0;
  for (std::size_t i = sum.size(); i-- > 0;) {
    const unsigned total = static_cast<unsigned>(sum[i]) + value[i] + carry;
    sum[i] = static_cast<std::uint8_t>(total);
    carry = total >> 8;
  }
}

}  // namespace velmora::core
