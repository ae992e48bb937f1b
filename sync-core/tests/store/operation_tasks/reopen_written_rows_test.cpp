// Stores written by the engine's own operations open again: the open-time
// row checks accept every row those operations leave behind.

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/digest.h"
#include "model/operation/definition.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_receipts.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_store/upload_task_fixture.h"
#include "store/db/schema/journal.h"
#include "store/db/state_store.h"
#include "store/operation_tasks/open_row_validation.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/store_file_test.h"
#include "support/reconciler_test.h"
#include "support/removed_item_fixture.h"
#include "support/schema_db.h"
#include "support/temp_dir.h"
#include "support/written_rows_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

// A well-formed file key: "VLWK", format 1, kind file, two zero bytes.
std::array<std::uint8_t, 32> file_key_bytes() {
  std::array<std::uint8_t, 32> k{'V', 'L', 'W', 'K', 1, 1, 0, 0};
  k[31] = 0xb1;
  return k;
}
std::string file_key_blob() { return "X'" + hex_lower(file_key_bytes()) + "'"; }
std::string folder_key_blob() {
  auto k = file_key_bytes();
  k[5] = 2;
  return "X'" + hex_lower(k) + "'";
}

// root-a at authority generation 1 with folder-1 and item-1 in its tree:
// the shared seed up to its runtime states, its root directory named by a
// well-formed folder key.
std::string seed_sql() {
  std::string sql = test::removed_item::seed_sql();
  sql.resize(sql.find("INSERT INTO item_runtime_states"));
  const std::string generations = "INSERT INTO root_authority_generations";
  const auto at = sql.find("zeroblob(32), zeroblob(32), zeroblob(32)", sql.find(generations));
  return sql.replace(at + 28, 12, folder_key_blob());
}

// Local object 0xa1 of root-a, a file not yet linked, with its pending
// journal event "e1" at sequence 1 that placed it at a.txt.
std::string dirty_object_sql() {
  std::string object = test::removed_item::local_object_sql(1, "present", false);
  // The object's key and the key its journal entry observed.
  object = test::replaced(object, test::blob(32, 0xb1), file_key_blob());
  object = test::replaced(object, test::blob(32, 0xb1), file_key_blob());
  object = test::replaced(object, "'clean'", "'dirty'");
  object = test::replaced(object, "observed_modified_100ns, status", "observed_modified_100ns, after_placement, status");
  return test::replaced(object, ", 0, 'settled', 0, ", ", 0, " + test::placement("a.txt") + ", 'pending', 0, ");
}

// A new file of root-a, not yet planned, waiting to be created in folder-1
// as a.txt.
UploadContentPayloadV1 new_file_upload() {
  UploadContentPayloadV1 u;
  u.snapshot_provenance.local_object_id = LocalObjectId(filled<32>(0xa1));
  u.snapshot_provenance.platform_key = PlatformKey(file_key_bytes());
  u.snapshot_provenance.platform_identity_generation = 1;
  u.snapshot_provenance.sequence = 1;
  u.expected_parent_item_id = "folder-1";
  u.client_mutation_id = filled<32>(0xc1);
  u.snapshot_size = 10;
  u.snapshot_md5 = filled<16>(0x5d);
  u.unlinked_file_create = true;
  u.unlinked_create_request_components = std::vector<std::string>{"a.txt"};
  return u;
}

class ReopenWrittenRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = create_state_store_file(path());
    ASSERT_TRUE(opened) << opened.error().describe();
    store_.emplace(std::move(*opened));
  }
  std::string path() const { return dir_.file("sync-state.sqlite"); }
  void exec(const std::string& sql) {
    auto r = store_->connection().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().describe() << "\n" << sql;
  }
  // Closes the store and opens its file again, through every open-time check.
  std::expected<StateStore, StoreError> reopen() {
    store_.reset();
    return create_state_store_file(path());
  }

  // The upload "upload-1" planned by "plan-u", with the snapshot and echo
  // expectation the journal writes beside it.
  void write_upload(const UploadContentPayloadV1& u) {
    exec(seed_sql());
    exec(dirty_object_sql());
    auto d = test::upload_definition(u);
    ASSERT_TRUE(d) << word(d.error());
    auto tx = store_->connection().begin();
    ASSERT_TRUE(tx);
    auto r = insert_operation_task(*store_, test::as_root("root-a"), "plan-u", std::span(&*d, 1));
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_TRUE(tx->commit());
  }

  // The service acknowledged the create: the attempt succeeded, the echo was
  // answered and the object waits for it, and the receipt names the request
  // the upload sent.
  void acknowledge_create(const UploadContentPayloadV1& u) {
    auto digest = upload_dedup_request_digest(*store_, test::as_root("root-a"), test::as_operation("upload-1"), u);
    ASSERT_TRUE(digest) << digest.error().describe();
    exec("UPDATE operation_attempts SET state='succeeded', lease_generation=1, started_unix_ms=100,"
         " finished_unix_ms=200 WHERE operation_id='upload-1';"
         "UPDATE mutation_echo_expectations SET response_state='responded' WHERE operation_id='upload-1';"
         "UPDATE local_objects SET dirty_state='awaiting_remote_echo';"
         "INSERT INTO mutation_receipts(root_key, operation_id, client_mutation_id, request_fingerprint, state,"
         " content_version) VALUES ('root-a', 'upload-1', '" + hex_lower(u.client_mutation_id) + "', '" +
         hex_lower(*digest) + "', 'acknowledged', 1);");
  }

  test::TempDir dir_;
  std::optional<StateStore> store_;
};

TEST_F(ReopenWrittenRows, an_upload_with_its_companions_opens_again) {
  write_upload(new_file_upload());
  ASSERT_EQ(test::query_text(store_->connection(),
                             "SELECT (SELECT COUNT(*) FROM stable_content_snapshots) || '/' ||"
                             " (SELECT COUNT(*) FROM mutation_echo_expectations)"),
            "1/1");
  for (auto* check : {&validate_preoperation_proposal_rows, &validate_stable_content_snapshot_rows,
                      &validate_mutation_echo_expectation_rows, &validate_local_scan_dedup_rows,
                      &validate_root_collision_state_rows}) {
    auto r = check(store_->connection());
    EXPECT_TRUE(r) << r.error().describe();
  }

  auto reopened = reopen();
  EXPECT_TRUE(reopened) << reopened.error().describe() << " " << reopened.error().detail;
}

TEST_F(ReopenWrittenRows, an_acknowledged_file_create_opens_again) {
  const UploadContentPayloadV1 u = new_file_upload();
  write_upload(u);
  acknowledge_create(u);
  auto reopened = reopen();
  EXPECT_TRUE(reopened) << reopened.error().describe() << " " << reopened.error().detail;
}

TEST_F(ReopenWrittenRows, an_upload_that_disagrees_with_its_rows_is_refused_and_the_file_kept) {
  struct Case {
    const char* name;
    bool acknowledged;  // without a receipt only the upload's own rows can refuse it
    const char* damage;
  };
  const Case cases[] = {
      {"nothing damaged (the trigger is only set aside and put back)", true, ""},
      {"receipt names another request", true,
       "UPDATE mutation_receipts SET request_fingerprint=lower(hex(zeroblob(32)));"},
      {"receipt under another client mutation id", true,
       "UPDATE mutation_receipts SET client_mutation_id=lower(hex(zeroblob(32)));"},
      {"payload size differs from the snapshot", false,
       "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.UploadContent.snapshot_size',11);"},
      {"payload modification time differs from the snapshot", false,
       "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.UploadContent.modified_100ns',5);"},
      {"payload does not decode", false,
       "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.UploadContent.snapshot_size','ten');"},
      {"payload checksum differs from the snapshot", false,
       "UPDATE operation_tasks SET payload=json_set(payload,'$.payload.UploadContent.snapshot_md5',"
       "lower(hex(zeroblob(16))));"},
      {"transfer checkpoint past the snapshot end", false,
       "INSERT INTO transfer_checkpoints(root_key, operation_id, checkpoint_kind, segment_ordinal, range_start,"
       " range_end_exclusive, logical_bytes, committed) VALUES ('root-a', 'upload-1', 'logical', 0, NULL, NULL,"
       " 11, 1);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
    const UploadContentPayloadV1 u = new_file_upload();
    write_upload(u);
    if (c.acknowledged) acknowledge_create(u);
    // A task definition cannot be edited in place: its trigger is set aside
    // for the damage and put back as the schema declares it.
    exec("DROP TRIGGER operation_tasks_immutable;" + std::string(c.damage) +
         std::string(schema::operation_tasks_immutable) + ";");
    store_.reset();
    const auto before = test::file_bytes(path());
    auto reopened = create_state_store_file(path());
    if (std::string_view(c.damage).empty()) {
      EXPECT_TRUE(reopened) << reopened.error().describe() << " " << reopened.error().detail;
      continue;
    }
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().database.kind, StoreErrorKind::incompatible_schema) << reopened.error().describe();
    EXPECT_EQ(test::file_bytes(path()), before);
  }
}

