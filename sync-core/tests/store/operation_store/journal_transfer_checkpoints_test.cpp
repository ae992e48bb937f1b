#include "store/operation_store/journal_transfer_checkpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/operation/upload_digests.h"
#include "model/operation/upload_segments.h"
#include "store/operation_store/running_upload_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

constexpr std::uint64_t mib8 = 8'388'608;

class TransferCheckpointTest : public test::RunningUploadTest {
 protected:
  UploadSegmentOutcome segment(std::uint64_t ordinal, std::uint64_t start, std::uint64_t end,
                               std::uint8_t digest = 0xd0) const {
    return UploadSegmentOutcome{attempt(), ordinal, start, end, filled<32>(digest), std::nullopt};
  }
  std::expected<OutcomeCommitResult, StoreError> record(const UploadSegmentOutcome& s) {
    return record_upload_segment(store(), test::as_root("root-a"), s);
  }
  std::string revision() { return text("SELECT checkpoint_revision FROM operation_attempts WHERE attempt_number=1"); }
};

const OutcomeCommitResult recorded{true, 1, OutcomeEffect::checkpoint_recorded, CheckpointKindCode::logical};

TEST_F(TransferCheckpointTest, a_multipart_upload_records_its_segments_in_turn_and_opens_again) {
  plan_and_claim(test::reopenable_new_file_upload(33'554'433));
  for (std::uint64_t n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    auto r = record(segment(n, n * mib8, std::min<std::uint64_t>(33'554'433, n * mib8 + mib8)));
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, recorded);
  }
  EXPECT_EQ(revision(), "5");
  EXPECT_EQ(text("SELECT group_concat(segment_ordinal||':'||range_start||'-'||range_end_exclusive||'='||"
                 "logical_bytes||'@'||content_revision, ' ') FROM (SELECT * FROM transfer_checkpoints "
                 "ORDER BY segment_ordinal)"),
            "0:0-8388608=8388608@0 1:8388608-16777216=8388608@0 2:16777216-25165824=8388608@0 "
            "3:25165824-33554432=8388608@0 4:33554432-33554433=1@0");
  EXPECT_EQ(text("SELECT content_fingerprint FROM transfer_checkpoints WHERE segment_ordinal=0"),
            hex_lower(filled<32>(0xd0)));
  reopen();
  EXPECT_EQ(text("SELECT COUNT(*) FROM transfer_checkpoints"), "5");
}

TEST_F(TransferCheckpointTest, the_segment_rule_decides_single_or_multipart_and_each_range) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool above_500_mib;
    std::uint64_t ordinal, start, end;
    const char* answer;  // the stored row "start|end|bytes", or the refusal
  };
  const Case cases[] = {
      {"32 MiB less one byte is one request", 33'554'431, false, 0, 0, 33'554'431, "-|-|33554431"},
      {"one request has no second segment", 33'554'431, false, 1, 0, 33'554'431, "invalid_transition"},
      {"one byte more is multipart", 33'554'432, false, 0, 0, mib8, "0|8388608|8388608"},
      {"a multipart segment is not the whole file", 33'554'432, false, 0, 0, 33'554'432, "invalid_transition"},
      {"500 MiB under the policy is one request", 524'288'000, true, 0, 0, 524'288'000, "-|-|524288000"},
      {"one byte more under the policy is multipart", 524'288'001, true, 0, 0, mib8, "0|8388608|8388608"},
      {"an empty file is one empty segment", 0, false, 0, 0, 0, "-|-|0"},
      {"a range the executor did not end at the segment's end", 10, false, 0, 0, 9, "invalid_transition"},
      {"a range ending before it starts", 10, false, 0, 10, 0, "invalid_transition"},
      {"an ordinal whose start overflows", 33'554'432, false, 1ull << 62, 0, 0, "invalid_operation"},
      {"an ordinal past the end", 33'554'432, false, 4, 33'554'432, 33'554'432, "invalid_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    UploadContentPayloadV1 u = test::reopenable_new_file_upload(c.size);
    if (c.above_500_mib) u.upload_mode_policy = UploadModePolicy::above_500_mib;
    plan_and_claim(u);
    const std::string before = journal();
    auto r = record(segment(c.ordinal, c.start, c.end));
    if (r) {
      EXPECT_EQ(*r, recorded);
      EXPECT_EQ(text("SELECT COALESCE(range_start,'-')||'|'||COALESCE(range_end_exclusive,'-')||'|'||logical_bytes "
                     "FROM transfer_checkpoints"),
                c.answer);
      EXPECT_EQ(revision(), "1");
    } else {
      EXPECT_EQ(r.error().journal_category, c.answer) << r.error().describe();
      EXPECT_EQ(journal(), before);
    }
  }
}

