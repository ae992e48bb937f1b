#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "connection/sync_root_connection.h"
#include "sim/sim_test.h"
#include "support/callback_fixture.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr const char16_t* root = u"C:\\Sync";

// A connected root whose replies are recorded, and a delete raised on it
// the way the platform calls the registered callback.
class CallbackConnectionTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::register_sync_root(sim(), root);
    auto options = test::connection_options(root, 5);
    options.port = port;
    auto connected = SyncRootConnection::connect(std::move(options));
    ASSERT_TRUE(connected) << int(connected.error());
    connection = std::move(*connected);
  }

  void TearDown() override {
    connection.reset();
    SimTest::TearDown();
  }

  // A delete from another process with these flags, admitted and taken by the application.
  CallbackRequest admitted_delete(win::DWORD flags) {
    CallbackContext unused;
    test::PlatformCallback callback(unused);
    const auto key = sim().connection_of(root);
    EXPECT_TRUE(key);
    callback.info.ConnectionKey.Internal = *key;
    callback.info.CallbackContext = const_cast<void*>(sim().callback_context(*key));
    callback.from_process(win::GetCurrentProcessId() + 1);
    callback.params.Delete.Flags = flags;
    EXPECT_TRUE(sim().raise_raw(*key, win::CF_CALLBACK_TYPE_NOTIFY_DELETE, &callback.info, &callback.params));
    const auto taken = connection->ingress().take_next_request(true);
    EXPECT_TRUE(taken && *taken);
    return taken && *taken ? **taken : CallbackRequest{};
  }

  std::shared_ptr<test::RecordingCompletionPort> port = std::make_shared<test::RecordingCompletionPort>();
  std::unique_ptr<SyncRootConnection> connection;
};

TEST_F(CallbackConnectionTest, pending_requests_are_seen_only_through_the_connections_cookie) {
  const CallbackRequest request = admitted_delete(0);
  const std::uint64_t cookie = connection->cookie();
  EXPECT_NE(cookie, connection->sequence_number());
  EXPECT_TRUE(connection->is_request_pending(cookie, request.sequence));
  EXPECT_FALSE(connection->is_request_pending(cookie + 1, request.sequence));
  EXPECT_FALSE(connection->is_request_pending(cookie, request.sequence + 1000));

  ASSERT_EQ(connection->ingress().accept_delete_mapped(request.sequence), (CodeDetail{ingress_code::done, 0}));
  EXPECT_FALSE(connection->is_request_pending(cookie, request.sequence));
}

TEST_F(CallbackConnectionTest, only_another_processs_undelete_of_a_classified_item_is_acknowledged) {
  const CallbackRequest undelete = admitted_delete(win::CF_CALLBACK_DELETE_FLAG_IS_UNDELETE);
  ASSERT_EQ(undelete.kind, CallbackKind::delete_item);
  ASSERT_TRUE(std::holds_alternative<DeleteData>(undelete.target));
  const std::uint64_t cookie = connection->cookie();

  using Edit = std::function<void(CallbackRequest&)>;
  const std::pair<const char*, Edit> refused[] = {
      {"a plain delete", [](CallbackRequest& r) { r.callback_flags = 0; }},
      {"undelete with other bits", [](CallbackRequest& r) { r.callback_flags = 0x6; }},
      {"directory bit the classification does not have",
       [](CallbackRequest& r) { r.callback_flags = win::CF_CALLBACK_DELETE_FLAG_IS_UNDELETE | 1; }},
      {"unclassified target", [](CallbackRequest& r) { r.target = NoPreoperationData{}; }},
      {"from this process", [](CallbackRequest& r) { r.own_process = true; }},
      {"without a file id", [](CallbackRequest& r) { r.file_id.reset(); }},
      {"not a delete", [](CallbackRequest& r) { r.kind = CallbackKind::rename; }},
  };
  for (const auto& [name, edit] : refused) {
    SCOPED_TRACE(name);
    CallbackRequest changed = undelete;
    edit(changed);
    EXPECT_EQ(connection->admit_delete_undo(cookie, changed).code, ingress_code::refused);
  }
  EXPECT_EQ(connection->admit_delete_undo(cookie ^ 1, undelete).code, ingress_code::refused);
  EXPECT_TRUE(port->sent().empty());
  EXPECT_TRUE(connection->is_request_pending(cookie, undelete.sequence));

  EXPECT_EQ(connection->admit_delete_undo(cookie, undelete), (CodeDetail{ingress_code::done, 0}));
  const auto sent = port->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply.tag, ReplyTag::delete_acknowledged);
  // Decided once: the second hand-off finds nothing pending.
  EXPECT_EQ(connection->admit_delete_undo(cookie, undelete).code, ingress_code::refused);

  // A folder's undelete carries the directory bit in both places.
  const CallbackRequest folder =
      admitted_delete(win::CF_CALLBACK_DELETE_FLAG_IS_UNDELETE | win::CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY);
  EXPECT_EQ(connection->admit_delete_undo(cookie, folder), (CodeDetail{ingress_code::done, 0}));
}


// The platform may call back before CfConnectSyncRoot returns: a callback in
// that window already finds the connection's identity cell complete, so an
// own delete raised then is told as this process's.
using CallbackConnectionWindow = winsim::SimTest;

TEST_F(CallbackConnectionWindow, a_callback_before_connect_returns_finds_the_identity_cell_set) {
  test::register_sync_root(sim(), root);
  bool seen_set = false;
  std::uint64_t seen_generation = 0;
  const PreoperationRegistrations* seen_table = nullptr;
  sim().after("CfConnectSyncRoot", [&](std::int64_t) -> std::optional<winsim::FaultResult> {
    const auto key = winsim::machine().connection_of(root);
    if (!key) return std::nullopt;
    const auto* context = static_cast<const CallbackContext*>(winsim::machine().callback_context(*key));
    seen_set = context->identity_cell->set.load();
    seen_generation = context->identity_cell->generation;
    seen_table = context->identity_cell->registrations.get();
    return std::nullopt;
  });
  auto connected = SyncRootConnection::connect(test::connection_options(root, 5));
  ASSERT_TRUE(connected) << int(connected.error());
  EXPECT_TRUE(seen_set);
  EXPECT_EQ(seen_generation, 5u);
  EXPECT_EQ(seen_table, (*connected)->shared_registrations().get());
  connected->reset();
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
