#include "stable_snapshot/oplock_owner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "sim/oplock_driver.h"
#include "sim/sim_test.h"
#include "support/snapshot_events.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::step;
using test::all_sharing;
constexpr auto lost = static_cast<std::uint8_t>(SnapshotFailureCategory::read_cache_lost);
constexpr auto unavailable = static_cast<std::uint8_t>(SnapshotFailureCategory::access_unavailable);

class OplockOwner : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    sim().write_file(u"C:\\Sync\\a.bin", "alpha");
    file_ = win::CreateFileW(u"C:\\Sync\\a.bin", win::GENERIC_READ, all_sharing, nullptr, win::OPEN_EXISTING,
                             win::FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file_, win::INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    win::CloseHandle(file_);
    SimTest::TearDown();
  }
  win::HANDLE open_for_writing() {
    return sim().open_as(7001, u"C:\\Sync\\a.bin", win::GENERIC_WRITE, all_sharing);
  }

  win::HANDLE file_ = nullptr;
  std::shared_ptr<test::EventLog> log_ = std::make_shared<test::EventLog>();
};

TEST_F(OplockOwner, the_owner_thread_holds_the_request_until_the_guard_is_released) {
  {
    auto guard = spawn_oplock_owner(file_, log_);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->pending());
    EXPECT_EQ(test::oplock_owner_threads(), 1);
    EXPECT_EQ(guard->poll_break(), snapshot_go_on);
    EXPECT_EQ(winsim::pending_oplocks(), 1u);
  }
  // Released while holding: cancelled, waited for, and the thread joined.
  EXPECT_EQ(test::oplock_owner_threads(), 0);
  EXPECT_EQ(winsim::pending_oplocks(), 0u);
  const std::vector<SnapshotStepEvent> expected{step(SnapshotStage::oplock), step(SnapshotStage::cancel),
                                                step(SnapshotStage::oplock, SnapshotFailureCategory::cancelled)};
  EXPECT_EQ(log_->steps(), expected);
}

// Write access elsewhere does not keep the oplock away: the other handle's
// first write is what ends it.
TEST_F(OplockOwner, a_file_open_for_writing_elsewhere_gets_the_oplock_until_it_is_written) {
  const win::HANDLE writer = open_for_writing();
  {
    auto guard = spawn_oplock_owner(file_, log_);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->poll_break(), snapshot_go_on);
    win::DWORD written = 0;
    ASSERT_TRUE(win::WriteFile(writer, "a", 1, &written, nullptr));
    EXPECT_EQ(guard->poll_break(), lost);
  }
  EXPECT_EQ(test::oplock_owner_threads(), 0);
  win::CloseHandle(writer);
}

TEST_F(OplockOwner, another_process_writing_breaks_the_oplock) {
  auto guard = spawn_oplock_owner(file_, log_);
  ASSERT_TRUE(guard);
  const win::HANDLE writer = test::write_elsewhere(sim(), u"C:\\Sync\\a.bin");
  EXPECT_EQ(guard->poll_break(), lost);
  EXPECT_FALSE(guard->pending());
  ASSERT_EQ(log_->completions().size(), 1u);
  const OplockCompletionEvent done = log_->completions()[0];
  EXPECT_TRUE(done.output_valid);
  EXPECT_EQ(done.original_level, 1);
  EXPECT_EQ(done.new_level, 0);
  EXPECT_EQ(done.original_read_cache, true);
  EXPECT_EQ(done.new_read_cache, false);
  EXPECT_EQ(done.acknowledgement_required, false);
  EXPECT_EQ(done.completion_status, 0);
  EXPECT_EQ(done.category, SnapshotFailureCategory::read_cache_lost);
  // It stays broken, and a completed request needs no cancel.
  EXPECT_EQ(guard->poll_break(), lost);
  guard->cancel_request();
  EXPECT_FALSE(log_->saw(step(SnapshotStage::cancel)));
  EXPECT_EQ(test::oplock_owner_threads(), 0);
  win::CloseHandle(writer);
}

TEST_F(OplockOwner, only_a_whole_reply_that_drops_read_caching_is_a_break) {
  struct Case {
    const char* name;
    win::DWORD bytes;
    win::WORD version;
    win::DWORD original;
    win::DWORD next;
    win::DWORD flags;
    win::NTSTATUS status;
    std::uint8_t expected;
    std::uint8_t completion_status;
  };
  const Case cases[] = {
      {"a proper break", 24, 1, 1, 0, 0, win::STATUS_SUCCESS, lost, 0},
      {"a break to read-handle", 24, 1, 3, 2, 0, win::STATUS_SUCCESS, lost, 0},
      {"short", 16, 1, 1, 0, 0, win::STATUS_SUCCESS, unavailable, 0},
      {"another version", 24, 2, 1, 0, 0, win::STATUS_SUCCESS, unavailable, 0},
      {"level above 7", 24, 1, 9, 0, 0, win::STATUS_SUCCESS, unavailable, 0},
      {"flags above 7", 24, 1, 1, 0, 8, win::STATUS_SUCCESS, unavailable, 0},
      {"keeps read caching", 24, 1, 3, 1, 0, win::STATUS_SUCCESS, unavailable, 0},
      {"aborted", 0, 1, 1, 0, 0, win::STATUS_CANCELLED, unavailable, 1},
      {"failed", 0, 1, 1, 0, 0, win::STATUS_ACCESS_DENIED, unavailable, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<test::EventLog>();
    auto guard = spawn_oplock_owner(file_, log);
    ASSERT_TRUE(guard);
    win::REQUEST_OPLOCK_OUTPUT_BUFFER out{};
    out.StructureVersion = c.version;
    out.StructureLength = 24;
    out.OriginalOplockLevel = c.original;
    out.NewOplockLevel = c.next;
    out.Flags = c.flags;
    std::array<std::uint8_t, 24> bytes{};
    std::memcpy(bytes.data(), &out, sizeof out);
    ASSERT_EQ(winsim::complete_oplock(u"C:\\Sync\\a.bin", bytes, c.bytes, c.status), 1u);
    EXPECT_EQ(guard->poll_break(), c.expected);
    ASSERT_EQ(log->completions().size(), 1u);
    EXPECT_EQ(log->completions()[0].completion_status, c.completion_status);
    EXPECT_EQ(log->completions()[0].output_valid, c.expected == lost || std::string_view(c.name) == "keeps read caching");
  }
  EXPECT_EQ(test::oplock_owner_threads(), 0);
}

TEST_F(OplockOwner, a_guard_moves_to_another_thread_and_is_released_there) {
  auto guard = spawn_oplock_owner(file_, log_);
  ASSERT_TRUE(guard);
  std::uint8_t polled = 0;
  std::thread worker([&, g = std::move(*guard)]() mutable {
    polled = g.poll_break();
  });
  worker.join();
  EXPECT_EQ(polled, snapshot_go_on);
  EXPECT_EQ(test::oplock_owner_threads(), 0);
  EXPECT_EQ(winsim::pending_oplocks(), 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
