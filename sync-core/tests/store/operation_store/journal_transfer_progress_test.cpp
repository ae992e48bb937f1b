// Transfer figures of a root: bytes committed and expected, and how many
// downloads and uploads wait or run, read from the journal.

#include "store/operation_store/journal_transfer_progress.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "store/operation_store/journal_fixture.h"
#include "store/operation_store/journal_transfer_checkpoints.h"
#include "store/operation_store/running_upload_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

TEST(TransferProgressFigures, a_download_adds_its_state_total_and_done_bytes_saturating) {
  TransferDirectionProgress download;
  ASSERT_TRUE(add_hydration_progress(download, {true, 15, 5, false}, "running"));
  ASSERT_TRUE(add_hydration_progress(download, {false, 0, 3, false}, "waiting_retry"));
  ASSERT_TRUE(add_hydration_progress(download, {true, 4, 4, true}, "succeeded"));
  EXPECT_EQ(download, (TransferDirectionProgress{12, 19, 1, 1, 1}));

  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  TransferDirectionProgress full{max - 1, max, 0, 0, 0};
  ASSERT_TRUE(add_hydration_progress(full, {true, 10, 10, true}, "succeeded"));
  EXPECT_EQ(full.done_bytes, max);
  EXPECT_EQ(full.total_bytes, max);

  for (const char* state : {"succeeded", "no_such_state"}) {
    SCOPED_TRACE(state);
    TransferDirectionProgress untouched;
    auto refused = add_hydration_progress(untouched, {true, 15, 5, false}, state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().journal_category, "invalid_stored_data");
  }
}

class DownloadTransferProgress : public test::JournalStoreTest {
 protected:
  void SetUp() override {
    JournalStoreTest::SetUp();
    insert({task("h-1", 10)});
  }
  std::expected<TransferProgressSnapshot, StoreError> load(std::int64_t generation) {
    return load_transfer_progress(store(), root(), generation);
  }
};

TEST_F(DownloadTransferProgress, a_download_of_the_generation_counts_its_recorded_ranges) {
  exec("INSERT INTO transfer_checkpoints VALUES ('root-j','h-1','range',0,0,10,6,7,'fp',1)");
  auto current = load(3);
  ASSERT_TRUE(current) << current.error().describe();
  EXPECT_EQ(current->download, (TransferDirectionProgress{6, 10, 0, 1, 0}));
  EXPECT_EQ(current->upload, TransferDirectionProgress{});

  auto later = load(4);
  ASSERT_TRUE(later) << later.error().describe();
  EXPECT_EQ(later->download, TransferDirectionProgress{}) << "not fetched by a callback now";

  exec("UPDATE operation_attempts SET state='succeeded', finished_unix_ms=5");
  auto incomplete = load(3);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().journal_category, "invalid_stored_data");

  auto negative = load(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().journal_category, "invalid_operation");
}

class UploadTransferProgress : public test::RunningUploadTest {
 protected:
  std::expected<TransferProgressSnapshot, StoreError> load(std::int64_t generation = 5) {
    return load_transfer_progress(store(), test::as_root("root-a"), generation);
  }
  void record(std::uint64_t end) {
    auto r = record_upload_segment(
        store(), test::as_root("root-a"),
        UploadSegmentOutcome{attempt(), 0, 0, end, test::filled<32>(0xd0), std::nullopt});
    ASSERT_TRUE(r) << r.error().describe();
  }
};

TEST_F(UploadTransferProgress, a_queued_upload_of_an_earlier_generation_is_counted) {
  plan(test::reopenable_new_file_upload(10));
  auto queued = load();
  ASSERT_TRUE(queued) << queued.error().describe();
  EXPECT_EQ(queued->upload, (TransferDirectionProgress{0, 10, 0, 1, 0}));
  EXPECT_EQ(queued->download, TransferDirectionProgress{});
}

TEST_F(UploadTransferProgress, a_fully_committed_upload_counts_its_bytes_but_neither_queued_nor_active) {
  plan_and_claim(test::reopenable_new_file_upload(10));
  auto running = load();
  ASSERT_TRUE(running) << running.error().describe();
  EXPECT_EQ(running->upload, (TransferDirectionProgress{0, 10, 1, 0, 0}));

  record(10);
  auto complete = load();
  ASSERT_TRUE(complete) << complete.error().describe();
  EXPECT_EQ(complete->upload, (TransferDirectionProgress{10, 10, 0, 0, 0}));
}

TEST_F(UploadTransferProgress, an_upload_whose_source_moved_on_is_left_out) {
  plan_and_claim(test::reopenable_new_file_upload(10));
  exec("UPDATE local_objects SET current_modified_100ns=99");
  auto moved = load();
  ASSERT_TRUE(moved) << moved.error().describe();
  EXPECT_EQ(moved->upload, TransferDirectionProgress{});
}

TEST_F(UploadTransferProgress, more_bytes_committed_than_the_snapshot_is_invalid_stored_data) {
  plan_and_claim(test::reopenable_new_file_upload(10));
  record(10);
  exec("PRAGMA foreign_keys=OFF; UPDATE transfer_checkpoints SET logical_bytes=11; PRAGMA foreign_keys=ON");
  auto over = load();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().journal_category, "invalid_stored_data");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
