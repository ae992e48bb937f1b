#include "stable_snapshot/upload_checksums.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "model/digest.h"
#include "sim/oplock_driver.h"
#include "sim/sim_test.h"
#include "stable_snapshot/sealed_source_state.h"
#include "support/held_source.h"
#include "support/snapshot_events.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::step;
using test::all_sharing;

using test::bytes_of;
// Another process opens the file and writes to it when the reader starts its
// `nth` read.
class WriterOnRead final : public SnapshotHook {
 public:
  WriterOnRead(winsim::Machine& sim, int nth) : sim_(sim), nth_(nth) {}
  void observe(const SnapshotEvent& event) override {
    const auto* s = std::get_if<SnapshotStepEvent>(&event);
    if (s && s->stage == SnapshotStage::read && !s->category && ++reads_ == nth_) {
      writer_ = test::write_elsewhere(sim_, u"C:\\Sync\\file.bin");
    }
  }
  ~WriterOnRead() override {
    if (writer_ != nullptr) win::CloseHandle(writer_);
  }
  int reads() const { return reads_; }

 private:
  winsim::Machine& sim_;
  int nth_;
  int reads_ = 0;
  win::HANDLE writer_ = nullptr;
};

class UploadChecksums : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
  }
  std::unique_ptr<test::HeldSource> hold(std::string_view bytes) {
    sim().write_file(u"C:\\Sync\\file.bin", bytes);
    auto source = test::HeldSource::open("C:\\Sync", "file.bin");
    EXPECT_TRUE(source);
    return source;
  }
  std::expected<PreparedUploadSource, UploadSourceFailure> prepare(std::unique_ptr<test::HeldSource> source,
                                                                   std::shared_ptr<SnapshotHook> hook,
                                                                   std::stop_token cancel = {}) {
    auto expectation = test::expectation_for(source->source_identity());
    return prepare_upload_source(std::move(source), std::move(expectation), cancel, std::move(hook));
  }
};

TEST_F(UploadChecksums, the_pass_gives_the_md5_of_the_file_and_leaves_the_reader_at_the_start) {
  const std::string bytes = test::patterned(2 * 1'048'576 + 1234);
  auto prepared = prepare(hold(bytes), new_noop_hook());
  ASSERT_TRUE(prepared) << word(prepared.error().category);
  EXPECT_FALSE(prepared->multipart);
  EXPECT_FALSE(prepared->large);
  EXPECT_FALSE(prepared->contract);
  EXPECT_EQ(prepared->whole_md5, core::md5(bytes_of(bytes)));
  EXPECT_EQ(prepared->size, bytes.size());
  EXPECT_EQ(prepared->upload_id, "upload-1");
  ProtectedReader& reader = prepared->state->reader;
  EXPECT_EQ(reader.position(), 0u);
  EXPECT_EQ(reader.remaining(), bytes.size());
  EXPECT_EQ(test::oplock_owner_threads(), 1);

  // Read again from the same reader, the parts see the same bytes.
  std::string again;
  for (;;) {
    auto chunk = reader.next_chunk();
    ASSERT_TRUE(chunk);
    if (!*chunk) break;
    again.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
  EXPECT_TRUE(again == bytes);
  EXPECT_FALSE(read_first_snapshot_failure(*prepared->state));
  prepared->state.reset();
  EXPECT_EQ(test::oplock_owner_threads(), 0);
  EXPECT_EQ(winsim::pending_oplocks(), 0u);
}

TEST_F(UploadChecksums, an_empty_file_has_the_md5_of_no_bytes) {
  auto prepared = prepare(hold(""), new_noop_hook());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(core::hex_lower(prepared->whole_md5), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(prepared->state->reader.remaining(), 0u);
}

TEST_F(UploadChecksums, a_process_writing_the_file_mid_pass_loses_the_read_cache) {
  auto hook = std::make_shared<WriterOnRead>(sim(), 2);
  auto prepared = prepare(hold(test::patterned(3 * 1'048'576)), hook);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().category, SnapshotFailureCategory::read_cache_lost);
  EXPECT_EQ(prepared.error().upload_id, "upload-1");
  EXPECT_EQ(hook->reads(), 2);
  EXPECT_EQ(test::oplock_owner_threads(), 0);
  EXPECT_EQ(winsim::pending_oplocks(), 0u);
}

TEST_F(UploadChecksums, the_first_failure_stays_readable_from_the_shared_state) {
  auto log = std::make_shared<test::EventLog>();
  auto prepared = prepare(hold(test::patterned(4096)), log);
  ASSERT_TRUE(prepared);
  const win::HANDLE writer = test::write_elsewhere(sim(), u"C:\\Sync\\file.bin");
  auto chunk = prepared->state->reader.next_chunk();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error(), SnapshotFailureCategory::read_cache_lost);
  const auto first = read_first_snapshot_failure(*prepared->state);
  ASSERT_TRUE(first);
  const auto* completion = std::get_if<OplockCompletionEvent>(&*first);
  ASSERT_NE(completion, nullptr);
  EXPECT_EQ(completion->category, SnapshotFailureCategory::read_cache_lost);
  // Later failures are told to the caller's hook but do not replace it.
  EXPECT_TRUE(log->saw(step(SnapshotStage::revalidate, SnapshotFailureCategory::read_cache_lost)));
  EXPECT_EQ(read_first_snapshot_failure(*prepared->state), first);
  win::CloseHandle(writer);
}

