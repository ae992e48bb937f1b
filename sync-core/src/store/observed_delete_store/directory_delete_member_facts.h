#pragma once

// The stored facts of one member of a sealed folder delete, with what the
// store knows of it now.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/operation/identifier.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct DirectoryDeleteMemberFacts {
  std::string facts_json;  // the member's sealed facts
  std::string link_json;
  std::string tree_item_json;
  std::string local_object_json;

  friend bool operator==(const DirectoryDeleteMemberFacts&, const DirectoryDeleteMemberFacts&) = default;
};

// After checking the member (its sealed facts) against its seal and the
// proposal. STAND-IN (fails closed): those checks are not built yet: always
// the unavailable failure, reading nothing.
std::expected<std::optional<DirectoryDeleteMemberFacts>, StoreError> read_directory_delete_member_facts(
    StateStore& store, const RootKey& root_key, std::string_view proposal_id, std::string_view member_facts_json);

}  // namespace velmora::core
