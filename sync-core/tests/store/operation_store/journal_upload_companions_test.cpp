#include "store/operation_store/journal_upload_companions.h"

#include <gtest/gtest.h>

#include "support/byte_arrays.h"

#include <functional>
#include <string>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan.h"
#include "model/operation/upload_digests.h"
#include "store/operation_store/journal_attempts.h"
#include "store/operation_store/journal_insert.h"
#include "store/operation_store/journal_upload_binding.h"
#include "store/operation_store/journal_upload_source.h"
#include "support/checked_keys.h"
#include "support/namespace_restoration_rows.h"
#include "support/removed_item_fixture.h"
#include "support/schema_db.h"
#include "store/operation_store/upload_task_fixture.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::filled;

using test::blob;

// A new file (local object 0xa1, sequence 1) not yet planned, waiting to be
// created in folder-1 of root-a.
class UploadCompanions : public test::removed_item::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    seed_object();
  }

  // The object's row with its journal entry, each text change applied to it.
  void seed_object(std::vector<std::pair<std::string, std::string>> changes = {}) {
    std::string sql = test::new_file_object_sql();
    for (const auto& [from, to] : changes) sql = test::replaced(sql, from, to);
    exec(sql);
  }

  void resize(std::uint64_t size) {
    exec("UPDATE local_objects SET current_size=" + std::to_string(size) + ";");
  }

  static UploadContentPayloadV1 upload(std::uint64_t size = 10) { return test::new_file_upload(size); }

  static OperationDefinition definition(const UploadContentPayloadV1& u) {
    auto d = test::upload_definition(u);
    EXPECT_TRUE(d) << (d ? "" : std::string(word(d.error())));
    return *d;
  }

  // Committed when `keep` is set and the insert succeeds; otherwise the
  // transaction stays open until the next insert or the end of the test.
  std::expected<InsertOutcome, StoreError> insert(const UploadContentPayloadV1& u, bool keep) {
    open_.reset();
    auto tx = store().connection().begin();
    EXPECT_TRUE(tx);
    const OperationDefinition d = definition(u);
    auto r = insert_operation_task(store(), test::as_root("root-a"), "plan-u", std::span(&d, 1));
    if (r && keep) {
      EXPECT_TRUE(tx->commit());
    } else {
      open_.emplace(std::move(*tx));
    }
    return r;
  }

  void TearDown() override { open_.reset(); }

  std::optional<sql::Transaction> open_;

  std::string text(const std::string& q) {
    auto v = store().connection().query_single_row(q, {}, [](const sql::Row& r) { return r.text(0); },
                                                   sql::Caching::uncached);
    return v ? *v : std::string("<none>");
  }

  std::string companions() {
    return text("SELECT (SELECT COUNT(*) FROM stable_content_snapshots) || '/' || "
                "(SELECT COUNT(*) FROM mutation_echo_expectations) || '/' || "
                "(SELECT COUNT(*) FROM operation_tasks WHERE operation_id='upload-1')");
  }
};

TEST_F(UploadCompanions, new_file_gets_its_snapshot_and_create_expectation) {
  auto r = insert(upload(), true);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->inserted, 1u);
  EXPECT_EQ(text("SELECT quote(platform_key) || size || checksum_algorithm || quote(checksum) || snapshot_state || "
                 "quote(multipart_part_size) || captured_unix_ms FROM stable_content_snapshots"),
            "X'B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1B1'10md5"
            "X'5D5D5D5D5D5D5D5D5D5D5D5D5D5D5D5D'stableNULL0");
  // The unlinked form has no item and no revision, even though the payload
  // carries an empty id and revision 0.
  EXPECT_EQ(text("SELECT expected_mutation_kind || '|' || quote(expected_item_id) || '|' || expected_parent_item_id "
                 "|| '|' || quote(expected_revision) || '|' || expected_fingerprint || '|' || expected_size || '|' || "
                 "response_state || scan_state || echo_state || '|' || authority_generation "
                 "FROM mutation_echo_expectations WHERE operation_id='upload-1'"),
            "file_create|NULL|folder-1|NULL|" + hex_lower(filled<16>(0x5d)) + "|10|pendingpendingpending|1");
  EXPECT_EQ(text("SELECT quote(expected_placement = (SELECT current_placement FROM local_objects)) "
                 "FROM mutation_echo_expectations"),
            "1");
}

