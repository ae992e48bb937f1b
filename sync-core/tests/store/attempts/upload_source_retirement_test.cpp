#include "store/attempts/upload_source_retirement.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/local_objects/superseded_upload_scene.h"
#include "store/db/transaction_test_hooks.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::LocalPlanningFailureKind;
using core::StorePhase;

const std::string up_1_attempt = " WHERE operation_id='up-1' AND attempt_number=1;";

// up-1 of the superseded-upload scene while its first attempt still runs
// under lease 3: its snapshot of save 6 stable, its echo untouched, nothing
// stored remotely, and the file dirty at that save.
struct RunningUpload : SupersededUpload {
  RunningUpload() {
    snapshot_state = "'stable'";
    upload.snapshot_provenance.observation_commitment.fill(0x6d);
  }
  std::string sql() const {
    return SupersededUpload::sql() +
           "UPDATE operation_attempts SET state='running',failure_category=NULL,finished_unix_ms=NULL" +
           up_1_attempt;
  }
};

class UploadSourceRetirementTest : public LocalObjectStoreTest {
 protected:
  core::LeasedUploadAttempt attempt(std::uint64_t number = 1, std::uint64_t lease = 3) const {
    return {as_operation("up-1"), number, lease};
  }
  core::Digest32 digest(std::uint8_t fill = 0x6d) const {
    core::Digest32 d{};
    d.fill(fill);
    return d;
  }

  void scene(const std::string& change = "") {
    seed();
    run(RunningUpload().sql() + change);
  }

  std::string attempt_state() {
    return text("SELECT state||'/'||COALESCE(failure_category,'-')||'/'||COALESCE(finished_unix_ms,'-') "
                "FROM operation_attempts WHERE operation_id='up-1' AND attempt_number=1");
  }
  std::string snapshot_state(int sequence = 6) {
    return text("SELECT snapshot_state FROM stable_content_snapshots WHERE sequence=" + std::to_string(sequence));
  }
};

void expect_failure(const core::LocalPlanningFailure& f, LocalPlanningFailureKind kind,
                    std::optional<StorePhase> phase = std::nullopt) {
  EXPECT_EQ(f.kind, kind) << core::word(f.kind);
  if (phase) EXPECT_EQ(f.phase, phase);
}

TEST_F(UploadSourceRetirementTest, a_running_upload_before_storage_is_retired_with_its_snapshot) {
  scene();
  const std::string before = snapshot();
  auto probe = core::probe_source_retirement(store(), as_root("root-a"), attempt(), RunningUpload().upload, digest());
  ASSERT_TRUE(probe.has_value()) << core::word(probe.error().kind);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());

  auto retired = core::retire_superseded_upload_source(store(), as_root("root-a"), attempt(), RunningUpload().upload,
                                                       digest(), 900);
  ASSERT_TRUE(retired.has_value()) << core::word(retired.error().kind);
  EXPECT_EQ(attempt_state(), "cancelled/source_superseded_before_storage/900");
  EXPECT_EQ(snapshot_state(), "superseded");

  // Done once: the attempt no longer runs, so neither the probe nor a
  // second retirement finds anything to do.
  const std::string after = snapshot();
  auto again = core::retire_superseded_upload_source(store(), as_root("root-a"), attempt(), RunningUpload().upload,
                                                     digest(), 901);
  ASSERT_FALSE(again.has_value());
  expect_failure(again.error(), LocalPlanningFailureKind::invalid_input);
  EXPECT_FALSE(
      core::probe_source_retirement(store(), as_root("root-a"), attempt(), RunningUpload().upload, digest()));
  EXPECT_EQ(snapshot(), after);
}

TEST_F(UploadSourceRetirementTest, retire_or_block_retires_while_the_echo_matches_its_link_and_blocks_otherwise) {
  // Saved again while the item stayed where the upload started from.
  scene(edited_again());
  auto retired = core::retire_or_block_upload_source(store(), as_root("root-a"), attempt(), RunningUpload().upload,
                                                     digest(), 700);
  ASSERT_TRUE(retired.has_value()) << core::word(retired.error().kind);
  EXPECT_TRUE(*retired);
  EXPECT_EQ(attempt_state(), "cancelled/source_superseded_before_storage/700");
  EXPECT_EQ(snapshot_state(), "superseded");
}

