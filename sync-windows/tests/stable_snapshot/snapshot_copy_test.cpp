#include "stable_snapshot/snapshot_copy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "model/digest.h"
#include "sim/oplock_driver.h"
#include "sim/sim_test.h"
#include "stable_snapshot/snapshot_binding.h"
#include "support/held_source.h"
#include "support/snapshot_events.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::step;
using test::all_sharing;
constexpr auto superseded = static_cast<std::uint8_t>(SnapshotFailureCategory::superseded);
constexpr auto lost = static_cast<std::uint8_t>(SnapshotFailureCategory::read_cache_lost);
constexpr auto unavailable = static_cast<std::uint8_t>(SnapshotFailureCategory::access_unavailable);
constexpr auto cancelled = static_cast<std::uint8_t>(SnapshotFailureCategory::cancelled);

using test::bytes_of;
class SnapshotCopy : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    sim().make_directory(u"C:\\Saved");
  }
  void TearDown() override {
    if (destination_ != nullptr) win::CloseHandle(destination_);
    SimTest::TearDown();
  }
  // The file at C:\Sync\file.bin held open, with the binding the store would
  // have recorded for exactly these bytes.
  std::unique_ptr<test::HeldSource> hold(const std::string& bytes) {
    sim().write_file(u"C:\\Sync\\file.bin", bytes);
    auto source = test::HeldSource::open("C:\\Sync", "file.bin");
    EXPECT_TRUE(source);
    binding_ = test::snapshot_binding_of(*source, bytes);
    if (destination_ == nullptr) {
      destination_ =
          win::CreateFileW(u"C:\\Saved\\copy.bin", win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW, 0, nullptr);
      EXPECT_NE(destination_, win::INVALID_HANDLE_VALUE);
    }
    return source;
  }
  // Compared by size and digest: a failure message never prints megabytes.
  std::pair<std::size_t, std::string> copied() {
    const std::string bytes = sim().read_host_file(u"C:\\Saved\\copy.bin");
    return {bytes.size(), core::hex_lower(core::sha256(bytes))};
  }
  static std::pair<std::size_t, std::string> summary(const std::string& bytes) {
    return {bytes.size(), core::hex_lower(core::sha256(bytes))};
  }

  SnapshotCopyBinding binding_;
  win::HANDLE destination_ = nullptr;
  std::uint8_t destination_failed_ = 0;
};

TEST_F(SnapshotCopy, copies_the_file_byte_for_byte_and_leaves_no_owner_thread) {
  const std::string bytes = test::patterned(2 * 1'048'576 + 77);
  auto log = std::make_shared<test::EventLog>();
  auto source = hold(bytes);
  EXPECT_EQ(copy_stable_snapshot(std::move(source), binding_, destination_, destination_failed_, log), snapshot_go_on);
  EXPECT_EQ(copied(), summary(bytes));
  EXPECT_EQ(destination_failed_, 0);
  EXPECT_TRUE(log->saw(step(SnapshotStage::hash)));
  EXPECT_EQ(test::oplock_owner_threads(), 0);
  EXPECT_EQ(winsim::pending_oplocks(), 0u);
}

TEST_F(SnapshotCopy, a_copy_from_the_root_opens_the_bound_path_itself) {
  const std::string bytes = test::patterned(1'048'576 + 3);
  hold(bytes).reset();  // only the binding is kept
  auto anchor = open_root_anchor("C:\\Sync");
  ASSERT_TRUE(anchor);
  EXPECT_EQ(copy_stable_snapshot(*anchor, binding_, destination_, destination_failed_, nullptr), snapshot_go_on);
  EXPECT_EQ(copied(), summary(bytes));
  EXPECT_EQ(winsim::pending_oplocks(), 0u);

  // A source that cannot be opened ends the run before anything is read:
  // unavailable when access is refused, superseded when it is gone.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::uint8_t category;
  };
  const Case cases[] = {
      {"access denied", [&] { sim().fail_next("CreateFileW", 1, -1, win::ERROR_ACCESS_DENIED); }, unavailable},
      {"gone", [&] { ASSERT_EQ(sim().explorer_delete(u"C:\\Sync\\file.bin"), 0u); }, superseded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto log = std::make_shared<test::EventLog>();
    EXPECT_EQ(copy_stable_snapshot(*anchor, binding_, destination_, destination_failed_, log), c.category);
    EXPECT_EQ(log->steps(), std::vector<SnapshotStepEvent>{step(SnapshotStage::open,
                                                                static_cast<SnapshotFailureCategory>(c.category))});
  }
  // A cancelled run looks at nothing.
  auto stop = std::make_shared<std::stop_source>();
  stop->request_stop();
  EXPECT_EQ(copy_stable_snapshot_cancellable(*anchor, binding_, destination_, destination_failed_,
                                             SnapshotCancellation{stop->get_token(), nullptr}, nullptr),
            cancelled);
  EXPECT_EQ(copied(), summary(bytes));
}

TEST_F(SnapshotCopy, an_empty_file_copies_as_empty_input) {
  auto source = hold("");
  EXPECT_EQ(copy_stable_snapshot(std::move(source), binding_, destination_, destination_failed_, nullptr),
            snapshot_go_on);
  EXPECT_EQ(copied(), summary(""));
}