TEST_F(UploadChecksums, a_source_that_is_not_the_planned_one_is_refused_before_any_read) {
  struct Case {
    const char* name;
    void (*change)(UploadSourceExpectation&);
  };
  const Case cases[] = {
      {"size", [](UploadSourceExpectation& e) { e.facts.size += 1; }},
      {"last write", [](UploadSourceExpectation& e) { e.facts.modified += 1; }},
      {"zero generation", [](UploadSourceExpectation& e) { e.generation = 0; }},
      {"other parent", [](UploadSourceExpectation& e) { e.facts.parent_is_directory = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = hold("planned");
    auto expectation = test::expectation_for(source->source_identity());
    c.change(expectation);
    auto recording = RecordingHook::create(nullptr);
    auto prepared = prepare_upload_source(std::move(source), std::move(expectation), {}, recording);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().category, SnapshotFailureCategory::superseded);
    EXPECT_EQ(recording->first_failure(), SnapshotEvent(step(SnapshotStage::open, SnapshotFailureCategory::superseded,
                                                             SnapshotFailureReason::writer_binding)));
    EXPECT_EQ(test::oplock_owner_threads(), 0);
  }
}

TEST_F(UploadChecksums, a_file_changed_behind_the_simulator_is_superseded_by_the_recheck) {
  auto source = hold(test::patterned(4096));
  const auto host = sim().host_path(u"C:\\Sync\\file.bin");
  ASSERT_TRUE(host);
  // Changed outside every simulated open: no oplock breaks, the re-check
  // sees the new last-write time.
  ASSERT_EQ(::truncate(host->c_str(), 100), 0);
  auto log = std::make_shared<test::EventLog>();
  auto prepared = prepare(std::move(source), log);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().category, SnapshotFailureCategory::superseded);
  EXPECT_TRUE(log->saw(step(SnapshotStage::revalidate, SnapshotFailureCategory::superseded,
                            SnapshotFailureReason::candidate_modified)));
  EXPECT_EQ(test::oplock_owner_threads(), 0);
}

TEST_F(UploadChecksums, a_cancelled_pass_records_the_cancel_then_the_hash) {
  // On the heap: GCC 12 warns falsely about a stop source on the stack.
  auto stop = std::make_shared<std::stop_source>();
  stop->request_stop();
  auto log = std::make_shared<test::EventLog>();
  auto prepared = prepare(hold("abc"), log, stop->get_token());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().category, SnapshotFailureCategory::cancelled);
  const auto steps = log->steps();
  const auto at = std::find(steps.begin(), steps.end(), step(SnapshotStage::cancel, SnapshotFailureCategory::cancelled));
  ASSERT_NE(at, steps.end());
  ASSERT_NE(at + 1, steps.end());
  EXPECT_EQ(at[1], step(SnapshotStage::hash, SnapshotFailureCategory::cancelled));
  EXPECT_EQ(test::oplock_owner_threads(), 0);
}

TEST(UploadGeometry, one_request_up_to_500_mib_then_250_mib_parts) {
  struct Case {
    std::uint64_t size;
    bool multipart;
    std::uint64_t part_size;
    std::uint64_t part_count;
  };
  const Case cases[] = {
      {0, false, 1, 1},
      {1, false, 1, 1},
      {524'288'000, false, 524'288'000, 1},
      {524'288'001, true, 262'144'000, 3},
      {786'432'000, true, 262'144'000, 3},
      {786'432'001, true, 262'144'000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const UploadGeometry g = upload_geometry(c.size);
    EXPECT_EQ(g.multipart, c.multipart);
    EXPECT_EQ(g.part_size, c.part_size);
    EXPECT_EQ(g.part_count, c.part_count);
  }
}

TEST(PartDigestChain, records_each_part_with_its_digests_and_refuses_bytes_past_it) {
  const std::string bytes = "0123456789";
  PartDigestChain chain(bytes.size());
  EXPECT_EQ(chain.feed(bytes_of(bytes).first(4)), snapshot_go_on);
  EXPECT_EQ(chain.prefix().range_count(), 0u);
  EXPECT_EQ(chain.feed(bytes_of(bytes).subspan(4)), snapshot_go_on);
  EXPECT_EQ(chain.prefix().range_count(), 1u);
  core::ContentDigestAccumulator expected;
  ASSERT_TRUE(expected.update_range(0, 0, 10, core::sha256(bytes), core::md5(bytes_of(bytes))));
  EXPECT_EQ(chain.prefix().finish_copy(), expected.finish_copy());
  EXPECT_EQ(chain.feed(bytes_of("x")), static_cast<std::uint8_t>(SnapshotFailureCategory::superseded));

  PartDigestChain empty(0);
  EXPECT_EQ(empty.part_size(), 1u);
  EXPECT_EQ(empty.feed(bytes_of("x")), static_cast<std::uint8_t>(SnapshotFailureCategory::superseded));
  EXPECT_EQ(empty.prefix().range_count(), 0u);
}

TEST_F(UploadChecksums, advancing_the_chain_needs_a_reader_at_the_start_and_a_part_boundary) {
  const std::string bytes = test::patterned(3 * 1'048'576);
  auto prepared = prepare(hold(bytes), new_noop_hook());
  ASSERT_TRUE(prepared);
  ProtectedReader& reader = prepared->state->reader;
  // Inside the one part of a single upload.
  auto inside = advance_chain_to(reader, 1'048'576);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), SnapshotFailureCategory::restart_required);
  // Not at the start any more.
  auto moved = advance_chain_to(reader, 0);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), SnapshotFailureCategory::restart_required);
  ASSERT_EQ(reader.restart(), snapshot_go_on);
  auto start = advance_chain_to(reader, 0);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->range_count(), 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
