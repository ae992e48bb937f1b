#include "store/operation_tasks/directory_delete_cancellation_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/json/codec.h"
#include "model/operation/local_mutation_plan_digest.h"
#include "model/operation/payload.h"
#include "store/operation_store/stored_payload_envelopes.h"
#include "store/echo/restoration_certification.h"
#include "store/observations/terminal_facts_digest.h"
#include "store/operation_tasks/cancelled_child_proofs.h"
#include "store/operation_tasks/folder_delete_scene.h"
#include "store/open/store_file_openers.h"
#include "store/local_objects/local_object_fixture.h"
#include "store/operation_tasks/linked_item_rows.h"
#include "support/checked_keys.h"
#include "support/filled_identity.h"
#include "support/fresh_store.h"
#include "support/schema_db.h"
#include "support/written_rows_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using test::hex;
using test::key_hex;
using test::placement_json;
using test::sql_quoted;
using test::x;

using namespace folder_delete_scene;

class DirectoryDeleteCancellationPages : public test::FreshStoreTest {
 protected:
  const RootKey root_ = test::as_root("root-a");
  const OperationId folder_delete_ = test::as_operation("del-1");

  // One call inside its own immediate transaction, committed after an
  // outcome and rolled back after a failure, as the caller does.
  std::expected<CancellationPageOutcome, CancellationPageFailure> call(
      const std::optional<CancellationResumePosition>& resume = std::nullopt, bool commit = true) {
    auto tx = conn().begin(sql::TransactionBehavior::immediate);
    EXPECT_TRUE(tx);
    auto outcome = cancel_directory_delete_page(store(), root_, folder_delete_, resume);
    if (outcome && commit) {
      EXPECT_TRUE(tx->commit());
    } else {
      tx->abandon();
    }
    return outcome;
  }

  CancellationPageWritten written(const std::optional<CancellationResumePosition>& resume = std::nullopt) {
    auto outcome = call(resume);
    EXPECT_TRUE(outcome) << (outcome ? "" : std::string(word(outcome.error().kind)));
    if (!outcome) return {};
    const auto* page = std::get_if<CancellationPageWritten>(&*outcome);
    EXPECT_NE(page, nullptr);
    return page != nullptr ? *page : CancellationPageWritten{};
  }

  std::string text(const std::string& sql) {
    auto r = conn().query_single_row(sql, {}, [](const sql::Row& row) { return row.text(0); },
                                     sql::Caching::uncached);
    return r ? *r : std::string("<none>");
  }

  std::string attempt(const std::string& op) {
    return text("SELECT state||'|'||COALESCE(failure_category,'-') FROM operation_attempts WHERE operation_id='" +
                op + "' AND attempt_number=0");
  }
  std::string journal_status(const std::string& event) {
    return text("SELECT status FROM local_observation_journal WHERE event_id='" + event + "'");
  }

  EncodedCancellation page(const std::string& operation_id) {
    auto document = read_stored_payload_json(
        text("SELECT payload FROM operation_tasks WHERE operation_id='" + operation_id + "'"));
    EXPECT_TRUE(document);
    if (!document) return {};
    const auto* c = std::get_if<EncodedCancellation>(&document->payload);
    EXPECT_NE(c, nullptr);
    return c != nullptr ? *c : EncodedCancellation{};
  }

  std::vector<std::string> children(const std::string& operation_id) {
    std::vector<std::string> out;
    for (const auto& child : page(operation_id).children) out.push_back(child.source_operation_id);
    return out;
  }

  // The page as the open-time certification reads it; `events` in place of
  // its own event ids and `parent` in place of its folder delete when given.
  std::expected<void, StoreError> certify(const std::string& operation_id,
                                          std::optional<std::vector<std::string>> events_instead = std::nullopt,
                                          std::optional<std::string> parent_instead = std::nullopt) {
    const std::string events = text("SELECT source_event_ids FROM operation_tasks WHERE operation_id='" +
                                    operation_id + "'");
    auto envelope =
        json::read<TaskEnvelope>(text("SELECT payload FROM operation_tasks WHERE operation_id='" + operation_id + "'"));
    EXPECT_TRUE(envelope);
    auto ids = json::read<std::vector<std::string>>(events);
    if (events_instead) ids = *events_instead;
    const LocalObservationTask task{"root-a", operation_id, events, *ids, &*envelope};
    EncodedCancellation cancellation = std::get<EncodedCancellation>(envelope->payload);
    if (parent_instead) cancellation.parent_source_operation_id = *parent_instead;
    return certify_directory_delete_cancellation_task(conn(), task, cancellation);
  }
};

