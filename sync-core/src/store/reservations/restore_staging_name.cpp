#include "store/reservations/restore_staging_name.h"

#include "model/digest.h"

namespace velmora::core {

std::string restore_staging_name(std::span<const std::uint8_t, 12> identity) {
  return std::string(restore_staging_prefix) + hex_lower(identity);
}

}  // namespace velmora::core