TEST_F(TransferCheckpointTest, a_revision_with_no_room_left_refuses_the_segment_and_writes_nothing) {
  struct Case {
    const char* stored;
    const char* answer;  // the revision after the report, or the refusal
  };
  const Case cases[] = {
      {"9223372036854775806", "9223372036854775807"},
      {"9223372036854775807", "invalid_stored_data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    restart();
    plan_and_claim(test::reopenable_new_file_upload(10));
    exec(std::string("UPDATE operation_attempts SET checkpoint_revision=") + c.stored + " WHERE attempt_number=1");
    const std::string before = journal();
    auto r = record(segment(0, 0, 10));
    if (r) {
      EXPECT_EQ(*r, recorded);
      EXPECT_EQ(revision(), c.answer);
    } else {
      EXPECT_EQ(r.error().journal_category, c.answer) << r.error().describe();
      EXPECT_EQ(journal(), before);
    }
    // A revision raised to the largest integer is a row the store opens again.
    reopen();
    EXPECT_EQ(revision(), r ? c.answer : c.stored);
  }
}

TEST_F(TransferCheckpointTest, a_repeated_report_is_recognised_and_a_different_one_refused) {
  plan_and_claim(test::reopenable_new_file_upload(33'554'433));
  ASSERT_TRUE(record(segment(0, 0, mib8)));
  ASSERT_TRUE(record(segment(1, mib8, 2 * mib8)));
  const std::string before = journal();

  auto again = record(segment(0, 0, mib8));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, OutcomeCommitResult::unchanged());
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(revision(), "2");

  struct Case {
    const char* name;
    UploadSegmentOutcome report;
    const char* refusal;
  };
  UploadSegmentOutcome stale = segment(2, 2 * mib8, 3 * mib8);
  stale.attempt.lease_generation = 2;
  UploadSegmentOutcome other_attempt = segment(2, 2 * mib8, 3 * mib8);
  other_attempt.attempt.attempt_number = 2;
  UploadSegmentOutcome other_upload = segment(2, 2 * mib8, 3 * mib8);
  other_upload.attempt.upload.snapshot_md5 = filled<16>(0x01);
  const Case cases[] = {
      {"the same segment with another digest", segment(1, mib8, 2 * mib8, 0xee), "checkpoint_mismatch"},
      {"a segment out of turn", segment(3, 3 * mib8, 4 * mib8), "invalid_transition"},
      {"a lease the attempt does not hold", stale, "stale_lease"},
      {"another attempt number", other_attempt, "invalid_transition"},
      {"another description", other_upload, "invalid_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record(c.report);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.refusal) << r.error().describe();
    EXPECT_EQ(journal(), before);
  }

  // A stored row of another content revision is not this upload's segment.
  exec("UPDATE transfer_checkpoints SET content_revision=5 WHERE segment_ordinal=1");
  auto revised = record(segment(1, mib8, 2 * mib8));
  ASSERT_FALSE(revised);
  EXPECT_EQ(revised.error().journal_category, "checkpoint_mismatch");
}

TEST_F(TransferCheckpointTest, a_part_with_a_proof_stores_its_proof_text) {
  const std::vector<Digest16> md5s = {filled<16>(0x11), filled<16>(0x12)};
  plan_and_claim(test::contract_upload(300'000'000, md5s));
  UploadPartProof proof;
  proof.storage = UploadPartStorage{filled<32>(0xa0), filled<32>(0xb0), filled<32>(0xc0)};
  proof.part_md5 = md5s[0];
  proof.authenticator = upload_part_authenticator(proof.storage, proof.part_md5, "upload-1", upload_, 0, 0,
                                                  262'144'000);
  UploadSegmentOutcome s = segment(0, 0, 262'144'000);
  s.part_proof = proof;
  auto r = record(s);
  ASSERT_TRUE(r) << r.error().describe();
  const std::string stored = text("SELECT content_fingerprint FROM transfer_checkpoints");
  EXPECT_EQ(stored.size(), 291u);
  EXPECT_EQ(stored, "v3:" + hex_lower(filled<32>(0xa0)) + hex_lower(filled<32>(0xb0)) + hex_lower(filled<32>(0xc0)) +
                        hex_lower(md5s[0]) + hex_lower(proof.authenticator));
  EXPECT_EQ(parse_segment_part_proof(stored), proof);
  reopen();
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
