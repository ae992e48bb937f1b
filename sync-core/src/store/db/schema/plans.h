#pragma once

// Schema objects of task plans, final plans and the event journal.

#include <string_view>

namespace velmora::core::schema {

// One current plan per root, replaced as a whole by overwriting this row.
inline constexpr std::string_view task_plans = R"sql(CREATE TABLE task_plans (
  root_key TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  generation INTEGER NOT NULL DEFAULT 0,
  task_count INTEGER NOT NULL DEFAULT 0,
  task_count_known INTEGER NOT NULL DEFAULT 1,
  plan_kind TEXT NOT NULL DEFAULT 'materialized',
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// Hangs off the plan header, so a plan's tasks cannot outlive or precede it.
inline constexpr std::string_view tasks = R"sql(CREATE TABLE tasks (
  root_key TEXT NOT NULL,
  task_id TEXT NOT NULL,
  causes TEXT NOT NULL,
  affected TEXT NOT NULL,
  preconditions TEXT NOT NULL,
  expected_revision INTEGER,
  intent TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  payload TEXT,
  guards TEXT,
  plan_order INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (root_key, task_id),
  FOREIGN KEY (root_key) REFERENCES task_plans (root_key)
))sql";

inline constexpr std::string_view task_checkpoints = R"sql(CREATE TABLE task_checkpoints (
  root_key TEXT NOT NULL,
  task_id TEXT NOT NULL,
  state TEXT NOT NULL,
  PRIMARY KEY (root_key, task_id),
  FOREIGN KEY (root_key, task_id) REFERENCES tasks (root_key, task_id)
))sql";

inline constexpr std::string_view event_journal = R"sql(CREATE TABLE event_journal (
  root_key TEXT NOT NULL,
  event_id TEXT NOT NULL,
  PRIMARY KEY (root_key, event_id),
  FOREIGN KEY (root_key) REFERENCES task_plans (root_key)
))sql";

// Filled while a bootstrap runs, before any plan header exists, hence keyed
// to the root alone.
inline constexpr std::string_view bootstrap_tasks = R"sql(CREATE TABLE bootstrap_tasks (
  root_key TEXT NOT NULL,
  task_id TEXT NOT NULL,
  causes TEXT NOT NULL,
  affected TEXT NOT NULL,
  preconditions TEXT NOT NULL,
  expected_revision INTEGER,
  intent TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  payload TEXT,
  guards TEXT,
  plan_order INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (root_key, task_id),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// A bounded final projection must not plan the same work twice.
inline constexpr std::string_view final_plan_tasks = R"sql(CREATE TABLE final_plan_tasks (
  root_key TEXT NOT NULL,
  task_id TEXT NOT NULL,
  causes TEXT NOT NULL,
  affected TEXT NOT NULL,
  preconditions TEXT NOT NULL,
  expected_revision INTEGER,
  intent TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  payload TEXT,
  guards TEXT,
  plan_order INTEGER NOT NULL,
  PRIMARY KEY (root_key, task_id),
  UNIQUE (root_key, idempotency_key),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// The collision key is unique so two remote items can never claim one folded
// path in a projection.
inline constexpr std::string_view final_plan_remote_placements = R"sql(CREATE TABLE final_plan_remote_placements (
  root_key TEXT NOT NULL,
  item_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  collision_key TEXT NOT NULL,
  plan_order INTEGER NOT NULL,
  descendants_resolvable INTEGER NOT NULL DEFAULT 1,
  task_id TEXT,
  PRIMARY KEY (root_key, item_id),
  UNIQUE (root_key, collision_key),
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

// A copy of the local collision projection, which may itself hold colliding
// entries; hence no key at all.
inline constexpr std::string_view final_plan_local_placements = R"sql(CREATE TABLE final_plan_local_placements (
  root_key TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  collision_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  FOREIGN KEY (root_key) REFERENCES sync_roots (root_key)
))sql";

inline constexpr std::string_view final_plan_local_collision_idx = R"sql(CREATE INDEX final_plan_local_collision_idx ON final_plan_local_placements (root_key, collision_key))sql";

inline constexpr std::string_view tasks_plan_order_idx = R"sql(CREATE INDEX tasks_plan_order_idx ON tasks (root_key, plan_order, task_id))sql";

}  // namespace velmora::core::schema