TEST_F(DirectoryDeleteCancellationPages, a_subfolder_create_inside_the_deleted_folder_is_cancelled_by_one_page) {
  exec(folder_delete_rows() + created_folder_rows("a", 0x21, docs_key) +
       created_folder_rows("a-inner", 0x31, folder_key(0x21)));
  const CancellationPageWritten result = written();
  EXPECT_EQ(result.cancelled, 2u);
  ASSERT_TRUE(result.page_operation_id);
  EXPECT_EQ(result.resume, std::nullopt);
  EXPECT_EQ(result.page_operation_id->size(), 64u);

  const std::string& id = *result.page_operation_id;
  const EncodedCancellation c = page(id);
  EXPECT_EQ(c.parent_source_operation_id, "del-1");
  EXPECT_EQ(c.parent_sequence, 3u);
  EXPECT_EQ(c.authority_generation, 1u);
  ASSERT_EQ(c.children.size(), 2u);
  // The nested create records the way down from docs: a, then itself.
  EXPECT_EQ(c.children[0].ancestry_witness, std::vector<LocalObjectId>{object_of(0x21)});
  EXPECT_EQ(c.children[1].ancestry_witness, (std::vector<LocalObjectId>{object_of(0x21), object_of(0x31)}));
  // Absent chain links are left out of the stored page.
  const std::string payload = text("SELECT payload FROM operation_tasks WHERE operation_id='" + id + "'");
  EXPECT_EQ(payload.find("scan_predecessor_operation_id"), std::string::npos);
  EXPECT_EQ(payload.find("page_after_source_operation_id"), std::string::npos);

  EXPECT_EQ(attempt("mk-a"), "cancelled|directory_delete_cancelled");
  EXPECT_EQ(attempt("mk-a-inner"), "cancelled|directory_delete_cancelled");
  EXPECT_EQ(journal_status("ev-a"), "settled");
  EXPECT_EQ(journal_status("ev-a-inner"), "settled");
  // The page is born settled and never dispatched; the folder delete itself is untouched.
  EXPECT_EQ(text("SELECT state||'|'||finished_unix_ms||'|'||plan_id||'|'||priority||'|'||preconditions "
                 "FROM operation_attempts JOIN operation_tasks USING(root_key,operation_id) WHERE operation_id='" +
                 id + "'"),
            "succeeded|0|directory-delete-cancellation-v1|p2_safety|"
            "[\"directory delete cancellation is writer-owned and nondispatchable\"]");
  EXPECT_EQ(attempt("del-1"), "runnable|-");
  auto certified = certify(id);
  EXPECT_TRUE(certified) << certified.error().describe();

  // Nothing is left to cancel: the next call writes nothing.
  const std::string before = tables();
  EXPECT_EQ(written().cancelled, 0u);
  EXPECT_EQ(tables(), before);
}

TEST_F(DirectoryDeleteCancellationPages, work_that_is_not_the_folder_s_to_cancel_is_left_alone) {
  std::string rows = folder_delete_rows() + created_folder_rows("a", 0x21, docs_key);
  // Elsewhere in the root, from an older authority generation, or already running.
  rows += created_folder_rows("elsewhere", 0x22, test::root_dir_hex);
  rows += created_folder_rows("old", 0x23, docs_key, 2);
  rows += created_folder_rows("running", 0x24, docs_key);
  rows += "UPDATE operation_attempts SET state='running',lease_generation=1,started_unix_ms=5 "
          "WHERE operation_id='mk-running';";
  exec(rows);
  const CancellationPageWritten result = written();
  EXPECT_EQ(result.cancelled, 1u);
  ASSERT_TRUE(result.page_operation_id);
  EXPECT_EQ(children(*result.page_operation_id), std::vector<std::string>{"mk-a"});
  EXPECT_EQ(attempt("mk-elsewhere"), "pending|-");
  EXPECT_EQ(attempt("mk-old"), "pending|-");
  EXPECT_EQ(attempt("mk-running"), "running|-");
  EXPECT_EQ(journal_status("ev-elsewhere"), "planned");
}

