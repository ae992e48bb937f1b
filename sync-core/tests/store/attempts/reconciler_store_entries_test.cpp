#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/attempts/directory_delete_claim_entry.h"
#include "store/attempts/observed_delete_pass_entries.h"
#include "store/attempts/preservation_outcome_route.h"
#include "store/operation_tasks/folder_delete_scene.h"
#include "support/checked_keys.h"
#include "support/fresh_store.h"

namespace velmora::core {
namespace {
namespace VELMORA_UNITY_ID {

using namespace folder_delete_scene;

constexpr ReconcilerWriterPair writer{7, 9};

// The planned delete of "docs" with `children` subfolder creates inside it
// (mk-s10, mk-s11, ...): a full page is 8 of them.
std::string folder_delete_with(int children) {
  std::string rows = folder_delete_rows();
  for (int i = 0; i < children; ++i) {
    rows += created_folder_rows("s" + std::to_string(10 + i), static_cast<std::uint8_t>(0x40 + i), docs_key);
  }
  return rows;
}

class DirectoryDeleteClaimEntryTest : public test::FreshStoreTest {
 protected:
  std::expected<DirectoryDeleteClaimOutcome, LocalPlanningFailure> claim(
      const std::optional<StoreChangeFence>& fence = std::nullopt, std::string_view operation = "del-1") {
    auto r = claim_directory_delete_cancellation(store(), "root-a", operation, fence, writer);
    EXPECT_FALSE(conn().in_transaction());
    return r;
  }

  DirectoryDeleteClaimAnswer answered(const std::optional<StoreChangeFence>& fence = std::nullopt) {
    auto r = claim(fence);
    EXPECT_TRUE(r) << (r ? "" : std::string(word(r.error().kind)));
    if (!r || !std::holds_alternative<DirectoryDeleteClaimAnswer>(*r)) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return std::get<DirectoryDeleteClaimAnswer>(*r);
  }

  std::int64_t count(const std::string& sql) {
    auto r = conn().query_i64(sql, {}, sql::Caching::uncached);
    EXPECT_TRUE(r) << sql;
    return r ? *r : -1;
  }
  // Pages that continue a pass from `after`, and pages that start a new pass.
  std::int64_t pages_after(const std::string& after) {
    return count("SELECT COUNT(*) FROM operation_tasks WHERE json_extract(payload,"
                 "'$.payload.DirectoryDeleteCancellationV1.page_after_source_operation_id')='" + after + "'");
  }
  std::int64_t pages_starting_a_new_pass() {
    return count("SELECT COUNT(*) FROM operation_tasks WHERE json_type(payload,"
                 "'$.payload.DirectoryDeleteCancellationV1.scan_predecessor_operation_id')='text' AND json_type("
                 "payload,'$.payload.DirectoryDeleteCancellationV1.page_after_source_operation_id') IS NULL");
  }
  std::int64_t cancelled() { return count("SELECT COUNT(*) FROM operation_attempts WHERE state='cancelled'"); }

  // What a fresh connection on the file reads: the store as committed.
  std::int64_t committed_pages() {
    auto other = sql::Connection::open(path(), sql::OpenMode::read_write);
    EXPECT_TRUE(other);
    if (!other) return -1;
    auto n = other->query_i64("SELECT COUNT(*) FROM operation_tasks WHERE plan_id='directory-delete-cancellation-v1'",
                              {}, sql::Caching::uncached);
    return n ? *n : -1;
  }
};

TEST_F(DirectoryDeleteClaimEntryTest, identifiers_out_of_bounds_are_refused_before_anything_is_read) {
  exec(folder_delete_with(1));
  const std::string before = tables();
  const std::string long_text(1025, 'r');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "del-1"}, {long_text, "del-1"}, {"root-a", ""}, {"root-a", long_text}};
  for (const auto& [root, operation] : cases) {
    SCOPED_TRACE(root.size());
    SCOPED_TRACE(operation.size());
    auto r = claim_directory_delete_cancellation(store(), root, operation, std::nullopt, writer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LocalPlanningFailureKind::invalid_input);
  }
  EXPECT_EQ(tables(), before);
}

TEST_F(DirectoryDeleteClaimEntryTest, an_operation_that_is_not_a_folder_delete_commits_nothing_and_is_not_applicable) {
  exec(folder_delete_with(1));
  const std::string before = tables();
  auto r = claim(std::nullopt, "mk-s10");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<DirectoryDeleteClaimNotApplicable>(*r));
  EXPECT_EQ(tables(), before);
}

