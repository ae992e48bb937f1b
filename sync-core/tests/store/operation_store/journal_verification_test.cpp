// The start-up proof of a root's journal: what the journal's writers leave
// verifies, and each kind of damage to attempt chains, transfer checkpoints
// and receipts is found without writing anything.

#include "store/operation_store/journal_verification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/digest.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_fixture.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_verification_checkpoints.h"
#include "store/db/sql.h"
#include "store/open/store_file_openers.h"
#include "store/operation_tasks/replaced_source_fixture.h"
#include "support/byte_arrays.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"
#include "support/written_rows_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

constexpr std::uint64_t mib = 1024 * 1024;

class JournalVerification : public test::JournalStoreTest {
 protected:
  // Writes rows as damage or another build might have left them.
  void damage(const std::string& sql) {
    auto r = store().connection().execute_batch("PRAGMA ignore_check_constraints=ON;PRAGMA foreign_keys=OFF;" + sql +
                                                ";PRAGMA ignore_check_constraints=OFF;PRAGMA foreign_keys=ON;");
    ASSERT_TRUE(r) << r.error().describe() << " in " << sql;
  }

  // The journal's answer, and the tables it read unchanged by asking.
  std::expected<void, StoreError> verify() {
    const std::string before = tables();
    auto tx = store().connection().begin();
    EXPECT_TRUE(tx);
    auto r = verify_operation_journal(store(), root());
    tx->abandon();
    EXPECT_EQ(tables(), before);
    return r;
  }

  std::string tables() {
    std::string out = snapshot();
    for (const char* table : {"transfer_checkpoints", "mutation_receipts"}) {
      auto rows = store().connection().query_rows(
          std::string("SELECT quote(json_array(*)) FROM ") + table + " ORDER BY 1", {},
          [](const sql::Row& row) { return row.text(0); }, sql::Caching::uncached);
      EXPECT_TRUE(rows);
      if (rows) for (const auto& r : *rows) out += r + ";";
    }
    return out;
  }

  // An upload task "up-1" of root-j at content revision 7, written as a row
  // with its first attempt.
  void upload_task(const UploadContentPayloadV1& u) {
    const std::string payload =
        encode_payload_envelope(OperationPayload{u}, {}, OperationDurability::durable);
    damage("INSERT INTO operation_tasks VALUES ('root-j','up-1','plan-1',1,'upload_content','transfer',"
           "'p3_user_mutation','[]','[\"local-1\"]',7,'[]'," + sql_text(payload) + ",'up-1',9);"
           "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES "
           "('root-j','up-1',0,'pending')");
  }

  static std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  static UploadContentPayloadV1 upload(std::uint64_t size) {
    UploadContentPayloadV1 u;
    u.snapshot_provenance.local_object_id = LocalObjectId(filled<32>(0xa1));
    u.snapshot_provenance.platform_key = PlatformKey(filled<32>(0xb1));
    u.snapshot_provenance.platform_identity_generation = 1;
    u.snapshot_provenance.sequence = 1;
    u.expected_item_id = "item-1";
    u.expected_parent_item_id = "folder-1";
    u.expected_revision = 7;
    u.client_mutation_id = filled<32>(0xc1);
    u.snapshot_size = size;
    u.snapshot_md5 = filled<16>(0x5d);
    return u;
  }

  static std::string segment(std::int64_t ordinal, const std::string& range, std::int64_t bytes,
                             const std::string& fingerprint) {
    return "INSERT INTO transfer_checkpoints VALUES ('root-j','up-1','logical'," + std::to_string(ordinal) + "," +
           range + "," + std::to_string(bytes) + ",7,'" + fingerprint + "',1);";
  }

  // The running attempt 1 a claim appends, with attempt 0 left runnable.
  void claim(const std::string& id) {
    damage("UPDATE operation_attempts SET state='runnable' WHERE operation_id='" + id + "';"
           "INSERT INTO operation_attempts VALUES ('root-j','" + id + "',1,'running',1,NULL,1000,NULL,0,NULL,0)");
  }
};

