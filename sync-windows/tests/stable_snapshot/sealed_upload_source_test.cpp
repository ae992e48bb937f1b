#include "stable_snapshot/sealed_upload_source.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "model/digest.h"
#include "sim/oplock_driver.h"
#include "sim/sim_test.h"
#include "support/held_source.h"
#include "support/snapshot_events.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::all_sharing;

using test::bytes_of;
// Throws out of the reader's first read event: a holder of the shared
// state's lock that fails half-way.
class ThrowOnRead final : public SnapshotHook {
 public:
  void observe(const SnapshotEvent& event) override {
    const auto* s = std::get_if<SnapshotStepEvent>(&event);
    if (armed && s && s->stage == SnapshotStage::read && !s->category) throw std::runtime_error("hook failed");
  }
  bool armed = false;
};

class SealedUpload : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
  }
  // A prepared single upload of `bytes` and the whole-file request for it.
  SealedUploadSource prepare(const std::string& bytes, std::shared_ptr<SnapshotHook> hook = nullptr) {
    sim().write_file(u"C:\\Sync\\file.bin", bytes);
    auto source = test::HeldSource::open("C:\\Sync", "file.bin");
    EXPECT_TRUE(source);
    auto expectation = test::expectation_for(source->source_identity());
    auto prepared = prepare_upload_source(std::move(source), std::move(expectation), {}, std::move(hook));
    EXPECT_TRUE(prepared);
    SealedUploadSource sealed = SealedUploadSource::of(*prepared);
    request_.upload_id = sealed.upload_id;
    request_.facts = sealed.facts;
    request_.size = sealed.size;
    request_.expected_md5 = sealed.whole_md5;
    request_.end = sealed.size;
    request_.attempt_binding = core::sha256("attempt 1");
    return sealed;
  }
  static std::string drain(PartBodyStream& stream) {
    std::string out;
    for (;;) {
      auto chunk = next_part_chunk(stream);
      EXPECT_TRUE(chunk);
      if (!chunk || !*chunk) return out;
      out.append((*chunk)->begin(), (*chunk)->end());
    }
  }

  PartRequest request_;
};

TEST_F(SealedUpload, a_whole_file_upload_is_read_sealed_and_confirmed_from_the_one_reader) {
  const std::string bytes = test::patterned(2 * 1'048'576 + 10);
  const SealedUploadSource source = prepare(bytes);
  EXPECT_TRUE(is_whole_file_request(request_, source.size));
  auto permit = arm_writer(source, request_);
  ASSERT_TRUE(permit);
  PartBodyStream body = body_of(*permit);
  EXPECT_TRUE(drain(body) == bytes);
  auto sealed = seal_part(*permit);
  ASSERT_TRUE(sealed) << word(sealed.error());
  EXPECT_EQ(sealed->sha256, core::sha256(bytes));
  EXPECT_EQ(sealed->md5, core::md5(bytes_of(bytes)));
  EXPECT_EQ(sealed->length, bytes.size());

  core::ContentDigestAccumulator chain;
  ASSERT_TRUE(chain.update_range(0, 0, bytes.size(), sealed->sha256, sealed->md5));
  request_.expected_prefix = chain.finish_copy();
  auto confirmation = arm_confirmation(source, request_);
  ASSERT_TRUE(confirmation);
  // The sealed whole-file request vouches for the source: no re-check.
  EXPECT_EQ(confirmation->known_binding, request_.attempt_binding);
  int built = 0;
  EXPECT_TRUE(confirm_sealed_upload(*confirmation, [&](const PartRequest&) { return ++built == 1; }));
  EXPECT_EQ(built, 1);
  EXPECT_FALSE(read_first_snapshot_failure(*source.state));
}

TEST_F(SealedUpload, a_second_writer_is_refused_and_the_first_goes_on) {
  const std::string bytes = test::patterned(1'048'576 + 1);
  const SealedUploadSource source = prepare(bytes);
  auto first = arm_writer(source, request_);
  ASSERT_TRUE(first);
  auto second = arm_writer(source, request_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().category, SnapshotFailureCategory::restart_required);
  EXPECT_EQ(second.error().upload_id, "upload-1");
  PartBodyStream body = body_of(*first);
  EXPECT_TRUE(drain(body) == bytes);
  EXPECT_TRUE(seal_part(*first));
}