TEST_F(DirectoryDeleteCancellationPages, refusals_write_nothing) {
  struct Case {
    const char* name;
    std::string rows;
    CancellationPageFailureKind kind;
  };
  const std::string scene = folder_delete_rows() + created_folder_rows("a", 0x21, docs_key);
  const std::vector<Case> cases = {
      {"no such task", test::root_authority_rows(), CancellationPageFailureKind::invalid},
      {"the folder is still present", scene + "UPDATE local_objects SET lifecycle='present' WHERE local_object_id=" +
                                           x(object_hex(docs_object)) + ";",
       CancellationPageFailureKind::invalid},
      {"the authority moved on", scene + test::authority_generation_row("root-a", 2) +
                                     ";UPDATE root_authority_state SET active_authority_generation=2;",
       CancellationPageFailureKind::invalid},
      {"the folder delete already ran", scene + "UPDATE operation_attempts SET lease_generation=1 "
                                                "WHERE operation_id='del-1';",
       CancellationPageFailureKind::invalid},
      {"its deleted event is no longer planned", scene + "UPDATE local_observation_journal SET status='settled' "
                                                         "WHERE event_id='ev-del';",
       CancellationPageFailureKind::invalid},
      {"the created subfolder moved on", scene + "UPDATE local_objects SET local_change_sequence=5 "
                                                 "WHERE local_object_id=" + x(object_hex(0x21)) + ";",
       CancellationPageFailureKind::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(c.rows);
    const std::string before = tables();
    auto outcome = call();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(word(outcome.error().kind), word(c.kind));
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(DirectoryDeleteCancellationPages, a_file_delete_is_not_a_folder_delete) {
  auto file_delete = plan(LocalMutationKind::deletion, docs_object, 3);
  file_delete.object_kind = ItemKind::file;
  exec(test::root_authority_rows() + task_row("del-1", "reconcile_local_observation", "[\"ev-del\"]",
                                              OperationPayload(file_delete)));
  const std::string before = tables();
  auto outcome = call();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<CancellationNotApplicable>(*outcome));
  EXPECT_EQ(tables(), before);
}

TEST_F(DirectoryDeleteCancellationPages, a_full_page_carries_where_to_continue_and_a_lost_page_is_written_again_whole) {
  std::string rows = folder_delete_rows();
  // Eleven subfolders: a full page of 8, then 3.
  for (int i = 0; i < 11; ++i) {
    rows += created_folder_rows("s" + std::to_string(10 + i), static_cast<std::uint8_t>(0x40 + i), docs_key);
  }
  exec(rows);
  const CancellationPageWritten first = written();
  EXPECT_EQ(first.cancelled, 8u);
  ASSERT_TRUE(first.resume);
  EXPECT_EQ(first.resume->after_operation_id, "mk-s17");
  EXPECT_EQ(first.resume->scan_predecessor_operation_id, std::nullopt);

  // The second page is written and then lost with its transaction.
  auto lost = call(first.resume, /*commit=*/false);
  ASSERT_TRUE(lost);
  EXPECT_EQ(attempt("mk-s18"), "pending|-");

  // The caller continues from where it was; nothing is cancelled twice.
  const CancellationPageWritten second = written(first.resume);
  EXPECT_EQ(second.cancelled, 3u);
  EXPECT_EQ(second.resume, std::nullopt);
  ASSERT_TRUE(second.page_operation_id);
  const EncodedCancellation continued = page(*second.page_operation_id);
  EXPECT_EQ(continued.page_after_source_operation_id, std::optional<std::string>("mk-s17"));
  EXPECT_EQ(children(*second.page_operation_id), (std::vector<std::string>{"mk-s18", "mk-s19", "mk-s20"}));
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM operation_attempts WHERE state='cancelled'"), "11");

  for (const auto& id : {*first.page_operation_id, *second.page_operation_id}) {
    auto certified = certify(id);
    EXPECT_TRUE(certified) << certified.error().describe();
  }

  // A later subfolder starts a new pass chained to the last page.
  exec(created_folder_rows("t", 0x60, docs_key));
  const CancellationPageWritten next = written();
  EXPECT_EQ(next.cancelled, 1u);
  ASSERT_TRUE(next.page_operation_id);
  EXPECT_EQ(page(*next.page_operation_id).scan_predecessor_operation_id, second.page_operation_id);
  auto certified = certify(*next.page_operation_id);
  EXPECT_TRUE(certified) << certified.error().describe();
}

TEST_F(DirectoryDeleteCancellationPages, a_page_read_of_eight_candidates_continues_and_seven_does_not) {
  for (int n : {7, 8, 9}) {
    SCOPED_TRACE(n);
    SetUp();
    std::string rows = folder_delete_rows();
    for (int i = 0; i < n; ++i) {
      rows += created_folder_rows("s" + std::to_string(10 + i), static_cast<std::uint8_t>(0x40 + i), docs_key);
    }
    exec(rows);
    const CancellationPageWritten result = written();
    EXPECT_EQ(result.cancelled, static_cast<std::size_t>(std::min(n, 8)));
    EXPECT_EQ(result.resume.has_value(), n >= 8);
  }
}

// Nine creates elsewhere in the root sort before the folder's own child: the
// call reads past them to the child rather than stop at an empty page.
TEST_F(DirectoryDeleteCancellationPages, a_child_behind_a_full_read_of_unrelated_work_is_still_cancelled) {
  std::string rows = folder_delete_rows();
  for (int i = 0; i < 9; ++i) {
    rows += created_folder_rows("e" + std::to_string(10 + i), static_cast<std::uint8_t>(0x40 + i), test::root_dir_hex);
  }
  rows += created_folder_rows("z", 0x70, docs_key);
  exec(rows);
  const CancellationPageWritten result = written();
  EXPECT_EQ(result.cancelled, 1u);
  EXPECT_EQ(result.resume, std::nullopt);
  ASSERT_TRUE(result.page_operation_id);
  EXPECT_EQ(children(*result.page_operation_id), std::vector<std::string>{"mk-z"});
  EXPECT_EQ(attempt("mk-e10"), "pending|-");
  EXPECT_EQ(attempt("mk-e18"), "pending|-");
  auto certified = certify(*result.page_operation_id);
  EXPECT_TRUE(certified) << certified.error().describe();

  // With no child anywhere, the call reads everything and writes nothing.
  const std::string before = tables();
  EXPECT_EQ(written().cancelled, 0u);
  EXPECT_EQ(tables(), before);
}

TEST_F(DirectoryDeleteCancellationPages, two_current_pages_are_inconsistent) {
  exec(folder_delete_rows() + created_folder_rows("a", 0x21, docs_key) + created_folder_rows("b", 0x22, docs_key));
  const CancellationPageWritten first = written();
  ASSERT_TRUE(first.page_operation_id);
  // A second first page of the same folder delete, as no writer makes it.
  exec("INSERT INTO operation_tasks SELECT root_key,'zz-copy',plan_id,created_order+1,intent,executor_family,"
       "priority,source_event_ids,affected_identities,expected_revision,preconditions,"
       "replace(payload,'mk-a','mk-b'),'zz-copy',generation FROM operation_tasks WHERE operation_id='" +
       *first.page_operation_id + "';" + created_folder_rows("c", 0x23, docs_key));
  const std::string before = tables();
  auto outcome = call();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, CancellationPageFailureKind::inconsistent);
  EXPECT_EQ(tables(), before);
}

// The create of subfolder a was handed off: its own attempt 0 settled by the
// writer, its echo still waiting, the remote create "rc-a" untouched.
std::string handed_off_rows() {
  return folder_delete_rows() + created_folder_rows("a", 0x21, docs_key) +
         "UPDATE operation_attempts SET state='succeeded',finished_unix_ms=0 WHERE operation_id='mk-a';"
         "INSERT INTO operation_tasks VALUES ('root-a','rc-a','p',1,'create_remote_folder','mutation',"
         "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-rc-a',1);" +
         attempt_row("rc-a", 0, "pending", "NULL", "NULL") +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_size,response_state,scan_state,"
         "echo_state,created_unix_ms) VALUES ('root-a',1,'mk-a'," + x(hex(32, 0xe1)) + "," + x(object_hex(0x21)) +
         ",2,'folder_create','folder',0,'pending','pending','pending',0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'mk-a','rc-a',0);";
}

TEST_F(DirectoryDeleteCancellationPages, a_handed_off_create_is_cancelled_at_its_remote_half) {
  exec(handed_off_rows());
  const CancellationPageWritten result = written();
  EXPECT_EQ(result.cancelled, 1u);
  ASSERT_TRUE(result.page_operation_id);
  const EncodedCancellation c = page(*result.page_operation_id);
  ASSERT_EQ(c.children.size(), 1u);
  EXPECT_EQ(c.children[0].mutation_operation_id, std::optional<std::string>("rc-a"));
  EXPECT_EQ(attempt("rc-a"), "cancelled|directory_delete_cancelled");
  EXPECT_EQ(attempt("mk-a"), "succeeded|-");
  EXPECT_EQ(journal_status("ev-a"), "settled");
  auto certified = certify(*result.page_operation_id);
  EXPECT_TRUE(certified) << certified.error().describe();
}

// The file a.txt (object 0x0a) in docs was renamed by ns-1 (handed to
// mut-ns, echoed at 9) and edited; the upload up-1 follows the rename.
class FollowupUploadPage : public DirectoryDeleteCancellationPages {
 protected:
  static NamespaceContentFollowupV1 followup() { return NamespaceContentFollowupV1{"ns-1", "mut-ns", 9, 7, 4, "fp7", 5}; }
  static UploadContentPayloadV1 upload() {
    UploadContentPayloadV1 u;
    u.snapshot_provenance.local_object_id = object_of(0x0a);
    u.snapshot_provenance.platform_key = test::key_of(PlatformKeyKind::file, 0x4b);
    u.snapshot_provenance.platform_identity_generation = 2;
    u.snapshot_provenance.sequence = 4;
    u.expected_item_id = "item-1";
    u.expected_parent_item_id = "folder-1";
    u.expected_revision = 8;
    u.client_mutation_id.fill(0xc1);
    u.snapshot_size = 5;
    u.namespace_content_followup = followup();
    return u;
  }
  static std::string rows() {
    return folder_delete_rows() + test::scope_folder_rows() + test::file_item_rows() +
           "INSERT INTO local_objects VALUES ('root-a'," + x(object_hex(0x0a)) + "," + x(test::file_key_hex) +
           ",2,0,NULL,NULL,'file','present','dirty','item-1','scope-1','" +
           placement_json("docs/a.txt", "a.txt", "platform_directory", docs_key, 555) +
           "',5,0,4,NULL,NULL,NULL,NULL,'ev-4',0,90);" +
           task_row("ns-1", "reconcile_local_observation", "[\"ev-3\"]",
                    OperationPayload(plan(LocalMutationKind::namespace_change, 0x0a, 3))) +
           journal_row("ev-3", 0x0a, test::file_key_hex, 3, "renamed", "ns-1") +
           "UPDATE local_observation_journal SET status='settled' WHERE event_id='ev-3';" +
           attempt_row("ns-1", 0, "succeeded", "NULL", "0") +
           "INSERT INTO operation_tasks VALUES ('root-a','mut-ns','p',1,'rename_remote_item','mutation',"
           "'p3_user_mutation','[]','[\"item-1\"]',8,'[]','{}','idem-mut-ns',2);" +
           attempt_row("mut-ns", 0, "succeeded", "NULL", "0") + attempt_row("mut-ns", 1, "succeeded", "1", "10") +
           "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
           "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_item_id,expected_revision,"
           "response_state,scan_state,echo_state,authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,"
           "'ns-1'," + x(hex(32, 0xe2)) + "," + x(object_hex(0x0a)) + ",3,'rename','file','item-1',8,'responded',"
           "'observed','echoed',9,0);"
           "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'ns-1','mut-ns',0);" +
           task_row("up-1", "upload_content", "[\"ev-4\"]", OperationPayload(upload())) +
           journal_row("ev-4", 0x0a, test::file_key_hex, 4, "content_modified", "up-1") +
           attempt_row("up-1", 0, "pending", "NULL", "NULL");
  }
};

TEST_F(FollowupUploadPage, an_upload_after_a_settled_rename_is_cancelled_without_touching_its_journal) {
  exec(rows());
  const CancellationPageWritten result = written();
  EXPECT_EQ(result.cancelled, 1u);
  ASSERT_TRUE(result.page_operation_id);
  const EncodedCancellation c = page(*result.page_operation_id);
  ASSERT_EQ(c.children.size(), 1u);
  EXPECT_EQ(c.children[0].namespace_content_followup, std::optional(followup()));
  EXPECT_EQ(c.children[0].sequence, 4u);
  EXPECT_EQ(attempt("up-1"), "cancelled|directory_delete_cancelled");
  EXPECT_EQ(journal_status("ev-4"), "planned");
  auto certified = certify(*result.page_operation_id);
  EXPECT_TRUE(certified) << certified.error().describe();

  // An upload whose file changed again since is left to run.
  SetUp();
  exec(rows() + "UPDATE local_objects SET current_size=6 WHERE local_object_id=" + x(object_hex(0x0a)) + ";");
  EXPECT_EQ(written().cancelled, 0u);
  EXPECT_EQ(attempt("up-1"), "pending|-");
}

TEST_F(DirectoryDeleteCancellationPages, a_page_is_believed_at_open_only_while_the_store_still_shows_it) {
  exec(folder_delete_rows() + created_folder_rows("a", 0x21, docs_key));
  const CancellationPageWritten result = written();
  ASSERT_TRUE(result.page_operation_id);
  const std::string id = *result.page_operation_id;
  struct Case {
    const char* name;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"a second page at the same place",
       "INSERT INTO operation_tasks SELECT root_key,'zz-copy',plan_id,created_order+1,intent,executor_family,"
       "priority,source_event_ids,affected_identities,expected_revision,preconditions,payload,'zz-copy',"
       "generation FROM operation_tasks WHERE operation_id='" + id + "';"},
      {"the page ran", "UPDATE operation_attempts SET finished_unix_ms=5 WHERE operation_id='" + id + "';"},
      {"the cancelled create ran after all", attempt_row("mk-a", 1, "running", "1", "NULL")},
      {"the cancelled create left a transfer checkpoint",
       "INSERT INTO transfer_checkpoints VALUES ('root-a','mk-a','range',0,0,10,10,NULL,NULL,0);"},
  };
  const std::string scene = folder_delete_rows() + created_folder_rows("a", 0x21, docs_key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(scene);
    ASSERT_TRUE(written().page_operation_id);
    exec(c.change);
    auto certified = certify(id);
    ASSERT_FALSE(certified);
    EXPECT_EQ(certified.error().database.kind, StoreErrorKind::incompatible_schema);
  }
  // A page whose events are not its folder delete's, or that names a plan
  // that is no folder delete as its parent.
  SetUp();
  exec(scene);
  ASSERT_TRUE(written().page_operation_id);
  EXPECT_FALSE(certify(id, std::vector<std::string>{"ev-other"}));
  EXPECT_FALSE(certify(id, std::nullopt, "mk-a"));
  EXPECT_TRUE(certify(id));
}

