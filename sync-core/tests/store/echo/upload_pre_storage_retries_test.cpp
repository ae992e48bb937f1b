#include "store/echo/upload_pre_storage_retries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/echo/same_content_fixture.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::PreStorageTail;
using core::UploadAttemptRecord;

constexpr const char* invalidated = "source_invalidated_before_storage";
constexpr const char* transport = "preparation_transport_before_storage";

UploadAttemptRecord running(std::int64_t n, std::int64_t retries, std::int64_t checkpoint = 0) {
  return {n, "running", std::nullopt, retries, n * 10, 1000, std::nullopt, checkpoint, std::nullopt};
}
UploadAttemptRecord waiting(std::int64_t n, std::int64_t retries, std::optional<std::string> category = invalidated) {
  return {n, "waiting_retry", std::move(category), retries, n * 10, 1000, std::nullopt, 0, 5000};
}
UploadAttemptRecord cancelled(std::int64_t n, std::int64_t retries, const char* category) {
  return {n, "cancelled", category, retries, n * 10, 1000, 2000, 0, std::nullopt};
}

TEST(UploadPreStorageRetries, attempts_follow_pre_storage_pattern_for_each_expected_ending) {
  struct Case {
    const char* name;
    std::vector<UploadAttemptRecord> attempts;
    PreStorageTail tail;
    bool holds;
  };
  auto equal_leases = std::vector{waiting(1, 1), running(2, 1)};
  equal_leases[1].lease_generation = 10;
  auto unleased = std::vector{running(1, 0)};
  unleased[0].lease_generation.reset();
  auto unstarted = std::vector{running(1, 0)};
  unstarted[0].started_unix_ms.reset();
  auto no_wait_time = std::vector{waiting(1, 1), running(2, 1)};
  no_wait_time[0].not_before_unix_ms.reset();
  auto running_with_wait_time = std::vector{running(1, 0)};
  running_with_wait_time[0].not_before_unix_ms = 5000;
  auto misnumbered = std::vector{waiting(1, 1), running(3, 1)};
  const std::vector<Case> cases = {
      {"one running attempt", {running(1, 0)}, PreStorageTail::running, true},
      {"one running attempt, progress expected", {running(1, 0)}, PreStorageTail::running_with_progress, false},
      {"three retries, then running",
       {waiting(1, 1), waiting(2, 2, transport), waiting(3, 3), running(4, 3)}, PreStorageTail::running, true},
      {"four retries, then running",
       {waiting(1, 1), waiting(2, 2), waiting(3, 3), waiting(4, 4), running(5, 4)}, PreStorageTail::running, false},
      {"six attempts",
       {waiting(1, 1), waiting(2, 2), waiting(3, 3), running(4, 3), running(5, 3), running(6, 3)},
       PreStorageTail::running, false},
      {"superseded once, then running",
       {cancelled(1, 0, "local_mutation_superseded"), running(2, 0)}, PreStorageTail::running, true},
      {"superseded once as the last attempt",
       {cancelled(1, 0, "local_mutation_superseded")}, PreStorageTail::running, false},
      {"equal lease generations", equal_leases, PreStorageTail::running, false},
      {"attempt without a lease", unleased, PreStorageTail::running, false},
      {"attempt never started", unstarted, PreStorageTail::running, false},
      {"attempts not numbered from 1 on", misnumbered, PreStorageTail::running, false},
      {"a wait without its time", no_wait_time, PreStorageTail::running, false},
      {"a running attempt with a wait time", running_with_wait_time, PreStorageTail::running, false},
      {"progress on an earlier attempt",
       {running(1, 0, 3), running(2, 0)}, PreStorageTail::running_with_progress, false},
      {"progress on the last attempt after a retry",
       {waiting(1, 1), running(2, 1, 3)}, PreStorageTail::running_with_progress, true},
      {"progress on the last attempt, plain running expected",
       {waiting(1, 1), running(2, 1, 3)}, PreStorageTail::running, false},
      {"waiting after a pre-storage failure", {waiting(1, 1)}, PreStorageTail::waiting_retry, true},
      {"waiting with the retry count not raised", {waiting(1, 2)}, PreStorageTail::waiting_retry, false},
      {"waiting after an interruption", {waiting(1, 1, "interrupted"), running(2, 1)}, PreStorageTail::running,
       false},
      {"the fourth retry waiting",
       {waiting(1, 1), waiting(2, 2), waiting(3, 3), waiting(4, 4)}, PreStorageTail::waiting_retry, false},
      {"cancelled as superseded after a retry, count kept",
       {waiting(1, 1), cancelled(2, 1, "source_superseded_before_storage")}, PreStorageTail::superseded, true},
      {"cancelled as superseded after a retry, count raised",
       {waiting(1, 1), cancelled(2, 2, "source_superseded_before_storage")}, PreStorageTail::superseded, true},
      {"cancelled as superseded, count two ahead",
       {waiting(1, 1), cancelled(2, 3, "source_superseded_before_storage")}, PreStorageTail::superseded, false},
      {"cancelled for another reason", {cancelled(1, 0, "quota")}, PreStorageTail::superseded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::attempts_follow_pre_storage_pattern(c.attempts, c.tail), c.holds);
  }
}

class UploadPreStorageRetriesStoreTest : public SameContentProofTest {};

// The upload up-1 of the fixture, running its first attempt, is not proven
// to be the upload planned from its file's content observation, so nothing
// is classified.
TEST_F(UploadPreStorageRetriesStoreTest, classify_upload_pre_storage_retries_answers_no_outside_a_proven_lineage) {
  seed_same_content();
  writer_echo();
  for (auto tail : {PreStorageTail::running, PreStorageTail::waiting_retry, PreStorageTail::superseded,
                    PreStorageTail::running_with_progress}) {
    auto r = core::classify_upload_pre_storage_retries(conn(), "root-a", "up-1", tail);
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_FALSE(*r);
  }
  auto unknown = core::classify_upload_pre_storage_retries(conn(), "root-a", "up-9", PreStorageTail::running);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().describe();
  EXPECT_FALSE(*unknown);
}

TEST_F(UploadPreStorageRetriesStoreTest, classify_upload_pre_storage_retries_passes_a_broken_echo_column_on) {
  seed_same_content();
  writer_echo();
  run(loose("CREATE TEMP TABLE mutation_echo_expectations AS SELECT * FROM main.mutation_echo_expectations;"
            "UPDATE temp.mutation_echo_expectations SET local_object_id='not bytes';"));
  auto r = core::classify_upload_pre_storage_retries(conn(), "root-a", "up-1", PreStorageTail::running);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_database()) << r.error().describe();
  EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
  EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::sqlite);
  EXPECT_FALSE(r.error().database.sqlite_code.has_value());
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
