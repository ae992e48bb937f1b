#include "store/observed_delete_store/local_file_deletion_proof.h"

namespace velmora::core {

std::expected<std::optional<std::string>, StoreError> find_deletion_echo_operation(StateStore&, const RootKey&,
                                                                                   const LocalObjectId&) {
  return std::nullopt;
}

std::expected<bool, StoreError> prove_local_file_deletion(StateStore&, const RootKey&, const EchoReceiptFacts&) {
  return false;
}

}  // namespace velmora::core