// A store as the planner leaves it: the folder delete and the subfolder
// create are sealed plans (operation id = their idempotency key), so the
// application's opener vets them like any other.
class CancellationPagesReopen : public DirectoryDeleteCancellationPages {
 protected:
  static EncodedPayload sealed(EncodedPayload p, const std::vector<std::string>& events) {
    p.source_facts_digest = local_mutation_plan_sources_digest(events, p.source_authority_generation);
    p.stability_proof = local_mutation_plan_stability_proof(p.local_object_id, p.first_sequence, p.terminal_sequence);
    p.dependency_digest = local_mutation_plan_dependencies_digest({});
    return p;
  }
  static std::string sealed_task(const EncodedPayload& p, const std::string& event, const std::string& state,
                                 std::string& id) {
    const std::vector<std::string> events{event};
    const EncodedPayload plan_sealed = sealed(p, events);
    id = local_mutation_plan_idempotency_key("root-a", plan_sealed, events, {});
    const std::string document =
        json::write(StoredOperationPayloadDocument{OperationPayload(plan_sealed), {}, OperationDurability::durable});
    return "INSERT INTO operation_tasks VALUES ('root-a','" + id + "','plan-1',1,'reconcile_local_observation',"
           "'metadata','p4_background','[\"" + event + "\"]','[]',NULL,'[]'," + sql_quoted(document) + ",'" + id +
           "',1);" + attempt_row(id, 0, state, "NULL", "NULL");
  }