TEST_F(SnapshotCopy, a_source_that_differs_from_the_binding_is_refused_before_any_byte) {
  struct Case {
    const char* name;
    void (*change)(SnapshotCopyBinding&);
  };
  const Case cases[] = {
      {"content not known", [](SnapshotCopyBinding& b) { b.content_known = false; }},
      {"size", [](SnapshotCopyBinding& b) { b.facts.size += 1; }},
      {"last write", [](SnapshotCopyBinding& b) { b.facts.modified -= 1; }},
      {"path", [](SnapshotCopyBinding& b) { b.relative_path = "other.bin"; }},
      {"root", [](SnapshotCopyBinding& b) { b.root_key = core::PlatformKey{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = hold("0123456789");
    c.change(binding_);
    auto log = std::make_shared<test::EventLog>();
    EXPECT_EQ(copy_stable_snapshot(std::move(source), binding_, destination_, destination_failed_, log), superseded);
    EXPECT_EQ(log->steps(), std::vector<SnapshotStepEvent>{step(SnapshotStage::open, SnapshotFailureCategory::superseded)});
    EXPECT_EQ(copied(), summary(""));
    EXPECT_EQ(test::oplock_owner_threads(), 0);
    win::CloseHandle(std::exchange(destination_, nullptr));
    sim().explorer_delete(u"C:\\Saved\\copy.bin");
  }
}

TEST_F(SnapshotCopy, a_lock_taken_in_the_middle_breaks_the_oplock_and_leaves_a_partial_copy) {
  auto source = hold(test::patterned(3 * 1'048'576));
  win::HANDLE writer = nullptr;
  // The second re-check comes after the first MiB was copied.
  source->on_recheck = [&](int n) {
    if (n == 2) writer = test::lock_elsewhere(sim(), u"C:\\Sync\\file.bin");
  };
  auto recording = RecordingHook::create(nullptr);
  EXPECT_EQ(copy_stable_snapshot(std::move(source), binding_, destination_, destination_failed_, recording), lost);
  EXPECT_EQ(copied().first, 1'048'576u);
  EXPECT_EQ(destination_failed_, 0);
  ASSERT_TRUE(recording->first_failure());
  EXPECT_TRUE(std::holds_alternative<OplockCompletionEvent>(*recording->first_failure()));
  EXPECT_EQ(test::oplock_owner_threads(), 0);
  win::CloseHandle(writer);
}

TEST_F(SnapshotCopy, a_full_destination_volume_fails_the_destination) {
  auto source = hold(test::patterned(4096));
  sim().fail_next("WriteFile", 1, win::FALSE, win::ERROR_DISK_FULL);
  EXPECT_EQ(copy_stable_snapshot(std::move(source), binding_, destination_, destination_failed_, nullptr), unavailable);
  EXPECT_EQ(destination_failed_, 2);
  EXPECT_EQ(test::oplock_owner_threads(), 0);
}

TEST_F(SnapshotCopy, content_other_than_expected_is_superseded_after_the_copy) {
  auto source = hold("the bytes on disk");
  binding_.expected_md5[0] ^= 1;
  auto log = std::make_shared<test::EventLog>();
  EXPECT_EQ(copy_stable_snapshot(std::move(source), binding_, destination_, destination_failed_, log), superseded);
  EXPECT_EQ(log->steps().back(), step(SnapshotStage::hash, SnapshotFailureCategory::superseded));
}

TEST_F(SnapshotCopy, a_cancelled_token_or_a_closed_gate_ends_the_run) {
  // On the heap: GCC 12 warns falsely about a stop source on the stack.
  auto stop = std::make_shared<std::stop_source>();
  stop->request_stop();
  const SnapshotCancellation by_token{stop->get_token(), nullptr};
  auto first = hold("abc");
  EXPECT_EQ(copy_stable_snapshot_cancellable(std::move(first), binding_, destination_, destination_failed_, by_token,
                                             nullptr),
            cancelled);
  win::CloseHandle(std::exchange(destination_, nullptr));
  sim().explorer_delete(u"C:\\Saved\\copy.bin");

  // The gate closes after the first re-check, while the copy runs.
  bool open = true;
  const SnapshotCancellation by_gate{{}, [&] { return open; }};
  auto source = hold(test::patterned(2 * 1'048'576));
  source->on_recheck = [&](int) { open = false; };
  EXPECT_EQ(copy_stable_snapshot_cancellable(std::move(source), binding_, destination_, destination_failed_, by_gate,
                                             nullptr),
            cancelled);
  EXPECT_EQ(test::oplock_owner_threads(), 0);
}

TEST_F(SnapshotCopy, the_digest_only_run_gives_size_and_digests) {
  const std::string bytes = test::patterned(1'048'576 + 5);
  auto snapshot = digest_stable_snapshot(hold(bytes), binding_, "file.bin", {}, nullptr);
  ASSERT_TRUE(snapshot) << word(snapshot.error());
  EXPECT_EQ(snapshot->size, bytes.size());
  EXPECT_EQ(snapshot->sha256, core::sha256(bytes));
  EXPECT_EQ(snapshot->md5, core::md5(bytes_of(bytes)));
  EXPECT_EQ(digest_stable_snapshot(hold(bytes), binding_, "elsewhere.bin", {}, nullptr).error(),
            SnapshotFailureCategory::superseded);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