TEST_F(UploadSourceRetirementTest, retire_or_block_blocks_for_reconcile_when_the_echo_left_its_link) {
  // Not saved again: nothing newer explains the upload's source going stale.
  scene();
  auto blocked = core::retire_or_block_upload_source(store(), as_root("root-a"), attempt(), RunningUpload().upload,
                                                     digest(), 700);
  ASSERT_TRUE(blocked.has_value()) << core::word(blocked.error().kind);
  EXPECT_FALSE(*blocked);
  EXPECT_EQ(attempt_state(), "blocked/reconcile_mutation/700");
  EXPECT_EQ(snapshot_state(), "stable");
}

TEST_F(UploadSourceRetirementTest, a_failed_or_lost_commit_leaves_nothing_half_written_and_the_retry_converges) {
  scene();
  const std::string before = snapshot();
  conn().fail_next_commit_for_testing();
  auto failed = core::retire_superseded_upload_source(store(), as_root("root-a"), attempt(), RunningUpload().upload,
                                                      digest(), 900);
  ASSERT_FALSE(failed.has_value());
  expect_failure(failed.error(), LocalPlanningFailureKind::store, StorePhase::commit);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(conn().in_transaction());

  conn().report_next_commit_failed_for_testing();
  auto lost = core::retire_superseded_upload_source(store(), as_root("root-a"), attempt(), RunningUpload().upload,
                                                    digest(), 900);
  ASSERT_FALSE(lost.has_value());
  expect_failure(lost.error(), LocalPlanningFailureKind::store, StorePhase::commit);
  // The retirement is in; asking again finds the attempt no longer running.
  EXPECT_EQ(attempt_state(), "cancelled/source_superseded_before_storage/900");
  EXPECT_EQ(snapshot_state(), "superseded");
  auto retry = core::retire_superseded_upload_source(store(), as_root("root-a"), attempt(), RunningUpload().upload,
                                                     digest(), 900);
  ASSERT_FALSE(retry.has_value());
  expect_failure(retry.error(), LocalPlanningFailureKind::invalid_input);
  EXPECT_EQ(attempt_state(), "cancelled/source_superseded_before_storage/900");

  // What was written reads back on a fresh connection to the file.
  auto reopened = core::sql::Connection::open(dir_.file("sync-state.sqlite"), core::sql::OpenMode::read_write);
  ASSERT_TRUE(reopened.has_value());
  auto state = reopened->query_single_row(
      "SELECT state FROM operation_attempts WHERE root_key='root-a' AND operation_id='up-1' AND attempt_number=1", {},
      [](const core::sql::Row& row) { return row.text(0); });
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, "cancelled");
}

TEST_F(UploadSourceRetirementTest, the_probe_never_leaves_its_transaction_open_even_when_its_rollback_fails) {
  scene();
  const std::string before = snapshot();
  core::sql::fail_next_rollback_for_testing(conn());
  auto yes = core::probe_source_retirement(store(), as_root("root-a"), attempt(), RunningUpload().upload, digest());
  ASSERT_FALSE(yes.has_value());
  expect_failure(yes.error(), LocalPlanningFailureKind::store, StorePhase::rollback);
  EXPECT_FALSE(conn().in_transaction());

  // A refusal stays the refusal when the rollback after it fails.
  core::sql::fail_next_rollback_for_testing(conn());
  auto no = core::probe_source_retirement(store(), as_root("root-a"), attempt(2, 3), RunningUpload().upload,
                                          digest());
  ASSERT_FALSE(no.has_value());
  expect_failure(no.error(), LocalPlanningFailureKind::invalid_input);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(snapshot(), before);

  // The write lock is free: the retirement runs.
  EXPECT_TRUE(core::retire_superseded_upload_source(store(), as_root("root-a"), attempt(), RunningUpload().upload,
                                                    digest(), 900));
}