  std::string delete_id_;
  std::string create_id_;

  std::string rows() {
    std::string r = test::root_authority_rows() +
                    object_row(docs_object, docs_key, "missing", "delete_pending",
                               placement_json("docs", "docs", "root_anchor", test::root_dir_hex), 3) +
                    object_row(0x21, folder_key(0x21), "present", "dirty",
                               placement_json("docs/a", "a", "platform_directory", docs_key, 555), 2);
    r += sealed_task(plan(LocalMutationKind::deletion, docs_object, 3), "ev-del", "runnable", delete_id_);
    r += sealed_task(plan(LocalMutationKind::create_folder, 0x21, 2), "ev-a", "pending", create_id_);
    r += journal_row("ev-del", docs_object, docs_key, 3, "deleted", delete_id_);
    r += journal_row("ev-a", 0x21, folder_key(0x21), 2, "created", create_id_);
    return r;
  }

  // Empty when the file opened through the application's opener, else the
  // stage that refused it (the file is then left byte for byte).
  std::string reopen_stage() {
    store_.reset();
    const auto before = test::file_bytes(path());
    auto reopened = open_state_store_file(path());
    if (reopened) {
      store_.emplace(std::move(*reopened));
      return "";
    }
    EXPECT_EQ(test::file_bytes(path()), before);
    if (!reopened.error().is_database()) return "<not a store failure>";
    auto fields = log_fields(*reopened.error().database());
    return fields ? std::string(fields->validation_stage) : std::string("<no stage>");
  }
};

