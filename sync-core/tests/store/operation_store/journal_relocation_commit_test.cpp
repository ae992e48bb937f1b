#include "store/operation_store/journal_relocation_commit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/operation_store/held_back_rename_fixture.h"
#include "store/operation_store/journal_restoration_planning.h"
#include "store/operation_store/journal_restoration_context.h"
#include "store/operation_store/journal_restoration_start.h"
#include "store/operation_store/journal_transaction.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

const core::RestorationCallerGenerations held{3, 4, 5, 1};

// The held-back rename (or delete) of item-1, its restoration planned from a
// record showing "a.txt" and started: attempt 1 runs under lease 1.
class RelocationCommit : public HeldBackRenameTest {
 protected:
  void plan_and_start() {
    const auto root = as_root("root-a");
    auto planned = core::journal_transaction(store(), [&] {
      return core::reconcile_namespace_handoff_record(
          store(), root, {"item-1", 7, core::RemoteLiveItem{core::ItemKind::file, "a.txt", "scope-root"}});
    });
    ASSERT_TRUE(planned) << planned.error().describe();
    ASSERT_EQ(*planned, core::NamespaceHandoffOutcome::restoration_planned);
    id_ = text("SELECT operation_id FROM operation_tasks WHERE plan_id='namespace-permission-restoration-v1'");
    auto started = core::start_namespace_restoration_attempt(store(), root, held, as_operation(id_), 5'000);
    ASSERT_TRUE(started) << started.error().describe();
    ASSERT_TRUE(*started);
  }

  core::NamespaceRelocationCommit request(std::uint64_t usn = 500) const {
    return {as_operation(id_), 1, 1, held, usn};
  }

  std::expected<void, core::StoreError> commit(const core::NamespaceRelocationCommit& c) {
    return core::commit_namespace_relocation(store(), as_root("root-a"), c);
  }

  std::string object() {
    return text("SELECT lifecycle||'|'||dirty_state||'|'||observed_usn||'|'||current_placement FROM local_objects "
                "WHERE local_object_id=" + x(object_id_hex));
  }
  std::string link_usn() { return text("SELECT ''||last_validated_usn FROM platform_item_links WHERE item_id='item-1'"); }
  std::string checkpoint() {
    return text("SELECT phase||'|'||COALESCE(prepared_context_json,'-') FROM remote_apply_checkpoints "
                "WHERE operation_id='" + id_ + "'");
  }
  std::string finished() {
    return text("SELECT ''||(finished_unix_ms=started_unix_ms) FROM operation_attempts WHERE operation_id='" + id_ +
                "' AND attempt_number=1");
  }

  std::string id_;
};

TEST_F(RelocationCommit, a_finished_rename_back_is_recorded_once) {
  write();
  plan_and_start();
  ASSERT_TRUE(core::advance_case_only_rename_stage(store(), as_root("root-a"), {as_operation(id_), 1, 1, held, true}));
  auto r = commit(request());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(object(), "present|clean|500|" + before_placement);
  EXPECT_EQ(link_usn(), "500");
  EXPECT_EQ(text("SELECT selected_name FROM namespace_reservations WHERE reservation_owner_id='item-1'"), "a.txt");
  EXPECT_EQ(checkpoint(), "writer_committed|-");
  EXPECT_EQ(attempt(id_, 1), "succeeded|-|1");
  EXPECT_EQ(finished(), "1");
  open_checks_pass();

  // The same report again finds nothing running: refused, nothing written.
  const std::string before = snapshot();
  auto again = commit(request());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().journal_category, "stale_lease");
  EXPECT_EQ(snapshot(), before);
  reopen_unless_unproven();
}

TEST_F(RelocationCommit, a_restored_delete_brings_the_object_back_where_it_was) {
  write_held_back_delete();
  plan_and_start();
  // An object admitted again in the meantime is not restored over.
  run("UPDATE local_objects SET lifecycle='present', dirty_state='clean';");
  const std::string readmitted = snapshot();
  auto refused = commit(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().journal_category, "stale_lease");
  EXPECT_EQ(snapshot(), readmitted);

  fresh_store();
  write_held_back_delete();
  plan_and_start();
  auto r = commit(request());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(object(), "present|clean|500|" + before_placement);
  EXPECT_EQ(link_usn(), "500");
  EXPECT_EQ(checkpoint(), "writer_committed|-");
  EXPECT_EQ(attempt(id_, 1), "succeeded|-|1");
  open_checks_pass();
}

TEST_F(RelocationCommit, anything_moved_since_the_preparation_refuses_the_whole_commit) {
  using Change = std::function<void(core::NamespaceRelocationCommit&)>;
  const Change none = [](core::NamespaceRelocationCommit&) {};
  constexpr std::uint64_t beyond = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    Change change;
    std::string sql;
    std::string_view category;
  };
  const Case cases[] = {
      {"lease replaced", [](auto& c) { c.lease_generation = 2; }, "", "stale_lease"},
      {"another attempt", [](auto& c) { c.attempt_number = 2; }, "", "stale_lease"},
      {"another plan generation", [](auto& c) { c.generations.plan = 9; }, "", "stale_lease"},
      {"another authority generation", [](auto& c) { c.generations.root_authority = 2; }, "", "stale_lease"},
      {"observed before the planned USN", [](auto& c) { c.observed_usn = 479; }, "", "stale_lease"},
      {"checkpoint moved on by recovery", none,
       "UPDATE remote_apply_checkpoints SET phase='writer_committed', prepared_context_json=NULL;", "stale_lease"},
      {"attempt blocked", none,
       "UPDATE operation_attempts SET state='blocked', failure_category='namespace_restoration_required' "
       "WHERE attempt_number=1 AND operation_id IN (SELECT operation_id FROM remote_apply_checkpoints);",
       "stale_lease"},
      {"link validated past the observation", none,
       "UPDATE platform_item_links SET last_validated_usn=501 WHERE item_id='item-1';", "stale_lease"},
      {"object observed again", none, "UPDATE local_objects SET observed_usn=481;", "stale_lease"},
      {"name reservation moved", none, "UPDATE namespace_reservations SET selected_name='x.txt';", "stale_lease"},
      {"context unreadable", none, "UPDATE remote_apply_checkpoints SET prepared_context_json='{}';",
       "invalid_stored_data"},
      {"task of another kind", [](auto& c) { c.operation_id = as_operation("ns-mut-1"); }, "",
       "invalid_transition"},
      {"task gone", [](auto& c) { c.operation_id = as_operation("no-such-restoration"); }, "", "stale_lease"},
      {"attempt number beyond range", [&](auto& c) { c.attempt_number = beyond; }, "", "invalid_operation"},
      {"lease beyond range", [&](auto& c) { c.lease_generation = beyond; }, "", "invalid_operation"},
      {"USN beyond range", [&](auto& c) { c.observed_usn = beyond; }, "", "invalid_operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    write();
    plan_and_start();
    run(c.sql);
    const std::string before = snapshot();
    core::NamespaceRelocationCommit req = request();
    c.change(req);
    auto r = commit(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().journal_category, c.category) << r.error().describe();
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
