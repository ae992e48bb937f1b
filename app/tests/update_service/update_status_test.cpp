#include "update_service/update_status.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velmora::app {

// Drives the counters to their largest values, which no sequence of
// transitions reaches in a test's lifetime.
struct UpdateStatusTestAccess {
  static void set_revision(UpdateStatus& s, std::uint64_t r) { s.revision_ = r; }
  static void set_generation(UpdateStatus& s, std::uint64_t g) { s.generation_ = g; }
};

namespace {
namespace VELMORA_UNITY_ID {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
using Phase = UpdatePhase;
using Cat = UpdateFailureCategory;

// A status that has downloaded a package and is ready to install.
UpdateStatus ready_status() {
  UpdateStatus s;
  const auto [applied, generation] = s.reset(std::nullopt);
  EXPECT_TRUE(applied);
  EXPECT_TRUE(s.set_phase(generation, Phase::checking, std::nullopt));
  EXPECT_TRUE(s.set_phase(generation, Phase::downloading, std::nullopt));
  EXPECT_TRUE(s.mark_ready(generation, "2.4.1", 4096));
  return s;
}

TEST(UpdateStatus, the_main_road_raises_the_revision_once_per_step) {
  UpdateStatus s;
  EXPECT_EQ(s.phase(), Phase::disabled);
  EXPECT_EQ(s.revision(), 0u);
  s = ready_status();
  EXPECT_EQ(s.revision(), 4u);
  EXPECT_EQ(s.phase(), Phase::ready);
  EXPECT_EQ(s.version(), "2.4.1");
  EXPECT_EQ(s.downloaded_bytes(), 4096u);
  EXPECT_EQ(s.total_bytes(), 4096u);

  EXPECT_FALSE(s.begin_install(3));  // a stale front end
  EXPECT_FALSE(s.begin_install(5));
  ASSERT_TRUE(s.begin_install(4));
  EXPECT_EQ(s.revision(), 5u);
  EXPECT_EQ(s.phase(), Phase::installing);

  // Nothing but a failed installation leaves installing.
  EXPECT_FALSE(s.reset(std::nullopt).first);
  EXPECT_FALSE(s.set_phase(s.generation(), Phase::idle, std::nullopt));
  EXPECT_EQ(s.revision(), 5u);
  ASSERT_TRUE(s.restore_ready(Cat::install_failed));
  EXPECT_EQ(s.phase(), Phase::ready);
  EXPECT_EQ(s.failure_stage(), UpdateFailureStage::install);
  EXPECT_EQ(s.failure(), Cat::install_failed);
  EXPECT_EQ(s.version(), "2.4.1");
  EXPECT_EQ(s.total_bytes(), 4096u);
  EXPECT_FALSE(s.restore_ready(std::nullopt));  // only while installing

  // A reset while ready drops the package facts.
  const auto [applied, generation] = s.reset(std::nullopt);
  EXPECT_TRUE(applied);
  EXPECT_EQ(generation, 2u);
  EXPECT_EQ(s.phase(), Phase::idle);
  EXPECT_FALSE(s.version());
  EXPECT_EQ(s.downloaded_bytes(), 0u);
  EXPECT_FALSE(s.total_bytes());
  EXPECT_FALSE(s.failure());
}

TEST(UpdateStatus, a_failure_carries_the_stage_of_the_phase_it_ended) {
  struct Case {
    Phase from;
    std::optional<UpdateFailureStage> stage;
  };
  const Case cases[] = {
      {Phase::disabled, std::nullopt}, {Phase::idle, std::nullopt},
      {Phase::up_to_date, std::nullopt}, {Phase::checking, UpdateFailureStage::check},
      {Phase::downloading, UpdateFailureStage::download}, {Phase::failed, std::nullopt},
  };
  for (const Case& c : cases) {
    UpdateStatus s;
    const std::uint64_t g = s.reset(std::nullopt).second;
    if (c.from != Phase::idle) ASSERT_TRUE(s.set_phase(g, c.from, std::nullopt));
    ASSERT_TRUE(s.set_phase(g, Phase::failed, Cat::check_failed)) << word(c.from);
    EXPECT_EQ(s.failure_stage(), c.stage) << word(c.from);
    EXPECT_EQ(s.failure(), Cat::check_failed);

    // A reset with a reason takes the stage of the phase before it.
    UpdateStatus r;
    const std::uint64_t rg = r.reset(std::nullopt).second;
    if (c.from != Phase::idle) ASSERT_TRUE(r.set_phase(rg, c.from, std::nullopt));
    ASSERT_TRUE(r.reset(Cat::invalid_endpoint).first);
    EXPECT_EQ(r.phase(), Phase::disabled);
    EXPECT_EQ(r.failure(), Cat::invalid_endpoint);
    EXPECT_EQ(r.failure_stage(), c.stage) << word(c.from);
  }
  // A failure recorded while ready has no stage either.
  UpdateStatus s = ready_status();
  ASSERT_TRUE(s.set_phase(s.generation(), Phase::failed, Cat::timed_out));
  EXPECT_FALSE(s.failure_stage());
  // No failure given: no stage, whatever the phase.
  UpdateStatus t;
  const std::uint64_t g = t.reset(std::nullopt).second;
  ASSERT_TRUE(t.set_phase(g, Phase::checking, std::nullopt));
  ASSERT_TRUE(t.set_phase(g, Phase::up_to_date, std::nullopt));
  EXPECT_FALSE(t.failure_stage());
}

TEST(UpdateStatus, refused_transitions_change_nothing) {
  UpdateStatus s;
  const std::uint64_t g = s.reset(std::nullopt).second;
  ASSERT_TRUE(s.set_phase(g, Phase::checking, std::nullopt));
  ASSERT_TRUE(s.set_phase(g, Phase::downloading, std::nullopt));
  const std::uint64_t before = s.revision();

  // A result of an earlier configuration, and the phases with their own doors.
  EXPECT_FALSE(s.set_phase(g - 1, Phase::up_to_date, std::nullopt));
  EXPECT_FALSE(s.set_phase(g, Phase::ready, std::nullopt));
  EXPECT_FALSE(s.set_phase(g, Phase::installing, std::nullopt));
  EXPECT_FALSE(s.mark_ready(g - 1, "1.0", 1));
  for (const std::string& bad : {std::string(), std::string(65, 'v'), std::string("1.0\x80")}) {
    EXPECT_FALSE(s.mark_ready(g, bad, 10)) << bad.size();
  }
  EXPECT_FALSE(s.begin_install(s.revision()));  // not ready
  EXPECT_EQ(s.revision(), before);
  EXPECT_EQ(s.phase(), Phase::downloading);
  EXPECT_FALSE(s.version());
  EXPECT_EQ(s.downloaded_bytes(), 0u);
  EXPECT_TRUE(s.mark_ready(g, std::string(64, 'v'), 10));
}

TEST(UpdateStatus, every_transition_refuses_at_the_largest_counter) {
  {
    UpdateStatus s = ready_status();
    UpdateStatusTestAccess::set_revision(s, kLargest);
    EXPECT_FALSE(s.begin_install(kLargest));  // would wrap to 0
    EXPECT_FALSE(s.set_phase(s.generation(), Phase::failed, Cat::timed_out));
    EXPECT_FALSE(s.reset(std::nullopt).first);
    EXPECT_EQ(s.phase(), Phase::ready);
    EXPECT_EQ(s.revision(), kLargest);
  }
  {
    UpdateStatus s = ready_status();
    ASSERT_TRUE(s.begin_install(s.revision()));
    UpdateStatusTestAccess::set_revision(s, kLargest);
    EXPECT_FALSE(s.restore_ready(Cat::install_failed));
    EXPECT_EQ(s.phase(), Phase::installing);
  }
  {
    UpdateStatus s;
    const std::uint64_t g = s.reset(std::nullopt).second;
    ASSERT_TRUE(s.set_phase(g, Phase::downloading, std::nullopt));
    UpdateStatusTestAccess::set_revision(s, kLargest);
    EXPECT_FALSE(s.mark_ready(g, "1.0", 1));
  }
  {
    UpdateStatus s;
    UpdateStatusTestAccess::set_generation(s, kLargest);
    const auto [applied, generation] = s.reset(std::nullopt);
    EXPECT_FALSE(applied);
    EXPECT_EQ(s.phase(), Phase::disabled);
    EXPECT_EQ(s.revision(), 0u);
  }
}

TEST(UpdateStatus, the_copy_leaves_the_generation_behind) {
  UpdateStatus s = ready_status();
  const UpdateStatus copy = s.copy_status();
  EXPECT_EQ(copy.revision(), s.revision());
  EXPECT_EQ(copy.version(), s.version());
  EXPECT_EQ(copy.generation(), 0u);
  EXPECT_EQ(s.generation(), 1u);
}

TEST(UpdateStatus, words) {
  EXPECT_EQ(word(Phase::up_to_date), "up_to_date");
  EXPECT_EQ(word(Phase::installing), "installing");
  EXPECT_EQ(word(Cat::signing_not_configured), "signing_not_configured");
  EXPECT_EQ(word(Cat::context_changed), "context_changed");
  EXPECT_EQ(word(UpdateFailureStage::download), "download");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::app