TEST_F(CancellationPagesReopen, a_store_holding_a_cancellation_page_opens_again) {
  exec(rows());
  ASSERT_EQ(reopen_stage(), "");
  std::optional<std::string> page_id;
  {
    auto tx = conn().begin(sql::TransactionBehavior::immediate);
    ASSERT_TRUE(tx);
    auto outcome = cancel_directory_delete_page(store(), root_, test::as_operation(delete_id_), std::nullopt);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(tx->commit());
    const auto* written_page = std::get_if<CancellationPageWritten>(&*outcome);
    ASSERT_NE(written_page, nullptr);
    EXPECT_EQ(written_page->cancelled, 1u);
    page_id = written_page->page_operation_id;
  }
  ASSERT_TRUE(page_id);
  EXPECT_EQ(attempt(create_id_), "cancelled|directory_delete_cancelled");
  EXPECT_EQ(reopen_stage(), "");

  // A page the store no longer shows as written is refused at open.
  exec("UPDATE operation_attempts SET finished_unix_ms=7 WHERE operation_id='" + *page_id + "';");
  EXPECT_EQ(reopen_stage(), "local_plan");
}

// A file created inside docs whose create came back as item-9, then deleted
// with docs: docs is linked to folder-1, and its delete waits untouched.
class ChildDeleteAfterEchoedCreate : public CancellationPagesReopen {
 protected:
  static constexpr std::uint8_t file_object = 0x22;
  const std::string file_key = key_hex(PlatformKeyKind::file, 0x22);
  const std::string where = placement_json("a.txt", "a.txt", "platform_directory", docs_key, 555);

