#include "connection/ingress_handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "connection/sync_root_connection.h"
#include "sim/sim_test.h"
#include "support/next_request.h"
#include "support/placeholder_root.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr const char16_t* root = u"C:\\Sync";
constexpr std::uint64_t generation = 4;

class IngressHandleTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    connection = test::registered_connection(sim(), root, generation);
    ASSERT_NE(connection, nullptr);
    sim().make_placeholder(u"C:\\Sync\\doc.txt", 10, test::item_blob(3), true);
  }
  void TearDown() override {
    connection.reset();
    SimTest::TearDown();
  }
  bool exists(std::u16string_view path) { return std::filesystem::exists(*sim().host_path(path)); }
  std::unique_ptr<SyncRootConnection> connection;
};

TEST_F(IngressHandleTest, another_processs_delete_is_admitted_only_with_the_current_generation) {
  CallbackIngressHandle handle(connection->ingress().shared_from_this());
  win::DWORD deleted = 1;
  std::thread user([&] { deleted = sim().explorer_delete(u"C:\\Sync\\doc.txt"); });
  const auto request = test::next_request(connection->lanes(), connection->ingress(), CallbackKind::delete_item);
  ASSERT_FALSE(request.own_process);

  EXPECT_EQ(handle.pending_if_current(generation, request.sequence), 511);
  EXPECT_EQ(handle.pending_if_current(generation - 1, request.sequence), 255);
  {
    // The dispatch loop is never blocked by a thread holding the registry.
    std::lock_guard held(connection->lanes().registry_lock);
    std::uint16_t answer = 0;
    std::thread asker([&] { answer = handle.pending_if_current(generation, request.sequence); });
    asker.join();
    EXPECT_EQ(answer, 13);
  }
  EXPECT_EQ(handle.admit_callback_for_connection(generation - 1, request), (CodeDetail{stale_code, 0}));
  EXPECT_EQ(handle.admit_prepared_delete(generation, request), (CodeDetail{stale_code, 0}));  // not a folder
  EXPECT_EQ(handle.accept_prepared_rename(request), stale_code);                                // not a rename
  EXPECT_TRUE(exists(u"C:\\Sync\\doc.txt"));

  EXPECT_EQ(handle.admit_callback_for_connection(generation, request).code, ingress_code::done);
  user.join();
  EXPECT_EQ(deleted, win::ERROR_SUCCESS);
  EXPECT_FALSE(exists(u"C:\\Sync\\doc.txt"));
  EXPECT_EQ(handle.pending_if_current(generation, request.sequence), 255);
  EXPECT_EQ(handle.prepare_rename_target(generation, request).error(), stale_code);  // no longer pending
}

