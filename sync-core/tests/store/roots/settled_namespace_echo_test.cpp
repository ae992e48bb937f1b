#include "store/roots/settled_namespace_echo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "store/observations/namespace_echo_chain.h"
#include "support/checked_keys.h"

namespace velmora::test {
namespace {
namespace VELMORA_UNITY_ID {

using core::RemoteApplyEffect;

// The chain's settled rename of item-1 to "b.txt", with the object, its
// link and runtime state caught up with it: the object at sequence 2 in
// "b.txt", the item applied at the echo's revision 9.
const std::string caught_up =
    "UPDATE local_objects SET current_placement='" + after_placement + "',local_change_sequence=2"
    " WHERE local_object_id=" + x(object_id_hex) + ";"
    "UPDATE item_runtime_states SET applied_revision=9 WHERE item_id='item-1';";

// A later journal entry of the object; `usn` as the scan saw it.
std::string later_entry(const std::string& source, const std::string& kind, const std::string& status,
                        const std::string& usn = "500") {
  return "INSERT INTO local_observation_journal(root_key,event_id,local_object_id,sequence,source,kind,"
         "observed_platform_key,observed_generation,observed_creation_evidence,observed_journal_id,observed_usn,"
         "observed_size,observed_modified_100ns,before_placement,after_placement,suppression_key,"
         "suppression_operation_id,planned_operation_id,status,observed_unix_ms,durable_order,replay_facts_digest)"
         " VALUES ('root-a','ev-later'," + x(object_id_hex) + ",3,'" + source + "','" + kind + "'," +
         x(file_key_hex) + ",2,100,X'0102030405060709'," + usn + ",5,0,NULL,'" + after_placement + "',NULL,NULL,"
         "NULL,'" + status + "',0,3,zeroblob(32));";
}

// A relocation of item-1 prepared for the file key at USN 500, file
// generation 2, link generation 3.
core::PreparedRemoteApplyEchoContext relocation() {
  core::PreparedRemoteApplyEchoContext c;
  c.kind = RemoteApplyEffect::relocate_same_link;
  c.item_id = "item-1";
  const core::PlatformKey key = key_of(core::PlatformKeyKind::file, 0x4b);
  c.stored.source_file_key = core::sql::Bytes(key.view().begin(), key.view().end());
  c.stored.expected_usn = 500;
  c.stored.prior_identity_generation = 2;
  c.stored.target_identity_generation = 3;
  return c;
}

class SettledNamespaceEcho : public NamespaceEchoChainTest {
 protected:
  // The flag the check sets, or "unchanged" when it returns the context as
  // it came (its flag preset to true to tell the two apart).
  std::string answer(core::PreparedRemoteApplyEchoContext context) {
    auto r = core::check_settled_namespace_echo(store(), as_root("root-a"), context);
    if (!r) return "failed: " + r.error().describe();
    if (r->kind != context.kind || r->item_id != context.item_id || !(r->stored == context.stored)) return "altered";
    return r->settled_namespace_echo ? "settled" : "not settled";
  }
};

TEST_F(SettledNamespaceEcho, a_relocation_sees_the_settled_rename_only_at_its_exact_identity) {
  struct Case {
    const char* name;
    bool target_succeeded = true;
    std::string setup;
    std::function<void(Chain&)> change = [](Chain&) {};
    std::function<void(core::PreparedRemoteApplyEchoContext&)> ask = [](core::PreparedRemoteApplyEchoContext&) {};
    const char* expected = "settled";
  };
  const std::vector<Case> cases = {
      {"settled rename", true, caught_up},
      {"settled move", true, caught_up, [](Chain& c) { c.as_move(); }},
      {"answered by the service", false, caught_up, [](Chain& c) { c.echo_response = "'responded'"; }},
      {"neither proven nor answered", false, caught_up, {}, {}, "not settled"},
      {"object still at the old name", true, "UPDATE item_runtime_states SET applied_revision=9;", {}, {},
       "not settled"},
      {"item applied at another revision", true, caught_up + "UPDATE item_runtime_states SET applied_revision=8;",
       {}, {}, "not settled"},
      {"object dirty", true, caught_up + "UPDATE local_objects SET dirty_state='dirty';", {}, {}, "not settled"},
      {"echo of another authority generation", true,
       caught_up + second_generation() + "UPDATE root_authority_state SET active_authority_generation=2;", {}, {},
       "not settled"},
      {"prepared at another USN", true, caught_up, {},
       [](core::PreparedRemoteApplyEchoContext& c) { c.stored.expected_usn = 501; }, "not settled"},
      {"prepared at another file generation", true, caught_up, {},
       [](core::PreparedRemoteApplyEchoContext& c) { c.stored.prior_identity_generation = 3; }, "not settled"},
      {"prepared for another link generation", true, caught_up, {},
       [](core::PreparedRemoteApplyEchoContext& c) { c.stored.target_identity_generation = 4; }, "not settled"},
      {"prepared for another item", true, caught_up, {},
       [](core::PreparedRemoteApplyEchoContext& c) { c.item_id = "item-2"; }, "not settled"},
      {"a later change still pending", true, caught_up + later_entry("watcher_scan", "content_modified", "pending"),
       {}, {}, "not settled"},
      {"a later change settled", true, caught_up + later_entry("watcher_scan", "content_modified", "settled")},
      {"the initial scan seeing the object as it is", true,
       caught_up + later_entry("initial_scan", "metadata_modified", "pending")},
      {"the initial scan seeing another USN", true,
       caught_up + later_entry("initial_scan", "metadata_modified", "pending", "510"), {}, {}, "not settled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chain chain(c.target_succeeded, false);
    if (c.change) c.change(chain);
    with_chain(chain, c.setup, [&] {
      auto context = relocation();
      if (c.ask) c.ask(context);
      EXPECT_EQ(answer(context), c.expected);
    });
  }
}

TEST_F(SettledNamespaceEcho, other_contexts_come_back_unchanged_and_out_of_range_values_fail) {
  with_chain(Chain(true, false), caught_up, [&] {
    ASSERT_EQ(answer(relocation()), "settled");

    // The flag of a context the check does not apply to is left as it came.
    for (RemoteApplyEffect kind : {RemoteApplyEffect::remove_same_link, RemoteApplyEffect::refresh_resident,
                                   RemoteApplyEffect::update_online_only}) {
      auto context = relocation();
      context.kind = kind;
      context.settled_namespace_echo = true;
      auto r = core::check_settled_namespace_echo(store(), as_root("root-a"), context);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, context);
    }
    auto no_usn = relocation();
    no_usn.stored.expected_usn.reset();
    EXPECT_EQ(*core::check_settled_namespace_echo(store(), as_root("root-a"), no_usn), no_usn);
    auto no_key = relocation();
    no_key.stored.source_file_key.reset();
    EXPECT_EQ(*core::check_settled_namespace_echo(store(), as_root("root-a"), no_key), no_key);

    // A stale flag is overwritten by the answer.
    auto stale = relocation();
    stale.settled_namespace_echo = true;
    stale.stored.expected_usn = 499;
    EXPECT_FALSE(core::check_settled_namespace_echo(store(), as_root("root-a"), stale)->settled_namespace_echo);

    constexpr auto too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    for (int field = 0; field < 3; ++field) {
      auto context = relocation();
      if (field == 0) context.stored.expected_usn = too_big;
      if (field == 1) context.stored.prior_identity_generation = too_big;
      if (field == 2) context.stored.target_identity_generation = too_big;
      auto r = core::check_settled_namespace_echo(store(), as_root("root-a"), context);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().database.kind, core::StoreErrorKind::invalid_stored_data);
      EXPECT_EQ(r.error().database.operation, core::StoreOperation::load);
    }
  });
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::test