  std::string child_delete_id_;

  static EncodedPayload linked(EncodedPayload p, const std::string& item, ItemKind kind) {
    p.lane = LinkedLane{item};
    p.object_kind = kind;
    return p;
  }

  std::string facts_row(const std::string& dirty) const {
    const Digest32 sealed_facts = terminal_deletion_facts_digest(
        {4, 0, "present", dirty, 1, std::string_view("item-9"), std::string_view("scope-1"), std::nullopt,
         std::nullopt, std::nullopt, where, std::nullopt});
    return "INSERT INTO local_terminal_deletion_facts VALUES ('root-a'," + x(object_hex(file_object)) +
           ",4,0,'present','" + dirty + "',1,'item-9','scope-1',NULL,NULL,NULL," + sql_quoted(where) + ",NULL," +
           x(hex_lower(sealed_facts)) + ");";
  }

  std::string scene(const std::string& echo_state = "echoed") {
    std::string r = test::root_authority_rows() + test::scope_folder_rows() + test::linked_folder_rows() +
                    "UPDATE local_objects SET lifecycle='missing',dirty_state='delete_pending',"
                    "local_change_sequence=3 WHERE local_object_id=" + x(object_hex(docs_object)) + ";";
    r += sealed_task(linked(plan(LocalMutationKind::deletion, docs_object, 3), "folder-1", ItemKind::folder), "ev-del",
                     "runnable", delete_id_);
    r += journal_row("ev-del", docs_object, docs_key, 3, "deleted", delete_id_);
    // The file, gone and unlinked, and the create that made item-9.
    r += "INSERT INTO local_objects VALUES ('root-a'," + x(object_hex(file_object)) + "," + x(file_key) +
         ",1,7,NULL,NULL,'file','missing','delete_pending',NULL,NULL," + sql_quoted(where) +
         ",5,0,4,NULL,NULL,NULL,NULL,'ev-gone',0," +
         std::to_string(++next_order) + ");";
    EncodedPayload create = plan(LocalMutationKind::create_file, file_object, 2);
    create.object_kind = ItemKind::file;
    r += sealed_task(create, "ev-new", "succeeded", create_id_);
    r += journal_row("ev-new", file_object, file_key, 2, "created", create_id_);
    r += "INSERT INTO operation_tasks VALUES ('root-a','cre-mut-1','p',1,'upload_content','transfer',"
         "'p3_user_mutation','[]','[]',NULL,'[]','{}','idem-cre-mut-1',1);" +
         attempt_row("cre-mut-1", 1, "succeeded", "1", "5") +
         "INSERT INTO mutation_echo_expectations(root_key,authority_generation,operation_id,client_mutation_id,"
         "local_object_id,sequence,expected_mutation_kind,expected_item_kind,expected_parent_item_id,"
         "expected_placement,expected_fingerprint,expected_size,response_state,scan_state,echo_state,"
         "authoritative_echo_revision,created_unix_ms) VALUES ('root-a',1,'" + create_id_ + "'," + x(hex(32, 3)) +
         "," + x(object_hex(file_object)) + ",2,'file_create','file','folder-1'," + sql_quoted(where) +
         ",'fp',5,'responded','observed','" + echo_state + "'," + (echo_state == "echoed" ? "2" : "NULL") + ",0);"
         "INSERT INTO mutation_echo_handoffs VALUES ('root-a',1,'" + create_id_ + "','cre-mut-1',0);"
         "INSERT INTO sync_tree_items VALUES ('root-a','item-9','folder-1','scope-1','file','a.txt',2,0,0,1,5,'fp');"
         "INSERT INTO namespace_reservations VALUES ('root-a','scope-1','folder-1','a.txt','item','item-9',NULL,"
         "'a.txt');" + facts_row("awaiting_remote_echo");
    r += sealed_task(linked(plan(LocalMutationKind::deletion, file_object, 4), "item-9", ItemKind::file), "ev-gone",
                     "pending", child_delete_id_);
    r += journal_row("ev-gone", file_object, file_key, 4, "deleted", child_delete_id_);
    r += "INSERT INTO operation_dependencies VALUES ('root-a','" + child_delete_id_ + "','" + create_id_ + "');";
    return r;
  }