TEST_F(UploadCompanions, parts_are_recorded_from_32_mib) {
  struct Case {
    std::uint64_t size;
    std::string layout;
  };
  for (const Case& c : {Case{33'554'431, "NULL/NULL"}, Case{33'554'432, "8388608/4"}, Case{33'554'433, "8388608/5"}}) {
    SCOPED_TRACE(c.size);
    open_.reset();
    resize(c.size);
    auto r = insert(upload(c.size), false);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(text("SELECT quote(multipart_part_size) || '/' || quote(multipart_part_count) "
                   "FROM stable_content_snapshots"),
              c.layout);
  }
}

TEST_F(UploadCompanions, an_unproven_source_writes_nothing) {
  struct Case {
    const char* name;
    std::string change;
    UploadContentPayloadV1 upload;
    std::string category;
    std::vector<std::pair<std::string, std::string>> object_changes = {};
  };
  auto larger = upload(11);
  auto named = upload();
  named.newer_save_predecessor = "upload-0";
  named.unlinked_file_create = false;
  named.expected_item_id = "item-1";
  named.expected_revision = 7;
  const Case cases[] = {
      {"size differs by one byte", "", larger, "invalid_transition"},
      {"object no longer dirty", "UPDATE local_objects SET dirty_state='clean';", upload(), "invalid_transition"},
      {"observation already settled", "", upload(), "invalid_transition", {{"'pending'", "'settled'"}}},
      {"no active authority", "UPDATE root_authority_state SET active_authority_generation=NULL;", upload(),
       "invalid_transition"},
      {"a named predecessor the lineage does not hold", "", named, "invalid_transition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_.reset();
    reset();
    seed_object(c.object_changes);
    exec(c.change);
    auto r = insert(c.upload, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.category) << r.error().describe();
    open_.reset();  // the caller rolls back after a refusal
    EXPECT_EQ(companions(), "0/0/0");
  }
}

using UploadSourceCheck = UploadCompanions;

TEST_F(UploadSourceCheck, new_file_stays_current_through_metadata_only_observations) {
  ASSERT_TRUE(insert(upload(), true));
  exec("UPDATE local_observation_journal SET status='planned', planned_operation_id='upload-1'");
  auto current = [&](const UploadContentPayloadV1& u) {
    auto r = upload_source_still_current(store(), test::as_root("root-a"), test::as_operation("upload-1"), u);
    EXPECT_TRUE(r) << r.error().describe();
    return r && *r;
  };
  EXPECT_TRUE(current(upload()));

  // One more watcher observation that changes nothing but metadata.
  exec("INSERT INTO local_observation_journal(root_key, event_id, local_object_id, sequence, source, kind, "
       "observed_platform_key, observed_generation, observed_creation_evidence, observed_size, "
       "observed_modified_100ns, after_placement, status, observed_unix_ms, durable_order, replay_facts_digest) "
       "VALUES ('root-a', 'e1b', " + blob(32, 0xa1) + ", 2, 'watcher_scan', 'metadata_modified', " + blob(32, 0xb1) +
       ", 1, 0, 10, 0, (SELECT current_placement FROM local_objects), 'pending', 0, 2, " + blob(32, 0xd2) + ")");
  exec("UPDATE local_objects SET local_change_sequence=2");
  EXPECT_TRUE(current(upload()));

  // An expectation written with upper-case digits still names this upload:
  // the fingerprint is compared without regard to letter case.
  exec("DROP TRIGGER mutation_echo_expectations_immutable;"
       "UPDATE mutation_echo_expectations SET expected_fingerprint=upper(expected_fingerprint)");
  EXPECT_TRUE(current(upload()));

  // Another version of the file is not the snapshot.
  exec("UPDATE local_objects SET current_size=11");
  EXPECT_FALSE(current(upload()));

  // The other two kinds ask their own questions of the same rows and find a
  // new file is neither.
  auto update = upload();
  update.unlinked_file_create = false;
  update.expected_item_id = "item-1";
  EXPECT_FALSE(current(update));
  update.namespace_content_followup = NamespaceContentFollowupV1{"ns-src", "ns-dst", 5, 4, 1, "fp", 10};
  EXPECT_FALSE(current(update));
}

TEST_F(UploadSourceCheck, a_user_upload_is_claimed_only_while_its_source_is_current) {
  ASSERT_TRUE(insert(upload(), true));
  exec("UPDATE local_observation_journal SET status='planned', planned_operation_id='upload-1'");
  open_.reset();
  auto changed = [&]() {
    exec("UPDATE local_objects SET current_size=11");
    auto r = claim_user_upload(store(), test::as_root("root-a"), test::as_operation("upload-1"), 1000);
    EXPECT_FALSE(r);
    if (!r) EXPECT_EQ(r.error().journal_category, "invalid_transition");
    exec("UPDATE local_objects SET current_size=10");
  };
  changed();
  EXPECT_EQ(text("SELECT group_concat(state) FROM operation_attempts WHERE operation_id='upload-1'"), "pending");
  auto claimed = claim_user_upload(store(), test::as_root("root-a"), test::as_operation("upload-1"), 1000);
  ASSERT_TRUE(claimed) << claimed.error().describe();
  ASSERT_TRUE(*claimed);
  EXPECT_EQ((*claimed)->lease_generation, 1);
  EXPECT_TRUE(std::holds_alternative<UploadContentPayloadV1>((*claimed)->definition.payload()));
  // Only a user upload is claimed this way.
  auto other = claim_user_upload(store(), test::as_root("root-a"),
                                 test::as_operation("remote-apply:4:tombstone:item-1"), 1000);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

using UploadBinding = UploadCompanions;

// Known answers computed outside this code base for the fixture's upload.
constexpr std::string_view create_digest_hex = "fc6b016e5ad8ef3799afb73514af322a44f86e9dd69362ff61062dab3fcd0c81";
constexpr std::string_view update_digest_hex = "a5a2df39ff6ee5763ea8050b66477886947c04d8403866d125d1a59931737393";

TEST_F(UploadBinding, create_digest_hashes_the_request_path_and_the_receipt_must_carry_it) {
  auto u = upload();
  u.unlinked_create_request_components = std::vector<std::string>{"docs", "a.txt"};
  ASSERT_TRUE(insert(u, true));
  const auto root = test::as_root("root-a");
  const auto op = test::as_operation("upload-1");
  auto digest = upload_dedup_request_digest(store(), root, op, u);
  ASSERT_TRUE(digest) << digest.error().describe();
  EXPECT_EQ(hex_lower(*digest), create_digest_hex);

  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> components;
    std::uint64_t size;
  };
  const Case refused[] = {
      {"last component is another name", std::vector<std::string>{"docs", "b.txt"}, 10},
      {"no components recorded", std::nullopt, 10},
      {"the echo expects another size", std::vector<std::string>{"a.txt"}, 11},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto other = u;
    other.unlinked_create_request_components = c.components;
    other.snapshot_size = c.size;
    auto r = upload_dedup_request_digest(store(), root, op, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, "invalid_stored_data");
  }

  // No receipt yet: not bound, and not an error.
  auto unanswered = upload_mutation_binding_matches(store(), root, op, true);
  ASSERT_TRUE(unanswered) << unanswered.error().describe();
  EXPECT_FALSE(*unanswered);
  const std::string mutation_id = hex_lower(filled<32>(0xc1));
  exec("INSERT INTO mutation_receipts (root_key, operation_id, client_mutation_id, request_fingerprint, state) "
       "VALUES ('root-a','upload-1','" + mutation_id + "','" + std::string(create_digest_hex) + "','acknowledged')");
  auto bound = upload_mutation_binding_matches(store(), root, op, true);
  ASSERT_TRUE(bound) << bound.error().describe();
  EXPECT_TRUE(*bound);
  auto as_update = upload_mutation_binding_matches(store(), root, op, false);
  ASSERT_TRUE(as_update);
  EXPECT_FALSE(*as_update);
  // The comparison is exact: an upper-case id does not bind.
  exec("UPDATE mutation_receipts SET client_mutation_id=upper(client_mutation_id)");
  auto upper = upload_mutation_binding_matches(store(), root, op, true);
  ASSERT_TRUE(upper);
  EXPECT_FALSE(*upper);
}

TEST_F(UploadBinding, update_digest_uses_the_content_version_the_request_is_based_on) {
  exec(test::removed_item::local_object_sql(2, "present"));
  exec("UPDATE item_runtime_states SET remote_lifecycle='active'");
  auto u = upload();
  u.unlinked_file_create = false;
  u.expected_item_id = "item-1";
  u.expected_revision = 4;
  u.snapshot_provenance.local_object_id = LocalObjectId(filled<32>(0xa2));
  const auto root = test::as_root("root-a");
  const auto op = test::as_operation("upload-2");
  auto without = upload_dedup_request_digest(store(), root, op, u);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().journal_category, "invalid_stored_data");
  exec("UPDATE local_objects SET base_remote_revision=4, base_content_size=10, base_fingerprint='fp', "
       "base_content_version=5 WHERE local_object_id=" + blob(32, 0xa2));
  auto digest = upload_dedup_request_digest(store(), root, op, u);
  ASSERT_TRUE(digest) << digest.error().describe();
  EXPECT_EQ(hex_lower(*digest), update_digest_hex);
  auto revision = u;
  revision.expected_revision = 5;
  auto other = upload_dedup_request_digest(store(), root, op, revision);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *digest);
}


