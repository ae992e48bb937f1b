#pragma once

// A root with one file to plan a placeholder for, and the create_placeholder
// definitions planning takes: shared by the placeholder planning and commit
// tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/item_state/identity.h"
#include "model/operation/definition.h"
#include "model/operation/placeholder_guards.h"
#include "store/forms/placeholder_authorization_token.h"
#include "store/forms/planned_placeholder_task.h"
#include "store/placeholders/link_identity_planning.h"
#include "support/checked_keys.h"

namespace velmora::test::placeholder_rows {

using namespace velmora::core;

inline constexpr RootTag registration_tag = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A Windows root registered at authority generation 1, one scope, a folder
// and a file at revision 5 inside it.
inline constexpr std::string_view seed_sql = R"sql(
INSERT INTO sync_roots(root_key) VALUES ('root-a');
INSERT INTO sync_root_platforms(root_key, platform, registration_tag, provider_registration_version)
  VALUES ('root-a', 'windows', x'0102030405060708090a0b0c0d0e0f10', 1);
INSERT INTO root_authority_generations(root_key, authority_generation, account_binding, environment_binding,
  root_directory_identity, root_incarnation, root_tag, provider_version, creation_revision)
  VALUES ('root-a', 1, zeroblob(32), zeroblob(32), zeroblob(32), zeroblob(32),
          x'0102030405060708090a0b0c0d0e0f10', 1, 1);
INSERT INTO root_authority_state(root_key, active_authority_generation, recovery_projection_revision)
  VALUES ('root-a', 1, 0);
INSERT INTO sync_scopes(root_key, scope_id, virtual_path, role) VALUES ('root-a', 'scope-1', '/', 'owner');
INSERT INTO sync_tree_items(root_key, item_id, parent_item_id, scope_id, kind, name, revision, modified_unix_ms,
  tombstone, owner_id, size, content_hash)
  VALUES ('root-a', 'folder-1', NULL, 'scope-1', 'folder', 'Docs', 1, 0, 0, 1, NULL, NULL),
         ('root-a', 'item-1', 'folder-1', 'scope-1', 'file', 'a.txt', 5, 0, 0, 1, 10, 'hash');
)sql";

inline CreatePlaceholderTask create_task(std::string path = "Docs/a.txt", std::string key = "docs/a.txt") {
  CreatePlaceholderTask t;
  t.item_kind = PlaceholderItemKind::file;
  t.materialization_mode = PlaceholderMaterializationMode::create_if_missing;
  t.placement = PlaceholderPlacementBinding{SerializedPlacement{PlacementPlatform::windows, std::move(path), std::move(key)}};
  t.logical_size = 10;
  return t;
}

inline OperationDefinition create_definition(std::string operation_id, std::uint64_t revision,
                                      CreatePlaceholderTask task = create_task(),
                                      std::vector<std::string> causes = {"remote-change:1"},
                                      std::string item_id = "item-1") {
  OperationDefinitionParts p;
  p.operation_id = operation_id;
  p.idempotency_key = "key:" + operation_id;
  p.source_event_ids = std::move(causes);
  p.affected_identities = {std::move(item_id)};
  p.expected_revision = revision;
  p.intent = OperationIntent::create_placeholder;
  p.payload = OperationPayload{MetadataPayload{TaskPayload{std::move(task)}}};
  p.guards = *create_placeholder_guards(PlaceholderMaterializationMode::create_if_missing, revision);
  p.priority = OperationLane::p4_background;
  auto built = build_operation_definition(std::move(p));
  if (!built) throw std::runtime_error("test definition refused");
  return std::move(*built);
}

inline PlannedPlaceholderTask planned(std::string operation_id = "create-item-1", std::int64_t revision = 5,
                                      CreatePlaceholderTask task = create_task(), std::string item_id = "item-1") {
  return PlannedPlaceholderTask{"plan-1",
                                create_definition(std::move(operation_id), static_cast<std::uint64_t>(revision),
                                                  std::move(task), {"remote-change:1"}, item_id),
                                "scope-1", item_id, revision};
}

// item-1 planned at revision 5 under root-a: its link (epoch 1, "planned"),
// runtime state, name reservation and runnable create-item-1 operation.
inline std::expected<PlaceholderMaterializationPlan, StoreError> plan_item_1(StateStore& store) {
  return plan_placeholder_materialization(store, as_root("root-a"), planned(), store.random());
}

// A valid file platform key ("VLWK", format 1, a file) filled with `b`.
inline PlatformKey file_platform_key(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{'V', 'L', 'W', 'K', 1, 1, 0, 0};
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = b;
  return PlatformKey(bytes);
}

inline PlaceholderAuthorizationToken authorization_token(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return PlaceholderAuthorizationToken(bytes);
}

}  // namespace velmora::test::placeholder_rows
