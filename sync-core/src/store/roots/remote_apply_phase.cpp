#include "store/roots/remote_apply_phase.h"

#include "store/db/row_reader.h"

namespace velmora::core {

std::expected<RemoteApplyPhase, StoreError> parse_remote_apply_phase(std::string_view text) {
  return stored_word(text, remote_apply_phase_from_word, "remote-apply phase");
}

}  // namespace velmora::core