// A rename of local object 2 (journal event e2) whose content also changed:
// its plan carries the content follow-up flag and the base it renamed from,
// and one upload answered for the event and was echoed.
class FollowupUploads : public test::removed_item::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    exec(test::removed_item::local_object_sql(2, "present"));
  }

  static EncodedPayload plan() {
    EncodedPayload p;
    p.draft_intent = LocalMutationKind::namespace_change;
    p.object_kind = ItemKind::file;
    p.lane = LinkedLane{"item-1"};
    p.local_object_id = LocalObjectId(filled<32>(0xa2));
    p.first_sequence = 1;
    p.terminal_sequence = 1;
    p.identity_generation = 1;
    p.source_authority_generation = 1;
    p.base = LocalMutationBaseV1{4, 2, "fp"};
    p.content_followup = true;
    return p;
  }

  static UploadContentPayloadV1 upload() {
    UploadContentPayloadV1 u;
    u.snapshot_provenance.local_object_id = LocalObjectId(filled<32>(0xa2));
    u.snapshot_provenance.platform_key = PlatformKey(filled<32>(0xb2));
    u.snapshot_provenance.platform_identity_generation = 1;
    u.snapshot_provenance.sequence = 1;
    u.expected_item_id = "item-1";
    u.expected_parent_item_id = "folder-1";
    u.expected_revision = 4;
    u.client_mutation_id = filled<32>(0xe2);
    u.snapshot_size = 10;
    u.namespace_content_followup = NamespaceContentFollowupV1{"plan-ns", "ns-mut", 5, 4, 2, "fp", 10};
    return u;
  }

  static std::string document(const OperationPayload& payload) {
    return test::sql_text(json::write(StoredOperationPayloadDocument{payload, {}, OperationDurability::durable}));
  }

  static std::string task_sql(const std::string& id, const std::string& intent, const std::string& family,
                              const std::string& events, const std::string& payload, int order) {
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan-x',1,'" + intent + "','" + family +
           "','p3_user_mutation','" + events + "','[\"item-1\"]',4,'[]'," + payload + ",'idem-" + id + "'," +
           std::to_string(order) + ");";
  }

  // The upload `id` answered and echoed at revision 5, its attempt 1 done.
  static std::string upload_sql(const std::string& id, const UploadContentPayloadV1& u, std::uint8_t mutation,
                                const std::string& events = "[\"e2\"]") {
    return task_sql(id, "upload_content", "transfer", events, document(OperationPayload{u}), 3) +
           "INSERT INTO operation_attempts VALUES ('root-a','" + id + "',1,'succeeded',1,NULL,10,20,0,NULL,0);"
           "INSERT INTO mutation_echo_expectations(root_key, authority_generation, operation_id, client_mutation_id, "
           "local_object_id, sequence, expected_mutation_kind, expected_item_kind, expected_item_id, "
           "expected_parent_item_id, expected_revision, expected_fingerprint, expected_size, expected_placement, "
           "response_state, scan_state, echo_state, authoritative_echo_revision, created_unix_ms) VALUES "
           "('root-a', 1, '" + id + "', " + blob(32, mutation) + ", " + blob(32, 0xa2) +
           ", 1, 'file_update', 'file', 'item-1', 'folder-1', 4, 'fp', 10, " + test::placement("a.txt") +
           ", 'responded', 'observed', 'echoed', 5, 0);";
  }

  // The plan with its marker attempt, owning the settled event e2, and the
  // upload that followed it.
  static std::string chain_sql(const EncodedPayload& p, const UploadContentPayloadV1& u,
                              const std::string& upload_events = "[\"e2\"]") {
    return task_sql("plan-ns", "reconcile_local_observation", "metadata", "[\"e2\"]",
                    document(OperationPayload{p}), 2) +
           "INSERT INTO operation_attempts VALUES ('root-a','plan-ns',0,'succeeded',NULL,NULL,NULL,0,0,NULL,0);"
           "UPDATE local_observation_journal SET planned_operation_id='plan-ns' WHERE event_id='e2';" +
           upload_sql("upload-f", u, 0xe2, upload_events);
  }

  std::expected<bool, StoreError> answer() {
    return list_uploads_for_journal_event(store(), test::as_root("root-a"), test::as_operation("plan-ns"));
  }
};

