#include "store/operation_store/journal_upload_resume.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/operation/upload_digests.h"
#include "model/operation/upload_segments.h"
#include "store/operation_store/journal_transfer_checkpoints.h"
#include "store/operation_store/latest_checkpoint_revision.h"
#include "store/operation_store/running_upload_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

constexpr std::uint64_t mib8 = 8'388'608;
constexpr std::uint64_t part = 262'144'000;

class UploadResumeTest : public test::RunningUploadTest {
 protected:
  UploadSegmentOutcome segment(std::uint64_t ordinal) const {
    const auto bounds = upload_segment_bounds(upload_, ordinal).value();
    return UploadSegmentOutcome{attempt(), ordinal, bounds.start, bounds.end_exclusive, filled<32>(0xd0),
                                std::nullopt};
  }
  // The part of a contract upload with its proof: storage object `key`,
  // part MD5 `md5`.
  UploadSegmentOutcome proven_part(std::uint64_t ordinal, const Digest16& md5, std::uint8_t key = 0xa0) const {
    UploadSegmentOutcome s = segment(ordinal);
    UploadPartProof proof;
    proof.storage = UploadPartStorage{filled<32>(key), filled<32>(static_cast<std::uint8_t>(0xb0 + ordinal)),
                                      filled<32>(0xc0)};
    proof.part_md5 = md5;
    proof.authenticator = upload_part_authenticator(proof.storage, md5, "upload-1", upload_, ordinal, s.range_start,
                                                    s.range_end_exclusive);
    s.part_proof = proof;
    return s;
  }
  void record(const UploadSegmentOutcome& s) {
    auto r = record_upload_segment(store(), test::as_root("root-a"), s);
    ASSERT_TRUE(r) << r.error().describe();
  }
  std::expected<UploadResumePlan, StoreError> plan() { return plan_upload_resume(store(), test::as_root("root-a"), attempt()); }
  // The next ordinal, or "complete".
  std::string next() {
    auto p = plan();
    if (!p) return p.error().journal_category;
    return p->complete() ? "complete" : std::to_string(p->resume->segment_ordinal);
  }
};

TEST_F(UploadResumeTest, a_crash_between_two_segment_records_resumes_at_the_first_missing_one) {
  plan_and_claim(test::reopenable_new_file_upload(4 * mib8 + 5));
  record(segment(0));
  // The second segment's commit never reaches the disk.
  store().connection().fail_next_commit_for_testing();
  auto lost = record_upload_segment(store(), test::as_root("root-a"), segment(1));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().journal_category, "sqlite");
  reopen();

  auto p = plan();
  ASSERT_TRUE(p) << p.error().describe();
  ASSERT_FALSE(p->complete());
  EXPECT_EQ(p->resume->segment_ordinal, 1u);
  EXPECT_EQ(p->resume->range_start, mib8);
  EXPECT_EQ(p->resume->range_end_exclusive, 2 * mib8);
  EXPECT_EQ(p->resume->prefix.source_value, filled<16>(0xd0));
  // No checksum contract: the prefix digest is not fed.
  EXPECT_EQ(p->resume->prefix_digest, std::nullopt);

  // The executor repeats what it had sent; nothing is recorded twice.
  auto again = record_upload_segment(store(), test::as_root("root-a"), segment(0));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, OutcomeCommitResult::unchanged());
  for (std::uint64_t n = 1; n < 5; ++n) {
    record(segment(n));
    EXPECT_EQ(next(), n == 4 ? "complete" : std::to_string(n + 1));
  }
  EXPECT_EQ(text("SELECT COUNT(*) || '/' || COUNT(DISTINCT segment_ordinal) FROM transfer_checkpoints"), "5/5");
  EXPECT_EQ(text("SELECT checkpoint_revision FROM operation_attempts WHERE attempt_number=1"), "5");
  reopen();
  EXPECT_EQ(next(), "complete");
}

TEST_F(UploadResumeTest, parts_under_a_contract_feed_the_prefix_and_must_make_the_storage_checksum) {
  const std::vector<Digest16> md5s = {filled<16>(0x11), filled<16>(0x12)};
  plan_and_claim(test::contract_upload(2 * part, md5s));
  record(proven_part(0, md5s[0]));
  auto p = plan();
  ASSERT_TRUE(p) << p.error().describe();
  ASSERT_FALSE(p->complete());
  EXPECT_EQ(p->resume->segment_ordinal, 1u);
  EXPECT_EQ(p->resume->range_start, part);
  EXPECT_EQ(p->resume->prefix.source_value, upload_storage_context(filled<32>(0xa0)));
  ContentDigestAccumulator expected;
  ASSERT_TRUE(expected.update_range(0, 0, part, filled<32>(0xb0), md5s[0]));
  EXPECT_EQ(p->resume->prefix_digest, std::move(expected).finish());

  // The second part completes it; a size of exactly two parts has no third.
  record(proven_part(1, md5s[1]));
  EXPECT_EQ(next(), "complete");
  reopen();
  EXPECT_EQ(next(), "complete");
}