void expect_finding(const std::expected<void, StoreError>& r, std::string_view kind = "invalid_stored_data") {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, kind) << r.error().describe();
}

void expect_verdict(const std::expected<void, StoreError>& r, bool sound) {
  if (sound) {
    EXPECT_TRUE(r) << r.error().describe();
  } else {
    expect_finding(r);
  }
}

TEST_F(JournalVerification, written_journals_verify) {
  {
    auto r = verify();
    EXPECT_TRUE(r) << r.error().describe();  // nothing at all
  }
  insert({task("h-1"), task("h-2", 5, {"h-1"}), task("h-3", 9, {"h-1", "h-2"})});
  claim("h-1");
  damage("INSERT INTO transfer_checkpoints VALUES ('root-j','h-1','range',0,0,5,3,7,'fp',1)");
  auto r = verify();
  EXPECT_TRUE(r) << r.error().describe();
}

TEST_F(JournalVerification, broken_attempt_chains_are_found) {
  struct Case {
    const char* name;
    const char* rows;  // over h-1 (attempt 0 pending) and h-2 (attempt 0 runnable, attempt 1 running)
    bool sound;
  };
  const Case cases[] = {
      {"as written", "", true},
      {"a task without its first attempt", "DELETE FROM operation_attempts WHERE operation_id='h-1'", false},
      {"a first attempt without its task",
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-j','ghost',0,"
       "'pending')", false},
      {"attempt 2 without attempt 1",
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-j','h-1',2,"
       "'pending')", false},
      {"first attempt numbered 1", "UPDATE operation_attempts SET attempt_number=5 WHERE operation_id='h-2' AND "
       "attempt_number=0", false},
      {"claimed attempt finished", "UPDATE operation_attempts SET finished_unix_ms=5 WHERE operation_id='h-2' AND "
       "attempt_number=0", false},
      {"pending before a running attempt", "UPDATE operation_attempts SET state='pending' WHERE operation_id='h-2'"
       " AND attempt_number=0", false},
      {"running without a lease", "UPDATE operation_attempts SET lease_generation=NULL WHERE attempt_number=1", false},
      {"succeeded without a finish", "UPDATE operation_attempts SET state='succeeded' WHERE attempt_number=1", false},
      {"succeeded with its finish",
       "UPDATE operation_attempts SET state='succeeded', finished_unix_ms=2000 WHERE attempt_number=1", true},
      {"unfinished cancellation of a lost callback", "UPDATE operation_attempts SET state='cancelled',"
       " failure_category='callback_lost' WHERE attempt_number=1", true},
      {"unfinished cancellation superseded before storage", "UPDATE operation_attempts SET state='cancelled',"
       " failure_category='source_superseded_before_storage' WHERE attempt_number=1", false},
      {"waiting with an execution failure", "UPDATE operation_attempts SET state='waiting_retry',"
       " failure_category='execution_failed' WHERE attempt_number=1", false},
      {"blocked for its echo", "UPDATE operation_attempts SET state='blocked',"
       " failure_category='reconcile_mutation' WHERE attempt_number=1", true},
      {"negative retry count", "UPDATE operation_attempts SET retry_count=-1 WHERE operation_id='h-1'", false},
      {"negative checkpoint revision", "UPDATE operation_attempts SET checkpoint_revision=-1 WHERE attempt_number=1",
       false},
      {"unknown state word", "UPDATE operation_attempts SET state='paused' WHERE operation_id='h-1'", false},
      {"succeeded attempt followed by another", "UPDATE operation_attempts SET state='succeeded',"
       " finished_unix_ms=5 WHERE operation_id='h-2' AND attempt_number=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    insert({task("h-1", 5, {"h-2"}), task("h-2")});
    claim("h-2");
    if (*c.rows) damage(c.rows);
    expect_verdict(verify(), c.sound);
  }
}

TEST_F(JournalVerification, checkpoints_must_fit_their_transfer) {
  const std::string zero64(64, '0');
  std::string other64 = zero64;
  other64[0] = '1';
  std::string tail64 = zero64;
  tail64[63] = '1';
  const std::string part0 = "0,8388608";
  struct Case {
    const char* name;
    std::uint64_t size;
    std::string rows;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"single request, whole file", 1000, segment(0, "NULL,NULL", 1000, zero64), true},
      {"single request, partly sent", 1000, segment(0, "NULL,NULL", 999, zero64), true},
      {"single request, second segment", 1000,
       segment(0, "NULL,NULL", 1000, zero64) + segment(1, "NULL,NULL", 0, zero64), false},
      {"single request, upper-case fingerprint", 1000, segment(0, "NULL,NULL", 1000, std::string(64, 'A')), false},
      {"32 MiB is multipart", 32 * mib, segment(0, part0, 8388608, zero64), true},
      {"32 MiB part without its range", 32 * mib, segment(0, "NULL,NULL", 8388608, zero64), false},
      {"multipart with a gap", 32 * mib,
       segment(0, part0, 8388608, zero64) + segment(2, "16777216,25165824", 8388608, zero64), false},
      {"two storage objects", 32 * mib,
       segment(0, part0, 8388608, zero64) + segment(1, "8388608,16777216", 8388608, other64), false},
      {"one storage object, other tails", 32 * mib,
       segment(0, part0, 8388608, zero64) + segment(1, "8388608,16777216", 8388608, tail64), true},
      {"last part reported whole", 32 * mib + 1, segment(4, "33554432,41943040", 8388608, zero64), false},
      {"another content revision", 1000,
       "INSERT INTO transfer_checkpoints VALUES ('root-j','up-1','logical',0,NULL,NULL,1000,8,'" + zero64 + "',1);",
       false},
      {"a range kind on an upload", 1000,
       "INSERT INTO transfer_checkpoints VALUES ('root-j','up-1','range',0,NULL,NULL,1000,7,'" + zero64 + "',1);",
       false},
      {"blank kind", 1000,
       "INSERT INTO transfer_checkpoints VALUES ('root-j','up-1','  ',0,NULL,NULL,1000,7,'" + zero64 + "',0);", false},
      {"committed twice over", 1000,
       "INSERT INTO transfer_checkpoints VALUES ('root-j','up-1','logical',0,NULL,NULL,1000,7,'" + zero64 + "',2);",
       false},
      {"empty range", 32 * mib, segment(0, "0,0", 0, zero64), false},
      {"range without its end", 32 * mib, segment(0, "0,NULL", 8388608, zero64), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    upload_task(upload(c.size));
    damage(c.rows);
    expect_verdict(verify(), c.sound);
  }
}

TEST_F(JournalVerification, part_proofs_must_be_authentic) {
  // 40 MiB in five parts of 8 MiB under an ordered multipart contract.
  UploadContentPayloadV1 u = upload(40 * mib);
  OrderedMultipartMd5V1 contract;
  contract.whole_md5 = filled<16>(1);
  contract.storage_md5 = filled<16>(2);
  contract.size = u.snapshot_size;
  contract.part_bytes = 8 * mib;
  contract.part_count = 5;
  u.checksum_contract = UploadChecksumContract{contract};

  auto proof_text = [&](std::uint64_t ordinal, const Digest32& key, bool authentic) {
    UploadPartStorage storage{key, filled<32>(0x22), filled<32>(0x33)};
    const Digest16 md5 = filled<16>(0x44);
    const std::uint64_t start = ordinal * 8 * mib;
    Digest32 authenticator = upload_part_authenticator(storage, md5, "up-1", u, ordinal, start, start + 8 * mib);
    if (!authentic) authenticator[0] ^= 1;
    return "v3:" + hex_lower(storage.storage_key) + hex_lower(storage.part_sha256) +
           hex_lower(storage.storage_receipt) + hex_lower(md5) + hex_lower(authenticator);
  };
  auto part = [&](std::uint64_t ordinal, const std::string& text) {
    const std::uint64_t start = ordinal * 8 * mib;
    return segment(static_cast<std::int64_t>(ordinal),
                   std::to_string(start) + "," + std::to_string(start + 8 * mib), 8 * mib, text);
  };
  const Digest32 key = filled<32>(0x11);
  std::string upper = proof_text(0, key, true);
  upper[10] = 'A';
  struct Case {
    const char* name;
    std::string rows;
    std::optional<std::string_view> finding;
  };
  const std::vector<Case> cases = {
      {"authentic parts of one object", part(0, proof_text(0, key, true)) + part(1, proof_text(1, key, true)),
       std::nullopt},
      {"an upper-case digit", part(0, upper), "invalid_stored_data"},
      {"a plain digest in place of the proof", part(0, std::string(64, '0')), "invalid_stored_data"},
      {"a wrong authenticator", part(0, proof_text(0, key, false)), "checkpoint_mismatch"},
      {"a proof of another part", part(0, proof_text(1, key, true)), "checkpoint_mismatch"},
      {"parts of two objects", part(0, proof_text(0, key, true)) + part(1, proof_text(1, filled<32>(0x12), true)),
       "invalid_stored_data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    upload_task(u);
    damage(c.rows);
    auto r = verify();
    if (!c.finding) {
      EXPECT_TRUE(r) << r.error().describe();
    } else {
      expect_finding(r, *c.finding);
    }
  }
}

TEST_F(JournalVerification, receipts_must_be_a_shape_the_journal_writes) {
  const std::string id(64, 'c');
  auto receipt = [&](const std::string& state, const std::string& more_columns, const std::string& more_values,
                     const std::string& client = std::string(64, 'c')) {
    return "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state" +
           more_columns + ") VALUES ('root-j','m-1','" + client + "','fp-request','" + state + "'" + more_values +
           ");";
  };
  const std::string blocked =
      "UPDATE operation_attempts SET state='blocked',failure_category='reconcile_mutation' WHERE attempt_number=1;";
  const std::string succeeded =
      "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=2000 WHERE attempt_number=1;";
  struct Case {
    const char* name;
    std::string rows;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"acknowledged rename waiting for its echo", blocked + receipt("acknowledged", "", ""), true},
      {"reconciled rename that succeeded",
       succeeded + receipt("reconciled", ",authoritative_echo_revision", ",12"), true},
      {"acknowledged rename that succeeded without its echo", succeeded + receipt("acknowledged", "", ""), false},
      {"acknowledged rename still running", receipt("acknowledged", "", ""), false},
      {"reconciled without its echo revision", succeeded + receipt("reconciled", "", ""), false},
      {"acknowledged with an echo revision", blocked + receipt("acknowledged", ",authoritative_echo_revision", ",3"),
       false},
      {"client mutation id past its bound", blocked + receipt("acknowledged", "", "", std::string(1025, 'c')), false},
      {"blank client mutation id", blocked + receipt("acknowledged", "", "", "   "), false},
      {"negative content version", blocked + receipt("acknowledged", ",content_version", ",-1"), false},
      {"de-duplicated rename", blocked + receipt("acknowledged", ",semantic_result", ",'deduplicated'"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    OperationDefinitionParts p;
    p.operation_id = "m-1";
    p.idempotency_key = "key-m-1";
    p.intent = OperationIntent::rename_remote_item;
    p.priority = OperationLane::p3_user_mutation;
    p.source_event_ids = {"e1"};
    p.affected_identities = {"item-1"};
    p.payload = OperationPayload{MutationEchoHandoffV1{1, "op-a"}};
    auto d = build_operation_definition(std::move(p));
    ASSERT_TRUE(d);
    insert({*d});
    claim("m-1");
    damage(c.rows);
    expect_verdict(verify(), c.sound);
  }
}

// The proof runs whenever a store file opens: a damaged journal keeps the
// store closed and the file exactly as it was.
TEST_F(JournalVerification, a_damaged_journal_keeps_the_store_closed_and_the_file_unchanged) {
  struct Case {
    const char* name;
    const char* rows;
  };
  const Case cases[] = {
      {"an attempt chain with a gap",
       "INSERT INTO operation_attempts(root_key,operation_id,attempt_number,state) VALUES ('root-j','h-1',3,"
       "'pending')"},
      {"a checkpoint past the requested ranges",
       "INSERT INTO transfer_checkpoints VALUES ('root-j','h-1','range',1,5,9,4,7,'fp',1)"},
      {"a checkpoint holding more than its range",
       "INSERT INTO transfer_checkpoints VALUES ('root-j','h-1','range',0,0,5,6,7,'fp',1)"},
      {"a checkpoint of another content revision",
       "INSERT INTO transfer_checkpoints VALUES ('root-j','h-1','range',0,0,5,5,8,'fp',1)"},
      {"a receipt of a mutation that never ran",
       "INSERT INTO mutation_receipts(root_key,operation_id,client_mutation_id,request_fingerprint,state) VALUES"
       " ('root-j','h-2','cccc','fp','acknowledged')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    insert({task("h-1"), task("h-2", 5, {"h-1"})});
    claim("h-1");
    reopen();  // as written, it opens
    damage(c.rows);
    store_.reset();
    const auto before = test::file_bytes(path());
    auto reopened = create_state_store_file(path());
    ASSERT_FALSE(reopened);
    const StoreError& e = reopened.error();
    ASSERT_TRUE(e.is_database()) << e.describe();
    EXPECT_EQ(e.database.operation, StoreOperation::migration);
    EXPECT_EQ(e.database.kind, StoreErrorKind::incompatible_schema);
    EXPECT_FALSE(e.validation().has_value()) << e.describe();
    EXPECT_TRUE(e.detail.starts_with("operation journal")) << e.detail;
    EXPECT_EQ(test::file_bytes(path()), before);
    // Nor does the read-only opener of the application hand it out.
    EXPECT_FALSE(open_existing_state_store(path()));
    EXPECT_EQ(test::file_bytes(path()), before);
  }
}

class ReplacedSourceReceiptProof : public test::FreshStoreTest {};

// A file update whose source file was replaced before its echo was applied
// leaves its receipt reconciled on an object that waits for its deletion:
// the proof accepts it only when the successor's own update settled the
// item.
TEST_F(ReplacedSourceReceiptProof, a_receipt_on_a_replaced_source_is_explained_only_by_its_settled_successor) {
  const auto with = [](auto change) {
    test::ReplacedScene r;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    test::ReplacedScene scene;
    bool sound;
  };
  const Case cases[] = {
      {"the successor settled the item", test::ReplacedScene{}, true},
      {"the absence was not clean", with([](test::ReplacedScene& r) { r.absence_clean = "0"; }), false},
      {"the deleted file stood elsewhere",
       with([](test::ReplacedScene& r) { r.facts_placement = test::object_placement(false); }), false},
      {"the item is at another revision", with([](test::ReplacedScene& r) { r.runtime_revision = 13; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec("PRAGMA foreign_keys=OFF;" + test::replaced_rows(c.scene) + "PRAGMA foreign_keys=ON;");
    exec(test::replaced_request_fingerprints(store()));
    const std::string before = test::image(conn());
    auto tx = conn().begin();
    ASSERT_TRUE(tx);
    auto r = verify_operation_journal(store(), test::as_root("root-a"));
    tx->abandon();
    expect_verdict(r, c.sound);
    EXPECT_EQ(test::image(conn()), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
