#include "store/observed_delete_store/directory_delete_member_facts.h"

namespace velmora::core {

std::expected<std::optional<DirectoryDeleteMemberFacts>, StoreError> read_directory_delete_member_facts(
    StateStore&, const RootKey&, std::string_view, std::string_view) {
  return std::unexpected(StoreError::unavailable("directory delete member facts not available"));
}

}  // namespace velmora::core