TEST_F(DirectoryDeleteClaimEntryTest, a_short_page_is_committed_and_answered_without_a_fence) {
  exec(folder_delete_with(3));
  const DirectoryDeleteClaimAnswer answer = answered();
  EXPECT_EQ(answer.value, 3u);
  EXPECT_EQ(answer.fence, std::nullopt);
  EXPECT_EQ(cancelled(), 3);
  EXPECT_EQ(committed_pages(), 1);
}

TEST_F(DirectoryDeleteClaimEntryTest, the_fence_of_a_full_page_continues_the_pass_while_nothing_was_written) {
  exec(folder_delete_with(11));
  const DirectoryDeleteClaimAnswer first = answered();
  EXPECT_EQ(first.value, 8u);
  ASSERT_TRUE(first.fence);
  EXPECT_EQ(first.fence->operation_id, "del-1");
  EXPECT_EQ(first.fence->claim_id, "mk-s17");
  EXPECT_EQ(first.fence->claim_detail_id, std::nullopt);
  EXPECT_EQ(first.fence->writer_first, 7u);
  EXPECT_EQ(first.fence->writer_second, 9u);

  const DirectoryDeleteClaimAnswer second = answered(first.fence);
  EXPECT_EQ(second.value, 3u);
  EXPECT_EQ(second.fence, std::nullopt);
  EXPECT_EQ(pages_after("mk-s17"), 1);
  EXPECT_EQ(pages_starting_a_new_pass(), 0);
  EXPECT_EQ(cancelled(), 11);
  EXPECT_EQ(committed_pages(), 2);
}

TEST_F(DirectoryDeleteClaimEntryTest, a_fence_is_not_honoured_once_anything_may_have_changed) {
  struct Case {
    const char* name;
    std::function<void(DirectoryDeleteClaimEntryTest&, StoreChangeFence&)> change;
  };
  const std::string bump = "UPDATE root_authority_state SET recovery_projection_revision=recovery_projection_revision+1";
  const std::vector<Case> cases = {
      {"another connection committed",
       [&](DirectoryDeleteClaimEntryTest& t, StoreChangeFence&) {
         auto other = sql::Connection::open(t.path(), sql::OpenMode::read_write);
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->execute(bump));
       }},
      {"this connection changed a row", [&](DirectoryDeleteClaimEntryTest& t, StoreChangeFence&) { t.exec(bump); }},
      {"another writer took the fence", [](DirectoryDeleteClaimEntryTest&, StoreChangeFence& f) { f.writer_second = 10; }},
      {"the fence names another operation",
       [](DirectoryDeleteClaimEntryTest&, StoreChangeFence& f) { f.operation_id = "del-2"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    exec(folder_delete_with(11));
    const DirectoryDeleteClaimAnswer first = answered();
    ASSERT_TRUE(first.fence);
    StoreChangeFence fence = *first.fence;
    c.change(*this, fence);
    // Without the prior claim the page starts a new pass from the first
    // candidate, chained to the current page; the three left are cancelled
    // all the same.
    const DirectoryDeleteClaimAnswer second = answered(fence);
    EXPECT_EQ(second.value, 3u);
    EXPECT_EQ(pages_after("mk-s17"), 0);
    EXPECT_EQ(pages_starting_a_new_pass(), 1);
    EXPECT_EQ(cancelled(), 11);
  }
}

TEST_F(DirectoryDeleteClaimEntryTest, a_refused_page_is_rolled_back_whole) {
  // The folder is present again: its delete no longer holds.
  exec(folder_delete_with(2) + "UPDATE local_objects SET lifecycle='present',dirty_state='dirty' WHERE local_object_id=" +
       x(object_hex(docs_object)) + ";");
  const std::string before = tables();
  auto r = claim();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LocalPlanningFailureKind::invalid_input);
  EXPECT_EQ(tables(), before);
}

