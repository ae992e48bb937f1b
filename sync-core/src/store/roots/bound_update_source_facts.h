#pragma once

// The facts a bound content update of a linked file is planned from, read in
// one row: the dirty file, its linked item, and the untouched update plan
// its latest journal entry is planned by.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/item_state/identity.h"
#include "model/operation/identifier.h"
#include "store/db/sql.h"
#include "store/db/state_store.h"
#include "store/db/store_error.h"

namespace velmora::core {

struct BoundUpdateSourceFacts {
  std::string event_id;
  std::string item_id;
  std::optional<std::string> parent_item_id;
  std::int64_t revision = 0;
  std::int64_t creation_evidence = 0;
  std::optional<std::int64_t> observed_usn;
  std::int64_t current_modified_100ns = 0;
  std::string current_placement;
  std::optional<sql::Bytes> journal_id;
  std::string source_plan_operation_id;
};

struct BoundUpdateSourceKey {
  LocalObjectId local_object_id;
  PlatformKey platform_key;
  std::int64_t platform_identity_generation = 0;
  std::int64_t sequence = 0;
  std::int64_t size = 0;
  // Also accept a plan whose attempt 0 an earlier bound update of the same
  // state already settled (succeeded, finished at 0).
  bool settled_plan_accepted = false;
};

namespace bound_update_source_sql {
// ?1 root, ?2 object, ?3 platform key, ?4 identity generation, ?5 change
// sequence, ?6 size, ?7 a settled attempt 0 is accepted.
extern const std::string_view unstarted_content_update_plan;
}  // namespace bound_update_source_sql

// A dirty, present file of exactly this identity, sequence and size, linked
// to a live item of an owner or collaborator scope, with a complete base,
// whose last journal entry, at the sequence, is planned by an update plan of
// the active generation that never ran. No such row is a failure: the
// caller has just published that plan. A failing or empty read is {load,
// sqlite}. Writes nothing.
std::expected<BoundUpdateSourceFacts, StoreError> find_unstarted_content_update_plan(
    StateStore& store, const RootKey& root_key, const BoundUpdateSourceKey& key);

}  // namespace velmora::core