TEST_F(IngressHandleTest, this_processs_registered_delete_is_settled_once_through_the_bound_handle) {
  const RegistryBinding binding{connection->shared_registrations(), connection->connection_value(), generation};
  CallbackIngressHandle handle(connection->ingress().shared_from_this(), binding);
  win::DWORD deleted = 1;
  std::thread user([&] { deleted = sim().explorer_delete(u"C:\\Sync\\doc.txt"); });
  CallbackRequest request = test::next_request(connection->lanes(), connection->ingress(), CallbackKind::delete_item);
  ASSERT_TRUE(request.file_id);
  // The delete stands in for one this process issued after registering it.
  request.own_process = true;
  FileServiceFacts facts;
  facts.path = "doc.txt";
  facts.generation = generation;
  facts.file_id = *request.file_id;
  facts.identity = *core::parse_placeholder_identity_blob(test::item_blob(3));
  facts.connection = binding.connection;

  // Nothing is settled without a registration; nothing is used up by a refusal.
  EXPECT_EQ(handle.settle_registered_request(request), 255);
  ASSERT_TRUE(connection->registrations().register_file_service(RegistrationType::delete_item, facts));
  EXPECT_EQ(handle.submit_registration_outcome(generation + 1, RegistrationType::delete_item, request.sequence),
            (Outcome{ingress_code::not_accepting, stale_code}));

  CallbackRequest another = request;
  another.own_process = false;
  CallbackRequest folder_flags = request;
  folder_flags.callback_flags = 1;
  CallbackRequest foreign_identity = request;
  foreign_identity.file_identity = {1, 2, 3};
  CallbackRequest rename = request;
  rename.kind = CallbackKind::rename;
  for (const CallbackRequest* refused : {&another, &folder_flags, &foreign_identity, &rename})
    EXPECT_EQ(handle.settle_registered_request(*refused), 255);
  EXPECT_EQ(CallbackIngressHandle(connection->ingress().shared_from_this()).settle_registered_request(request), 255);
  RegistryBinding older = binding;
  older.generation = generation - 1;
  EXPECT_EQ(CallbackIngressHandle(connection->ingress().shared_from_this(), older).settle_registered_request(request),
            255);
  EXPECT_EQ(connection->registrations().size(), 1u);
  EXPECT_TRUE(exists(u"C:\\Sync\\doc.txt"));

  EXPECT_EQ(handle.settle_registered_request(request), 511);
  user.join();
  EXPECT_EQ(deleted, win::ERROR_SUCCESS);
  EXPECT_FALSE(exists(u"C:\\Sync\\doc.txt"));
  EXPECT_EQ(connection->registrations().size(), 0u);
  EXPECT_EQ(handle.settle_registered_request(request), 255);  // used up
}

TEST_F(IngressHandleTest, a_registration_outcome_acknowledges_the_pending_rename) {
  CallbackIngressHandle handle(connection->ingress().shared_from_this());
  win::DWORD renamed = 1;
  std::thread user([&] { renamed = sim().explorer_rename(u"C:\\Sync\\doc.txt", u"C:\\Sync\\moved.txt"); });
  const auto request = test::next_request(connection->lanes(), connection->ingress(), CallbackKind::rename);
  EXPECT_EQ(handle.submit_registration_outcome(generation, RegistrationType::rename, request.sequence),
            (Outcome{outcome::acknowledge_rename, 0}));
  user.join();
  EXPECT_EQ(renamed, win::ERROR_SUCCESS);
  EXPECT_TRUE(exists(u"C:\\Sync\\moved.txt"));
}

TEST_F(IngressHandleTest, a_flagged_outcome_is_confirmed_only_when_it_answered_the_request) {
  CallbackIngressHandle handle(connection->ingress().shared_from_this());
  win::DWORD deleted = 1;
  std::thread user([&] { deleted = sim().explorer_delete(u"C:\\Sync\\doc.txt"); });
  const auto request = test::next_request(connection->lanes(), connection->ingress(), CallbackKind::delete_item);
  // Another generation: refused, the request still pending.
  EXPECT_EQ(handle.submit_outcome_flagged(generation + 1, {outcome::acknowledge_delete, 0}, request.sequence),
            (Outcome{ingress_code::not_accepting, stale_code}));
  const Outcome answered = handle.submit_outcome_flagged(generation, {outcome::acknowledge_delete, 0}, request.sequence);
  EXPECT_EQ(answered, (Outcome{outcome::acknowledge_delete, deferred_mark_bit}));
  EXPECT_FALSE(deferred_mark(answered));
  user.join();
  EXPECT_EQ(deleted, win::ERROR_SUCCESS);
  EXPECT_FALSE(exists(u"C:\\Sync\\doc.txt"));
  // Submitted again: nothing is queued, and the answer says so.
  const Outcome again = handle.submit_outcome_flagged(generation, {outcome::acknowledge_delete, 0}, request.sequence);
  EXPECT_EQ(again.kind, ingress_code::done);
  EXPECT_TRUE(deferred_mark(again));
  EXPECT_FALSE(deferred_mark(handle.submit_outcome(generation, {outcome::acknowledge_delete, 0}, request.sequence)));
}