  std::expected<CancellationPageOutcome, CancellationPageFailure> page_of_docs() {
    auto tx = conn().begin(sql::TransactionBehavior::immediate);
    EXPECT_TRUE(tx);
    auto outcome = cancel_directory_delete_page(store(), root_, test::as_operation(delete_id_), std::nullopt);
    if (outcome) {
      EXPECT_TRUE(tx->commit());
    } else {
      tx->abandon();
    }
    return outcome;
  }
};

TEST_F(ChildDeleteAfterEchoedCreate, the_delete_of_a_file_whose_create_came_back_is_cancelled_with_its_created_item) {
  exec(scene());
  auto outcome = page_of_docs();
  ASSERT_TRUE(outcome) << word(outcome.error().kind);
  const auto* result = std::get_if<CancellationPageWritten>(&*outcome);
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(result->cancelled, 1u);
  ASSERT_TRUE(result->page_operation_id);
  const EncodedCancellation c = page(*result->page_operation_id);
  ASSERT_EQ(c.children.size(), 1u);
  const DirectoryDeleteCancelledChildV1& child = c.children.front();
  EXPECT_EQ(child.source_operation_id, child_delete_id_);
  ASSERT_TRUE(child.terminal_create);
  EXPECT_EQ(child.terminal_create->created_item_id, "item-9");
  EXPECT_EQ(child.terminal_create->created_scope_id, "scope-1");
  EXPECT_EQ(child.terminal_create->created_parent_item_id, "folder-1");
  const std::string s = "scope-1", f = "folder-1", k = "a.txt", i = "item-9";
  EXPECT_EQ(child.terminal_create->reservation_binding_digest,
            local_mutation_plan_reservation_digest(
                {DigestPart{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()},
                 DigestPart{reinterpret_cast<const std::uint8_t*>(f.data()), f.size()},
                 DigestPart{reinterpret_cast<const std::uint8_t*>(k.data()), k.size()},
                 DigestPart{reinterpret_cast<const std::uint8_t*>(k.data()), k.size()},
                 DigestPart{reinterpret_cast<const std::uint8_t*>(i.data()), i.size()}}));
  ASSERT_TRUE(child.terminal_deletion_facts_digest);
  EXPECT_EQ(attempt(child_delete_id_), "cancelled|directory_delete_cancelled");
  EXPECT_EQ(journal_status("ev-gone"), "settled");
  EXPECT_EQ(attempt(delete_id_), "runnable|-");
  auto certified = certify(*result->page_operation_id);
  EXPECT_TRUE(certified) << certified.error().describe();
  // What the open-time check of the file's terminal facts asks of the page.
  auto covered = cancelled_directory_delete_covers_object(conn(), root_, object_of(file_object), 4,
                                                          *child.terminal_deletion_facts_digest, where);
  ASSERT_TRUE(covered) << covered.error().describe();
  EXPECT_TRUE(*covered);
}

TEST_F(ChildDeleteAfterEchoedCreate, a_child_delete_the_facts_do_not_prove_is_left_in_place) {
  struct Case {
    const char* name;
    std::string change;
    std::string echo_state = "echoed";
  };
  const std::vector<Case> cases = {
      {"the create has not come back", "", "pending"},
      {"the create had settled before the delete",
       "DELETE FROM local_terminal_deletion_facts;" + facts_row("clean")},
      {"facts that no longer match their seal",
       "UPDATE local_terminal_deletion_facts SET preterminal_clean=1"},
      {"the created item is linked already", "INSERT INTO item_runtime_states(root_key,item_id,scope_id,"
       "applied_revision,remote_lifecycle,placeholder_presence,content_presence,local_mutation_state,"
       "pending_remote_action,conflict_state,pin_intent) VALUES ('root-a','item-9','scope-1',2,'active','present',"
       "'online_only','clean','none','none','unspecified');"
       "INSERT INTO platform_item_links VALUES ('root-a','item-9','scope-1'," + x(hex(32, 0x19)) + ",1,NULL,NULL,"
       "'planned')"},
      {"the created item is reserved under another name",
       "UPDATE namespace_reservations SET selected_name='b.txt' WHERE reservation_owner_id='item-9'"},
      {"the create's remote half did not succeed", "UPDATE operation_attempts SET state='failed' "
       "WHERE operation_id='cre-mut-1'"},
      {"the folder delete is of another item",
       "UPDATE local_objects SET linked_item_id=NULL,linked_scope_id=NULL WHERE local_object_id=" +
           x(object_hex(docs_object))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(scene(c.echo_state) + c.change + ";");
    auto outcome = page_of_docs();
    ASSERT_TRUE(outcome) << word(outcome.error().kind);
    const auto* result = std::get_if<CancellationPageWritten>(&*outcome);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->cancelled, 0u);
    EXPECT_EQ(attempt(child_delete_id_), "pending|-");
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