// The upload claimed and answered by the service: what the receipt writers
// leave opens again, and a receipt the open could not prove is never written.
class ReopenWrittenReceipts : public ReopenWrittenRows {
 protected:
  void claim() {
    exec("UPDATE local_observation_journal SET status='planned', planned_operation_id='upload-1'");
    auto claimed = claim_user_upload(*store_, test::as_root("root-a"), test::as_operation("upload-1"), 1000);
    ASSERT_TRUE(claimed) << claimed.error().describe();
    ASSERT_TRUE(*claimed);
  }

  // The outcome as the runtime reports it, with the digest it sent (zero when
  // the store cannot derive one).
  UploadMutationOutcome outcome(const UploadContentPayloadV1& u) {
    UploadMutationOutcome o{u, "upload-1", 1, 1, 1, {}};
    auto digest = upload_dedup_request_digest(*store_, test::as_root("root-a"), test::as_operation("upload-1"), u);
    if (digest) o.dedup_request_digest = *digest;
    return o;
  }

  std::string journal() {
    return test::query_text(store_->connection(),
                            "SELECT (SELECT group_concat(quote(json_array(state,failure_category,finished_unix_ms)))"
                            " FROM operation_attempts) || '|' || (SELECT COUNT(*) FROM mutation_receipts) || '|' ||"
                            " (SELECT group_concat(response_state) FROM mutation_echo_expectations) || '|' ||"
                            " (SELECT group_concat(dirty_state) FROM local_objects)");
  }

  void renew() {
    store_.reset();
    std::filesystem::remove(path());
    SetUp();
  }
};

UploadContentPayloadV1 without_request_components() {
  UploadContentPayloadV1 u = new_file_upload();
  u.unlinked_create_request_components.reset();
  return u;
}

TEST_F(ReopenWrittenReceipts, a_deduplicated_create_opens_again) {
  const UploadContentPayloadV1 u = new_file_upload();
  write_upload(u);
  claim();
  auto r = record_deduplicated_upload(*store_, test::as_root("root-a"), outcome(u), 2000);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, UploadReceiptAnswer::recorded);
  EXPECT_EQ(test::query_text(store_->connection(),
                             "SELECT state||'/'||semantic_result||'/'||content_version FROM mutation_receipts"),
            "acknowledged/deduplicated/1");
  const std::string after = journal();
  EXPECT_EQ(after, "'[\"runnable\",null,null]','[\"succeeded\",null,2000]'|1|responded|awaiting_remote_echo");

  // Reported again, it is recognised; with another content version it is not.
  auto again = record_deduplicated_upload(*store_, test::as_root("root-a"), outcome(u), 3000);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, UploadReceiptAnswer::unchanged);
  UploadMutationOutcome other = outcome(u);
  other.content_version = 2;
  auto mismatch = record_deduplicated_upload(*store_, test::as_root("root-a"), other, 3000);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().journal_category, "receipt_mismatch");
  EXPECT_EQ(journal(), after);

  auto reopened = reopen();
  EXPECT_TRUE(reopened) << reopened.error().describe() << " " << reopened.error().detail;
}