TEST_F(FollowupUploads, one_echoed_upload_carrying_the_plans_base_answers_the_event) {
  struct Case {
    const char* name;
    std::function<void(EncodedPayload&, UploadContentPayloadV1&)> change;
    std::string after;  // SQL run over the written chain
    bool expected;
    std::pair<std::string, std::string> edit = {};  // of the chain's SQL text, first match only
  };
  const auto none = [](EncodedPayload&, UploadContentPayloadV1&) {};
  const Case cases[] = {
      {"as planned", none, "", true},
      {"plan without the follow-up flag", [](EncodedPayload& p, auto&) { p.content_followup = false; }, "", false},
      // An update plan never carries the flag (it is refused when read).
      {"plan of an in-place update",
       [](EncodedPayload& p, auto&) {
         p.draft_intent = LocalMutationKind::update_content;
         p.content_followup = false;
       },
       "", false},
      {"upload over another base fingerprint",
       [](auto&, UploadContentPayloadV1& u) { u.namespace_content_followup->base_fingerprint = "other"; }, "", false},
      {"upload over another base revision",
       [](auto&, UploadContentPayloadV1& u) { u.namespace_content_followup->base_revision = 3; }, "", false},
      {"upload of another identity generation",
       [](auto&, UploadContentPayloadV1& u) { u.snapshot_provenance.platform_identity_generation = 2; }, "", false},
      {"upload that is no follow-up", [](auto&, UploadContentPayloadV1& u) { u.namespace_content_followup.reset(); },
       "", false},
      {"plan of another authority generation",
       [](EncodedPayload& p, auto&) { p.source_authority_generation = 2; }, "", false},
      {"plan without an authority generation",
       [](EncodedPayload& p, auto&) { p.source_authority_generation.reset(); }, "", false},
      {"echo not answered yet", none, "", false,
       {"'responded', 'observed', 'echoed', 5", "'pending', 'pending', 'pending', NULL"}},
      {"echo at the revision it expected", none, "", false, {"'echoed', 5", "'echoed', 4"}},
      {"upload retried after its success", none,
       "INSERT INTO operation_attempts VALUES ('root-a','upload-f',2,'waiting_retry',2,50,30,40,1,'network',0)", false},
      {"plan attempted past its marker", none,
       "INSERT INTO operation_attempts VALUES ('root-a','plan-ns',1,'running',1,NULL,30,NULL,0,NULL,0)", false},
      {"event planned by no plan", none, "", false, {"planned_operation_id='plan-ns'", "planned_operation_id=NULL"}},
      {"a second upload answered the same event", none, upload_sql("upload-g", upload(), 0xe3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedPayload p = plan();
    UploadContentPayloadV1 u = upload();
    c.change(p, u);
    std::string sql = chain_sql(p, u);
    if (!c.edit.first.empty()) sql = test::replaced(sql, c.edit.first, c.edit.second);
    exec("SAVEPOINT chain;" + sql + c.after);
    auto r = answer();
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(*r, c.expected);
    exec("ROLLBACK TO chain; RELEASE chain;");
  }
  // The upload must come from that one event alone.
  exec(chain_sql(plan(), upload(), "[\"e2\",\"e9\"]"));
  auto two_events = answer();
  ASSERT_TRUE(two_events);
  EXPECT_FALSE(*two_events);
}

TEST_F(FollowupUploads, missing_plans_say_no_and_unbindable_numbers_are_refused) {
  auto missing = answer();
  ASSERT_TRUE(missing) << missing.error().describe();
  EXPECT_FALSE(*missing);
  EncodedPayload p = plan();
  p.terminal_sequence = std::uint64_t{1} << 63;
  exec(chain_sql(p, upload()));
  auto r = answer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().journal_category, "invalid_operation");
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