TEST_F(IngressHandleTest, a_stale_handle_cannot_fail_the_connection) {
  CallbackIngressHandle handle(connection->ingress().shared_from_this());
  EXPECT_EQ(handle.mark_failed(generation + 1), stale_code);
  EXPECT_FALSE(connection->lanes().failed.load());
  EXPECT_EQ(handle.mark_failed(generation), ingress_code::done);
  EXPECT_TRUE(connection->lanes().failed.load());
}

TEST_F(IngressHandleTest, a_weak_handle_answers_only_for_its_own_unfailed_connection) {
  CallbackIngressHandle handle(connection->ingress().shared_from_this());
  const WeakIngressHandle weak = handle.downgrade();
  EXPECT_TRUE(weak.is_current());
  EXPECT_EQ(weak.current_connection_id(), connection->lanes().connection_id);
  EXPECT_FALSE(connection->lanes().preoperation.load());
  EXPECT_EQ(weak.enable_pre_operations(), ingress_code::done);
  EXPECT_TRUE(connection->lanes().preoperation.load());

  // Another connection of the same root is another state, with its own id.
  const auto first_id = connection->lanes().connection_id;
  connection.reset();
  auto reconnected = SyncRootConnection::connect(test::connection_options(root, generation + 1));
  ASSERT_TRUE(reconnected);
  connection = std::move(*reconnected);
  EXPECT_NE(connection->lanes().connection_id, first_id);
  EXPECT_FALSE(weak.is_current());
  EXPECT_FALSE(weak.current_connection_id());
  EXPECT_EQ(weak.enable_pre_operations(), stale_code);
  EXPECT_FALSE(connection->lanes().preoperation.load());

  // A failed connection is no longer current for its own weak handles.
  CallbackIngressHandle live(connection->ingress().shared_from_this());
  const WeakIngressHandle second = live.downgrade();
  ASSERT_TRUE(second.is_current());
  ASSERT_EQ(live.mark_failed(generation + 1), ingress_code::done);
  EXPECT_FALSE(second.is_current());
  EXPECT_EQ(second.enable_pre_operations(), stale_code);
}

TEST_F(IngressHandleTest, a_queued_request_is_taken_by_its_id_once_and_handled_while_pending) {
  CallbackIngressHandle handle(connection->ingress().shared_from_this());
  // Sequences are process-wide: the delete's comes after this one, however
  // many requests earlier tests made.
  const std::uint64_t first = next_request_sequence() + 1;
  win::DWORD deleted = 1;
  std::thread user([&] { deleted = sim().explorer_delete(u"C:\\Sync\\doc.txt"); });
  // The delete waits in the priority lane; find its id without taking it.
  // A deadline rather than a count of rounds: on a busy machine the user's
  // thread can take seconds to reach the lane.
  std::uint64_t id = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (id == 0 && std::chrono::steady_clock::now() < give_up) {
    for (std::uint64_t s = first; s < first + 64 && id == 0; ++s)
      if (handle.pending_if_current(generation, s) == 511) id = s;
    if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(id, 0u);
  EXPECT_EQ(handle.request_handle(generation - 1, id).error(), stale_code);
  const auto held = handle.request_handle(generation, id);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->sequence, id);
  EXPECT_EQ(held->generation, generation);
  EXPECT_EQ(handle.take_request(generation - 1, id).error(), stale_code);
  const auto taken = handle.take_request(generation, id);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->sequence, id);
  EXPECT_EQ(taken->kind, CallbackKind::delete_item);
  EXPECT_EQ(handle.take_request(generation, id).error(), stale_code) << "handed out already";
  EXPECT_EQ(handle.admit_callback_for_connection(generation, *taken).code, ingress_code::done);
  user.join();
  EXPECT_EQ(deleted, win::ERROR_SUCCESS);
  EXPECT_EQ(handle.request_handle(generation, id).error(), stale_code) << "decided: no longer live";
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