TEST_F(SealedUpload, a_request_off_the_geometry_fails_the_source_for_good) {
  const SealedUploadSource source = prepare(test::patterned(4096));
  struct Case {
    const char* name;
    void (*change)(PartRequest&);
  };
  const Case cases[] = {
      {"one byte short", [](PartRequest& r) { r.end -= 1; }},
      {"part 1 of a single upload", [](PartRequest& r) { r.part_number = 1; }},
      {"other size", [](PartRequest& r) { r.size += 1; }},
      {"other upload", [](PartRequest& r) { r.upload_id = "upload-2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartRequest request = request_;
    c.change(request);
    EXPECT_FALSE(part_geometry_matches(source, request));
  }
  PartRequest short_request = request_;
  short_request.end -= 1;
  EXPECT_EQ(arm_writer(source, short_request).error().category, SnapshotFailureCategory::restart_required);
  EXPECT_EQ(arm_writer(source, request_).error().category, SnapshotFailureCategory::restart_required);
}

TEST_F(SealedUpload, multipart_geometry_follows_250_mib_parts) {
  SealedUploadSource source;
  source.size = 524'288'001;
  source.storage_md5 = core::Digest16{};
  source.part_count = 3;
  source.upload_id = "big";
  PartRequest request;
  request.upload_id = "big";
  request.size = source.size;
  struct Case {
    std::uint64_t part;
    std::uint64_t start;
    std::uint64_t end;
    bool matches;
  };
  const Case cases[] = {
      {0, 0, 262'144'000, true},
      {1, 262'144'000, 524'288'000, true},
      {2, 524'288'000, 524'288'001, true},
      {2, 524'288'000, 524'288'000, false},
      {3, 786'432'000, 524'288'001, false},
      {1, 262'144'000, 524'287'999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    request.part_number = c.part;
    request.start = c.start;
    request.end = c.end;
    EXPECT_EQ(part_geometry_matches(source, request), c.matches);
  }
  request.part_number = 0;
  request.start = 0;
  request.end = source.size;
  request.large_file = true;
  EXPECT_FALSE(is_whole_file_request(request, source.size));
  request.end = request.size = 524'288'000;
  EXPECT_TRUE(is_whole_file_request(request, 524'288'000));
  request.large_file = false;
  EXPECT_FALSE(is_whole_file_request(request, 524'288'000));
}

TEST_F(SealedUpload, an_abandoned_body_gives_the_arm_back_and_cannot_be_sealed) {
  const std::string bytes = test::patterned(2 * 1'048'576);
  const SealedUploadSource source = prepare(bytes);
  auto permit = arm_writer(source, request_);
  ASSERT_TRUE(permit);
  PartBodyStream body = body_of(*permit);
  ASSERT_TRUE(next_part_chunk(body));
  release_writer_arm(*permit);
  {
    SealedStateLock lock(*source.state);
    EXPECT_FALSE(lock->writer_armed);
    EXPECT_FALSE(lock->failed);
  }
  EXPECT_EQ(seal_part(*permit).error(), SnapshotFailureCategory::restart_required);
  EXPECT_EQ(arm_writer(source, request_).error().category, SnapshotFailureCategory::restart_required);
}

TEST_F(SealedUpload, a_stream_that_lost_its_source_cannot_restart_its_part) {
  const SealedUploadSource source = prepare(test::patterned(2 * 1'048'576));
  auto permit = arm_writer(source, request_);
  ASSERT_TRUE(permit);
  PartBodyStream body = body_of(*permit);
  ASSERT_TRUE(next_part_chunk(body));
  const win::HANDLE writer = test::write_elsewhere(sim(), u"C:\\Sync\\file.bin");
  auto lost = next_part_chunk(body);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), SnapshotFailureCategory::read_cache_lost);
  EXPECT_EQ(restart_part(*permit), static_cast<std::uint8_t>(SnapshotFailureCategory::superseded));
  const auto first = read_first_snapshot_failure(*source.state);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<OplockCompletionEvent>(*first));
  win::CloseHandle(writer);
}

TEST_F(SealedUpload, a_sent_part_is_sent_again_after_a_restart) {
  const std::string bytes = test::patterned(1'048'576 + 3);
  const SealedUploadSource source = prepare(bytes);
  auto permit = arm_writer(source, request_);
  ASSERT_TRUE(permit);
  PartBodyStream body = body_of(*permit);
  EXPECT_TRUE(drain(body) == bytes);
  EXPECT_EQ(restart_part(*permit), snapshot_go_on);
  auto again = arm_writer(source, request_);
  ASSERT_TRUE(again);
  PartBodyStream second = body_of(*again);
  EXPECT_TRUE(drain(second) == bytes);
  EXPECT_TRUE(seal_part(*again));
}

TEST_F(SealedUpload, confirmation_before_every_part_is_sealed_is_refused) {
  const SealedUploadSource source = prepare(test::patterned(4096));
  EXPECT_EQ(arm_confirmation(source, request_).error().category, SnapshotFailureCategory::restart_required);
  // Refused without failing the source: the part can still be sent.
  EXPECT_TRUE(arm_writer(source, request_));
}

TEST_F(SealedUpload, a_builder_that_cannot_build_fails_the_upload) {
  const SealedUploadSource source = prepare("small");
  auto permit = arm_writer(source, request_);
  ASSERT_TRUE(permit);
  PartBodyStream body = body_of(*permit);
  drain(body);
  ASSERT_TRUE(seal_part(*permit));
  auto confirmation = arm_confirmation(source, request_);
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(confirm_sealed_upload(*confirmation, nullptr).error(), snapshot_go_on);
  EXPECT_EQ(confirm_sealed_upload(*confirmation, [](const PartRequest&) { return true; }).error(),
            static_cast<std::uint8_t>(SnapshotFailureCategory::restart_required));
}

TEST_F(SealedUpload, a_holder_failing_under_the_lock_poisons_the_state) {
  auto hook = std::make_shared<ThrowOnRead>();
  const SealedUploadSource source = prepare(test::patterned(4096), hook);
  auto permit = arm_writer(source, request_);
  ASSERT_TRUE(permit);
  PartBodyStream body = body_of(*permit);
  hook->armed = true;
  EXPECT_THROW(next_part_chunk(body), std::runtime_error);
  hook->armed = false;
  EXPECT_FALSE(read_first_snapshot_failure(*source.state));
  EXPECT_EQ(next_part_chunk(body).error(), SnapshotFailureCategory::restart_required);
  EXPECT_EQ(arm_confirmation(source, request_).error().category, SnapshotFailureCategory::restart_required);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