// Each operation refuses, changing nothing, once the stored state moved on.
struct RefusalCase {
  const char* name;
  std::string change;
  core::LeasedUploadAttempt attempt;
  core::UploadContentPayloadV1 reported;
  core::Digest32 digest;
  // Which of probe, retire and retire-or-block are asked.
  bool probe = true, retire = true, retire_or_block = true;
};

core::Digest32 filled_digest(std::uint8_t fill) {
  core::Digest32 d{};
  d.fill(fill);
  return d;
}

std::vector<RefusalCase> refusal_cases() {
  const core::LeasedUploadAttempt a{as_operation("up-1"), 1, 3};
  const auto u = RunningUpload().upload;
  const auto d = filled_digest(0x6d);
  auto other_size = u;
  other_size.snapshot_size = 11;
  RunningUpload large;
  large.sized(40u << 20);
  return {
      {"another source digest", "", a, u, filled_digest(0x6e)},
      {"another reported description", "", a, other_size, d},
      {"too large for one request", "", a, large.upload, d},
      {"another lease", "", {as_operation("up-1"), 1, 4}, u, d},
      {"another attempt", "", {as_operation("up-1"), 2, 3}, u, d},
      {"a lease beyond the stored range", "", {as_operation("up-1"), 1, std::uint64_t{1} << 63}, u, d},
      {"another operation", "", {as_operation("plan-up"), 1, 3}, u, d},
      {"a transfer checkpoint", NewerSaveScene::progress_of_an_earlier_attempt(), a, u, d},
      {"a receipt",
       "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) "
       "VALUES ('root-a','up-1','c','f','acknowledged');",
       a, u, d},
      {"echo answered", "UPDATE mutation_echo_expectations SET response_state='responded' WHERE operation_id='up-1';",
       a, u, d},
      {"attempt advanced a checkpoint", "UPDATE operation_attempts SET checkpoint_revision=1" + up_1_attempt, a, u, d},
      {"attempt no longer running", "UPDATE operation_attempts SET state='waiting_retry',not_before_unix_ms=5"
       + up_1_attempt, a, u, d},
      {"snapshot already superseded",
       "UPDATE stable_content_snapshots SET snapshot_state='superseded' WHERE sequence=6;", a, u, d, false, true,
       false},
      {"file saved again (probe only)", edited_again(), a, u, d, true, false, false},
  };
}

class UploadSourceRetirementRefusal : public UploadSourceRetirementTest,
                                      public ::testing::WithParamInterface<std::size_t> {};

TEST_P(UploadSourceRetirementRefusal, refuses_with_invalid_input_and_changes_nothing) {
  const RefusalCase c = refusal_cases()[GetParam()];
  SCOPED_TRACE(c.name);
  scene(c.change);
  const std::string before = snapshot();
  const auto root = as_root("root-a");
  const auto check = [&](const char* which, const std::optional<core::LocalPlanningFailure>& failure) {
    SCOPED_TRACE(which);
    ASSERT_TRUE(failure.has_value());
    expect_failure(*failure, LocalPlanningFailureKind::invalid_input);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(conn().in_transaction());
  };
  if (c.probe) {
    auto r = core::probe_source_retirement(store(), root, c.attempt, c.reported, c.digest);
    check("probe", r ? std::nullopt : std::optional(r.error()));
  }
  if (c.retire) {
    auto r = core::retire_superseded_upload_source(store(), root, c.attempt, c.reported, c.digest, 900);
    check("retire", r ? std::nullopt : std::optional(r.error()));
  }
  if (c.retire_or_block) {
    auto r = core::retire_or_block_upload_source(store(), root, c.attempt, c.reported, c.digest, 900);
    check("retire or block", r ? std::nullopt : std::optional(r.error()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadSourceRetirementRefusal,
                         ::testing::Range<std::size_t>(0, refusal_cases().size()));

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
