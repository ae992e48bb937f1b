#include "store/operation_store/activity_store/witness_candidate_checks.h"

namespace velmora::core {

std::expected<bool, StoreError> candidate_dirty_file_covered(StateStore&, const RootKey&, const WitnessedCandidate&,
                                                             const WitnessContext&) {
  return false;
}

std::expected<bool, StoreError> candidate_in_office_successor_family(StateStore&, const RootKey&,
                                                                     const WitnessedCandidate&, const WitnessContext&) {
  return false;
}

}  // namespace velmora::core