TEST_F(DirectoryDeleteClaimEntryTest, a_failed_or_unacknowledged_commit_converges_on_the_retry) {
  exec(folder_delete_with(2));
  const std::string before = tables();
  conn().fail_next_commit_for_testing();
  auto failed = claim();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, LocalPlanningFailureKind::store);
  EXPECT_EQ(failed.error().phase, StorePhase::commit);
  EXPECT_TRUE(failed.error().result_code.has_value());
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(committed_pages(), 0);

  // The page is durable but its commit is reported lost: the retry finds
  // nothing left to cancel and writes no second page.
  conn().report_next_commit_failed_for_testing();
  auto lost = claim();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().phase, StorePhase::commit);
  EXPECT_EQ(committed_pages(), 1);
  const DirectoryDeleteClaimAnswer retry = answered();
  EXPECT_EQ(retry.value, 0u);
  EXPECT_EQ(committed_pages(), 1);
  EXPECT_EQ(cancelled(), 2);
}

// ---- observed-delete passes ----

class FailingRandom : public RandomSource {
 public:
  std::expected<void, RandomSourceError> fill(std::span<std::uint8_t>) override {
    return std::unexpected(RandomSourceError{"no entropy"});
  }
};

const RootKey root_a = test::as_root("root-a");

// Root "root-a" (authority generation 1) with one local object.
class ObservedDeletePassEntryTest : public test::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(test::root_authority_rows() + object_row(0x21, folder_key(0x21), "present", "clean",
                                                  placement_json("a", "a", "root_anchor", test::root_dir_hex), 1));
  }

  ObservedDeletePass begun() {
    auto pass = begin_observed_delete_pass(store(), root_a, 1);
    EXPECT_TRUE(pass) << (pass ? "" : std::string(word(pass.error().kind)));
    return pass ? *pass : ObservedDeletePass{root_a, {}, 0, std::nullopt, 0, 0, 0, 0, false};
  }

  void expect_refused(const std::expected<ObservedDeletePassCommit, LocalPlanningFailure>& r,
                      LocalPlanningFailureKind kind) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_FALSE(conn().in_transaction());
  }
};

TEST_F(ObservedDeletePassEntryTest, a_pass_begins_under_the_active_authority_with_a_fresh_id_and_the_high_water_mark) {
  const ObservedDeletePass a = begun();
  const ObservedDeletePass b = begun();
  EXPECT_EQ(a.pass_id.size(), 32u);
  EXPECT_EQ(a.pass_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.pass_id, b.pass_id);
  EXPECT_EQ(a.local_object_high_water, 1);
  EXPECT_FALSE(a.ready);
  EXPECT_EQ(a.resume_after, std::nullopt);
  EXPECT_EQ(a.deletes_recorded, 0u);

  auto inactive = begin_observed_delete_pass(store(), root_a, 2);
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().kind, LocalPlanningFailureKind::invalid_input);
}

TEST_F(ObservedDeletePassEntryTest, a_pass_id_needs_the_random_source) {
  store_.reset();
  auto reopened = create_state_store_file(path(), std::make_shared<FailingRandom>());
  ASSERT_TRUE(reopened) << reopened.error().describe();
  auto pass = begin_observed_delete_pass(*reopened, root_a, 1);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().kind, LocalPlanningFailureKind::random_unavailable);
}

TEST_F(ObservedDeletePassEntryTest, a_commit_that_cannot_conclude_writes_nothing) {
  const std::string before = tables();
  struct Case {
    const char* name;
    std::function<void(ObservedDeletePass&)> change;
    LocalPlanningFailureKind kind;
  };
  const std::vector<Case> cases = {
      {"not ready", [](ObservedDeletePass&) {}, LocalPlanningFailureKind::invalid_input},
      {"authority no longer active",
       [](ObservedDeletePass& p) {
         p.ready = true;
         p.authority_generation = 2;
       },
       LocalPlanningFailureKind::invalid_input},
      {"objects went away since it began",
       [](ObservedDeletePass& p) {
         p.ready = true;
         p.local_object_high_water = 5;
       },
       LocalPlanningFailureKind::replay_mismatch},
      // Concluding a pass is not available yet: refused, never taken as done.
      {"ready and current", [](ObservedDeletePass& p) { p.ready = true; }, LocalPlanningFailureKind::invalid_input},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObservedDeletePass pass = begun();
    c.change(pass);
    expect_refused(commit_observed_delete_pass(store(), std::move(pass)), c.kind);
    EXPECT_EQ(tables(), before);
  }
}

