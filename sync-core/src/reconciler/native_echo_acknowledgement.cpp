#include "reconciler/native_echo_acknowledgement.h"

namespace velmora::core {

std::expected<void, StoreError> acknowledge_native_echo(Reconciler&, const RootKey&, const NativeEchoAckCandidate&,
                                                        std::int64_t) {
  return std::unexpected(StoreError::unavailable("native echo acknowledgement recording"));
}

}  // namespace velmora::core