TEST_F(UploadResumeTest, recorded_parts_that_do_not_prove_themselves_are_refused) {
  const std::vector<Digest16> md5s = {filled<16>(0x11), filled<16>(0x12)};
  struct Case {
    const char* name;
    std::string damage;  // applied to the rows of two recorded parts
    const char* refusal;
  };
  const std::string text1 = "(SELECT content_fingerprint FROM transfer_checkpoints WHERE segment_ordinal=1)";
  const Case cases[] = {
      {"a part MD5 that does not make the storage checksum", "altered", "checkpoint_mismatch"},
      {"a part of another storage object", "other key", "checkpoint_mismatch"},
      {"an authenticator that does not verify",
       "UPDATE transfer_checkpoints SET content_fingerprint=substr(" + text1 + ",1,290)||'0' WHERE segment_ordinal=1",
       "checkpoint_mismatch"},
      {"an upper-case digit in the proof",
       "UPDATE transfer_checkpoints SET content_fingerprint='v3:A'||substr(" + text1 + ",5) WHERE segment_ordinal=1",
       "invalid_stored_data"},
      {"a row of another kind", "UPDATE transfer_checkpoints SET checkpoint_kind='range' WHERE segment_ordinal=1",
       "invalid_stored_data"},
      {"a row of another revision", "UPDATE transfer_checkpoints SET content_revision=3 WHERE segment_ordinal=1",
       "invalid_stored_data"},
      {"a gap before the last row", "UPDATE transfer_checkpoints SET segment_ordinal=2 WHERE segment_ordinal=1",
       "invalid_stored_data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    plan_and_claim(test::contract_upload(2 * part, md5s));
    record(proven_part(0, md5s[0]));
    if (c.damage == "altered") {
      record(proven_part(1, filled<16>(0x13)));
    } else if (c.damage == "other key") {
      record(proven_part(1, md5s[1], 0xa9));
    } else {
      record(proven_part(1, md5s[1]));
      exec(c.damage);
    }
    const std::string before = journal();
    EXPECT_EQ(next(), c.refusal);
    EXPECT_EQ(journal(), before);
  }
}

TEST_F(UploadResumeTest, damaged_segments_without_a_contract_are_refused) {
  struct Case {
    const char* name;
    std::string damage;
  };
  const Case cases[] = {
      {"segments 0 and 2 without 1", "UPDATE transfer_checkpoints SET segment_ordinal=2 WHERE segment_ordinal=1"},
      {"an upper-case digit", "UPDATE transfer_checkpoints SET content_fingerprint=upper(content_fingerprint) "
                              "WHERE segment_ordinal=1"},
      {"another source in the first half",
       "UPDATE transfer_checkpoints SET content_fingerprint='e'||substr(content_fingerprint,2) WHERE segment_ordinal=1"},
      {"a range past the segment", "UPDATE transfer_checkpoints SET range_end_exclusive=range_end_exclusive+1 "
                                   "WHERE segment_ordinal=1"},
      {"a row of another kind", "UPDATE transfer_checkpoints SET checkpoint_kind='range' WHERE segment_ordinal=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    plan_and_claim(test::reopenable_new_file_upload(5 * mib8));
    record(segment(0));
    record(segment(1));
    exec(c.damage);
    const std::string before = journal();
    EXPECT_EQ(next(), "invalid_stored_data");
    EXPECT_EQ(journal(), before);
  }
  // The second half of a plain fingerprint is the segment's own.
  restart();
  plan_and_claim(test::reopenable_new_file_upload(5 * mib8));
  record(segment(0));
  auto other_half = segment(1);
  other_half.content_digest[31] = 0x01;
  record(other_half);
  EXPECT_EQ(next(), "2");
}

TEST_F(UploadResumeTest, a_single_request_upload_counts_its_segment_only_for_the_attempt_that_recorded_it) {
  plan_and_claim(test::reopenable_new_file_upload(10));
  auto check = [&] {
    auto tx = store().connection().begin();
    auto r = check_latest_checkpoint_revision(store(), test::as_root("root-a"), test::as_operation("upload-1"),
                                              upload_);
    return r ? std::string("proven") : r.error().journal_category;
  };
  EXPECT_EQ(check(), "proven");
  EXPECT_EQ(next(), "0");
  record(segment(0));
  EXPECT_EQ(check(), "proven");
  EXPECT_EQ(next(), "complete");
  // A later attempt finds the segment an earlier one recorded.
  exec("UPDATE operation_attempts SET state='waiting_retry',failure_category='offline' WHERE attempt_number=1;"
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state,lease_generation,started_unix_ms,"
       "retry_count,checkpoint_revision) VALUES ('root-a','upload-1',2,'running',1,2000,1,0)");
  EXPECT_EQ(check(), "invalid_stored_data");
}

TEST_F(UploadResumeTest, a_plan_for_an_attempt_that_no_longer_runs_is_refused) {
  plan_and_claim(test::reopenable_new_file_upload(10));
  EXPECT_EQ(next(), "0");
  struct Case {
    const char* name;
    UploadAttemptContext attempt;
    const char* refusal;
  };
  auto with = [&](auto change) {
    UploadAttemptContext a = attempt();
    change(a);
    return a;
  };
  const Case cases[] = {
      {"lease 0", with([](auto& a) { a.lease_generation = 0; }), "invalid_transition"},
      {"another lease", with([](auto& a) { a.lease_generation = 2; }), "stale_lease"},
      {"another attempt", with([](auto& a) { a.attempt_number = 2; }), "invalid_transition"},
      {"another description", with([](auto& a) { a.upload.snapshot_size = 11; }), "invalid_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plan_upload_resume(store(), test::as_root("root-a"), c.attempt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.refusal) << r.error().describe();
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