TEST_F(ObservedDeletePassEntryTest, an_object_admitted_after_the_pass_began_makes_it_stale) {
  ObservedDeletePass pass = begun();
  pass.ready = true;
  exec(object_row(0x22, folder_key(0x22), "present", "clean",
                  placement_json("b", "b", "root_anchor", test::root_dir_hex), 1));
  const std::string before = tables();
  auto r = commit_observed_delete_pass(store(), std::move(pass));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<ObservedDeletePassStale>(*r));
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(tables(), before);
}

TEST_F(ObservedDeletePassEntryTest, a_batch_is_recorded_only_for_the_scan_it_came_from) {
  const std::string before = tables();
  ObservedDeleteScanContext context{root_a, {}};
  context.scan_identity.fill(0x31);
  ObservedDeleteBatch batch;
  batch.scan_identity.fill(0x32);
  batch.pass_id = begun().pass_id;
  batch.authority_generation = 1;
  batch.local_object_ids.push_back(object_of(0x21));

  auto other_scan = record_observed_deletes_in_transaction(store(), context, batch);
  ASSERT_FALSE(other_scan);
  EXPECT_EQ(other_scan.error().kind, LocalPlanningFailureKind::invalid_input);

  // The recording itself is not available yet: the batch is refused inside
  // its transaction and rolled back.
  batch.scan_identity = context.scan_identity;
  auto refused = record_observed_deletes_in_transaction(store(), context, batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LocalPlanningFailureKind::invalid_input);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(tables(), before);
}

// ---- preservation outcomes ----

class PreservationOutcomeRouteTest : public test::FreshStoreTest {
 protected:
  void SetUp() override {
    FreshStoreTest::SetUp();
    exec(test::root_authority_rows());
    run_binding_.fill(0x44);
  }

  PreservationWorkOutcome outcome(PreservationRequestForm form, PreservationOutcomeForm what) const {
    PreservationWorkOutcome o{{form, std::nullopt, {}, 3, run_binding_}, std::move(what)};
    o.request.work_id.fill(0x55);
    return o;
  }

  Digest32 run_binding_{};
};

TEST_F(PreservationOutcomeRouteTest, a_native_step_not_performed_is_answered_without_the_store) {
  const std::string before = tables();
  for (int reason : {0, 1, 2}) {
    for (auto form : {PreservationRequestForm::registration, PreservationRequestForm::finalization}) {
      SCOPED_TRACE(reason);
      auto r = route_preservation_work_outcome(store(), run_binding_,
                                               outcome(form, NotPerformed{static_cast<std::uint8_t>(reason)}));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->disposition, 6 + reason);
      EXPECT_EQ(r->event, std::nullopt);
      EXPECT_EQ(r->task_descriptor, std::nullopt);
      EXPECT_FALSE(r->result.has_value());
    }
  }
  auto unknown = route_preservation_work_outcome(
      store(), run_binding_, outcome(PreservationRequestForm::registration, NotPerformed{3}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, PreservationOutcomeErrorKind::store);
  EXPECT_EQ(static_cast<int>(unknown.error().kind), 4);
  EXPECT_EQ(tables(), before);
}

TEST_F(PreservationOutcomeRouteTest, other_outcomes_go_to_the_commit_and_another_run_s_are_refused) {
  const std::string before = tables();
  Digest32 other_run{};
  other_run.fill(0x45);
  auto foreign = route_preservation_work_outcome(
      store(), other_run, outcome(PreservationRequestForm::registration, NotPerformed{0}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, PreservationOutcomeErrorKind::instance_mismatch);
  EXPECT_EQ(static_cast<int>(foreign.error().kind), 2);

  // Applying an outcome to stored work is not available yet: refused as
  // stale, nothing written.
  for (const PreservationWorkOutcome& o :
       {outcome(PreservationRequestForm::preservation, NotPerformed{0}),
        outcome(PreservationRequestForm::preservation, PhaseConfirmed{}),
        outcome(PreservationRequestForm::cleanup, CleanupSettled{1}),
        outcome(PreservationRequestForm::finalization, FinalizePreservation{})}) {
    auto r = route_preservation_work_outcome(store(), run_binding_, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PreservationOutcomeErrorKind::stale);
  }
  EXPECT_EQ(tables(), before);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::core