TEST_F(ReopenWrittenReceipts, a_completed_parked_create_opens_again) {
  struct Case {
    const char* name;
    std::optional<UploadResponseFacts> facts;
    bool await_scan;
    const char* journal;
  };
  const Case cases[] = {
      {"with the service's response", UploadResponseFacts{new_file_upload().snapshot_md5, 1, 10, false}, false,
       "'[\"runnable\",null,null]','[\"succeeded\",null,2000]'|1|responded|awaiting_remote_echo"},
      {"waiting for the server's scan", std::nullopt, true,
       "'[\"runnable\",null,null]','[\"succeeded\",null,2000]'|0|responded|awaiting_server_scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    const UploadContentPayloadV1 u = new_file_upload();
    write_upload(u);
    claim();
    exec("UPDATE operation_attempts SET state='blocked', failure_category='reconcile_mutation'"
         " WHERE attempt_number=1");
    auto r = complete_blocked_upload(*store_, test::as_root("root-a"), outcome(u), c.facts, c.await_scan, 2000);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(journal(), c.journal);
    auto reopened = reopen();
    EXPECT_TRUE(reopened) << reopened.error().describe() << " " << reopened.error().detail;
  }
}

TEST_F(ReopenWrittenReceipts, a_receipt_the_store_could_not_prove_is_refused_and_nothing_written) {
  enum class Call { deduplicated, complete, confirm };
  struct Case {
    const char* name;
    UploadContentPayloadV1 upload;
    Call call;
    bool parked;
    std::optional<UploadResponseFacts> facts;
    void (*change)(UploadMutationOutcome&);
    std::string_view refusal;
  };
  const Digest16 md5 = new_file_upload().snapshot_md5;
  const UploadResponseFacts response{md5, 1, 10, false};
  const Case cases[] = {
      {"de-duplicated create without its request path", without_request_components(), Call::deduplicated, false,
       std::nullopt, nullptr, "invalid_stored_data"},
      {"de-duplicated under another request digest", new_file_upload(), Call::deduplicated, false, std::nullopt,
       [](UploadMutationOutcome& o) { o.dedup_request_digest[0] ^= 1; }, "receipt_mismatch"},
      {"de-duplicated under a lost lease", new_file_upload(), Call::deduplicated, false, std::nullopt,
       [](UploadMutationOutcome& o) { o.lease_generation = 2; }, "stale_lease"},
      {"completed create without its request path", without_request_components(), Call::complete, true, response,
       nullptr, "invalid_stored_data"},
      {"response of another size", new_file_upload(), Call::complete, true, UploadResponseFacts{md5, 1, 11, false},
       nullptr, "receipt_mismatch"},
      {"response of other content", new_file_upload(), Call::complete, true,
       UploadResponseFacts{Digest16{}, 1, 10, false}, nullptr, "receipt_mismatch"},
      {"response without a content version", new_file_upload(), Call::complete, true,
       UploadResponseFacts{md5, 0, 10, false}, nullptr, "receipt_mismatch"},
      {"completing an attempt that is not parked", new_file_upload(), Call::complete, false, response, nullptr,
       "stale_lease"},
      {"confirming a new file's upload", new_file_upload(), Call::confirm, true, std::nullopt, nullptr,
       "invalid_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    write_upload(c.upload);
    claim();
    if (c.parked) {
      exec("UPDATE operation_attempts SET state='blocked', failure_category='reconcile_mutation'"
           " WHERE attempt_number=1");
    }
    UploadMutationOutcome o = outcome(c.upload);
    if (c.change) c.change(o);
    const std::string before = journal();
    const auto root = test::as_root("root-a");
    std::optional<StoreError> refused;
    if (c.call == Call::deduplicated) {
      auto r = record_deduplicated_upload(*store_, root, o, 2000);
      if (!r) refused = r.error();
    } else if (c.call == Call::complete) {
      auto r = complete_blocked_upload(*store_, root, o, c.facts, false, 2000);
      if (!r) refused = r.error();
    } else {
      auto r = confirm_upload_awaiting_reconciliation(*store_, root, o);
      if (!r) refused = r.error();
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->journal_category, c.refusal) << refused->describe();
    EXPECT_EQ(journal(), before);
    auto reopened = reopen();
    EXPECT_TRUE(reopened) << reopened.error().describe() << " " << reopened.error().detail;
  }
}

// A pending delete of a.txt, accepted with its directory delete seal and
// then cancelled through the reconciler.
class ReopenCancelledProposal : public test::ReconcilerTest {};

TEST_F(ReopenCancelledProposal, a_cancelled_proposal_opens_again) {
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0xc1);
  seed_unchecked("PRAGMA foreign_keys=ON;" + seed_sql() + dirty_object_sql() +
                 "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
                 " local_object_id, sequence, proposal_kind, source_placement, decision_state, completion_state,"
                 " created_unix_ms, deadline_unix_ms) VALUES ('root-a', 'proposal-1', X'" + hex_lower(hash) +
                 "', 'e1', " + test::blob(32, 0xa1) + ", 1, 'delete', " + test::placement("a.txt") +
                 ", 'accepted', 'pending', 0, 1000);"
                 "INSERT INTO directory_delete_seals(root_key, proposal_id, format_version, authority_generation,"
                 " provider_generation, session_generation, membership_generation, root_platform_key,"
                 " parent_facts_json, member_count, members_digest, phase) VALUES ('root-a', 'proposal-1', 1, 1, 1,"
                 " 1, 1, " + folder_key_blob() + ", '{}', 0, " + test::blob(32, 0) + ", 'accepted');");
  auto cancelled = rec().cancel_preoperation_proposal(test::as_root("root-a"), 1, "proposal-1", hash);
  ASSERT_TRUE(cancelled) << cancelled.error().describe();
  ASSERT_EQ(*cancelled, ProposalCancellationOutcome::cancelled);
  ASSERT_EQ(text("SELECT completion_state FROM preoperation_proposals"), "cancelled");

  reconciler_.reset();
  auto reopened = create_state_store_file(dir_.file("sync-state.sqlite"));
  EXPECT_TRUE(reopened) << reopened.error().describe() << " " << reopened.error().detail;
}

// Proposals recorded before an open lie at or below the open's fence; the
// fence of an empty table is 0.
TEST_F(ReopenCancelledProposal, the_next_open_fences_the_proposals_it_finds) {
  EXPECT_EQ(rec().store().proposal_rowid_fence(), 0);
  std::string proposals;
  for (int n = 1; n <= 7; ++n) {
    const std::string event = "'e" + std::to_string(n) + "'";
    if (n > 1)
      proposals += "INSERT INTO local_observation_journal SELECT root_key, " + event + ", local_object_id, " +
                   std::to_string(n) + ", source, kind, observed_platform_key, observed_generation,"
                   " observed_creation_evidence, observed_journal_id, observed_usn, observed_size,"
                   " observed_modified_100ns, before_placement, after_placement, suppression_key,"
                   " suppression_operation_id, planned_operation_id, status, observed_unix_ms, " + std::to_string(n) +
                   ", replay_facts_digest FROM local_observation_journal WHERE event_id='e1';";
    proposals += "INSERT INTO preoperation_proposals(root_key, proposal_id, callback_correlation_hash, event_id,"
                 " local_object_id, sequence, proposal_kind, source_placement, decision_state, completion_state,"
                 " created_unix_ms, deadline_unix_ms) VALUES ('root-a', 'proposal-" + std::to_string(n) + "', " +
                 test::blob(32, static_cast<std::uint8_t>(0xc0 + n)) + ", " + event + ", " + test::blob(32, 0xa1) +
                 ", " + std::to_string(n) + ", 'delete', " + test::placement("a.txt") + ", 'pending', 'pending', 0, 1000);";
  }
  seed_unchecked("PRAGMA foreign_keys=ON;" + seed_sql() + dirty_object_sql() + proposals);
  ASSERT_EQ(text("SELECT group_concat(rowid) FROM preoperation_proposals"), "1,2,3,4,5,6,7");
  EXPECT_EQ(rec().store().proposal_rowid_fence(), 0) << "fixed for the life of the handle";

  open_reconciler();
  EXPECT_EQ(rec().store().proposal_rowid_fence(), 7);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
