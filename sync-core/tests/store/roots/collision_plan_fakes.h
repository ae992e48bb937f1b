#pragma once

// Stands in for the conflict, projection and absence families in the
// collision plan tests: no conflicts (or a failing conflict step for the
// first `conflict_failures` passes that reach it), one projection step
// adding three tasks, absences counted.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/roots/collision_plan.h"

namespace velmora::test {

template <class Steps>
class FakePlanStepsOf : public Steps {
 public:
  using ConflictPage = core::CollisionPlanSteps::ConflictPage;
  using Projection = core::CollisionPlanSteps::Projection;

  int settled = 0;
  int conflict_failures = 0;

  std::expected<ConflictPage, core::StoreError> snapshot_conflict_collisions(
      core::StateStore&, const core::RootKey&, std::string_view, bool, const std::optional<std::string>&,
      const core::ReconcilerRootIdentity&) override {
    if (conflict_failures > 0) {
      --conflict_failures;
      return std::unexpected(core::StoreError::unavailable("stopped"));
    }
    return ConflictPage{};
  }
  std::expected<Projection, core::StoreError> project_final_plan_placements(
      core::StateStore&, const core::RootKey&, bool, std::string_view, const core::CollisionPlanTotals& running,
      const core::ReconcilerRootIdentity&) override {
    Projection p{running, false};
    p.totals.task_count += 3;
    p.totals.upsert_count += 2;
    p.totals.observed_rows += 5;
    p.totals.task_order += 3;
    return p;
  }
  std::expected<void, core::StoreError> settle_scan_absences(core::StateStore&, const core::RootKey&,
                                                             std::string_view) override {
    ++settled;
    return {};
  }
};

}  // namespace velmora::test
