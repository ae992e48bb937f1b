#pragma once

// The facts a placeholder creation is checked against, as one row: the
// item's reserved name, tree and scope facts, its link and runtime state, the
// root's Windows registration, the parent's tree kind and link, and the state
// of the creating operation's newest attempt.

#include <cstdint>
#include <optional>
#include <string>

#include "store/db/sql.h"

namespace velmora::core {

struct PlaceholderTargetRow {
  std::string selected_name;
  std::string kind;
  std::int64_t revision = 0;
  std::optional<std::int64_t> size;
  std::string parent_item_id;
  std::string scope_id;
  std::string role;
  std::string virtual_path;
  sql::Bytes link_token;
  std::int64_t identity_generation = 0;
  std::string link_state;
  sql::Bytes registration_tag;
  std::optional<std::string> parent_kind;  // none when the parent is not a live item of the scope
  std::int64_t parent_is_scope_root = 0;
  std::int64_t item_is_scope_root = 0;
  std::optional<sql::Bytes> parent_platform_identity;
  std::optional<std::string> parent_link_state;
  std::optional<sql::Bytes> parent_link_token;
  std::optional<std::int64_t> parent_identity_generation;
  std::string remote_lifecycle;
  std::string placeholder_presence;
  std::string local_mutation_state;
  std::string attempt_state;
  std::int64_t lease_generation = 0;
  std::int64_t platform_identity_generation = 0;
  std::string collision_key;
  std::int64_t modified_unix_ms = 0;
};

// Reads the 27 columns in the order of the fields above; the first column
// that does not read as its kind fails the read.
sql::Result<PlaceholderTargetRow> map_placeholder_target_row(const sql::Row& row);

}  // namespace velmora::core
