#include "remote_apply/namespace_change.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "connection/sync_root_connection.h"
#include "sim/sim_test.h"
#include "support/expected_host.h"
#include "support/next_request.h"
#include "support/placeholder_root.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr const char16_t* root = u"C:\\Sync";
constexpr std::uint64_t generation = 3;

class OwnNamespaceChanges : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    connection = test::registered_connection(sim(), root, generation);
    ASSERT_NE(connection, nullptr);
    context = new_apply_connection_context(root, ActivityGate::create(), nullptr, generation,
                                           connection->ingress().shared_from_this());
    context->registrations = connection->shared_registrations();
    context->connection_value = connection->connection_value();
    sim().make_placeholder(u"C:\\Sync\\doc.txt", 10, test::item_blob(7, 1), true);
    folder = win::CreateFileW(root, win::FILE_READ_ATTRIBUTES, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                              win::OPEN_EXISTING, win::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(folder, win::INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    win::CloseHandle(folder);
    context.reset();
    connection.reset();
    SimTest::TearDown();
  }

  // The rename of doc.txt to `name`, from blob generation 1 to 2.
  OwnNamespaceChange rename_to(std::string name) {
    const auto blob = test::item_blob(7, 1);
    OwnNamespaceChange change;
    change.connection_generation = generation;
    change.change.content_key = {'i', 'd', 'e', 'm', '-', '7'};
    const auto parsed = core::parse_placeholder_identity_blob(blob);
    change.change.identity = parsed->link_token.bytes();
    change.change.prior_generation = 1;
    change.change.target_generation = 2;
    change.change.target_name = std::move(name);
    std::copy(blob.begin(), blob.end(), change.current_blob.begin());
    change.path = u"C:\\Sync\\doc.txt";
    change.target_folder = folder;
    return change;
  }

  std::thread answer_next(CallbackKind kind, ExpectedAnswer& answer) {
    return test::answer_expected(*connection, *context, kind, answer);
  }

  bool exists(std::u16string_view path) { return std::filesystem::exists(*sim().host_path(path)); }

  std::unique_ptr<SyncRootConnection> connection;
  std::shared_ptr<ApplyConnectionContext> context;
  std::shared_ptr<FileHandlePort> port = windows_file_handle_port();
  win::HANDLE folder = nullptr;
};

TEST_F(OwnNamespaceChanges, the_systems_own_rename_is_acknowledged_through_its_exact_registration) {
  ExpectedAnswer answer;
  auto host = answer_next(CallbackKind::rename, answer);
  const auto done = perform_own_namespace_change(*context, *port, rename_to("moved.txt"));
  host.join();
  ASSERT_TRUE(done.has_value()) << int(done.error().category);
  EXPECT_EQ(*done, NotificationExpectation::accepted);
  EXPECT_EQ(answer, (ExpectedAnswer{true, ingress_code::done}));
  EXPECT_FALSE(exists(u"C:\\Sync\\doc.txt"));
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\moved.txt").identity, test::item_blob(7, 2));
  EXPECT_EQ(connection->registrations().size(), 0u);  // it served once
}

TEST_F(OwnNamespaceChanges, a_users_rename_while_the_system_expects_its_own_is_left_to_the_application) {
  // The placeholder already carries the generation the system's change is
  // for; the user renames it to another name first.
  sim().make_placeholder(u"C:\\Sync\\other.txt", 10, test::item_blob(7, 2), true);
  const auto expected = rename_to("moved.txt");
  ASSERT_TRUE(register_expected_preoperation(*context, expected.change, generation).has_value());
  auto expectation = expect_notification(*context, expected.change.identity, 2, std::string("moved.txt"));
  ASSERT_TRUE(expectation.has_value());

  ExpectedAnswer answer{true, 0};
  std::thread host([&] {
    const auto request = test::next_request(connection->lanes(), connection->ingress(), CallbackKind::rename);
    answer = accept_expected_preoperation(*context, request, connection->ingress());
    connection->ingress().submit_outcome({outcome::deny_rename, 0}, request.sequence);  // the application says no
  });
  EXPECT_NE(sim().explorer_rename(u"C:\\Sync\\other.txt", u"C:\\Sync\\elsewhere.txt"), win::ERROR_SUCCESS);
  host.join();
  EXPECT_EQ(answer, ExpectedAnswer{});
  EXPECT_EQ((*expectation)->current_outcome(), NotificationExpectation::refused);
  EXPECT_EQ(connection->registrations().size(), 1u);  // not spent on the user's rename
  EXPECT_TRUE(exists(u"C:\\Sync\\other.txt"));
}

TEST_F(OwnNamespaceChanges, a_change_of_an_older_generation_or_a_closed_gate_makes_no_platform_call) {
  std::atomic<int> calls{0};
  for (const char* call : {"CreateFileW", "CfUpdatePlaceholder", "SetFileInformationByHandle", "NtSetInformationFile"})
    sim().before(call, [&]() -> std::optional<winsim::FaultResult> {
      ++calls;
      return std::nullopt;
    });
  struct Case {
    const char* name;
    std::function<void(OwnNamespaceChange&)> spoil;
    RemoteApplyFailure expected;
  };
  const Case cases[] = {
      {"older generation", [](OwnNamespaceChange& c) { c.connection_generation = generation - 1; },
       RemoteApplyFailure::unavailable},
      {"zero identity", [](OwnNamespaceChange& c) { c.change.identity.fill(0); }, RemoteApplyFailure::unavailable},
      {"blob of another generation", [](OwnNamespaceChange& c) { c.change.prior_generation = 4; },
       RemoteApplyFailure::refused},
      {"blob with a wrong magic", [](OwnNamespaceChange& c) { c.current_blob[0] = 'X'; }, RemoteApplyFailure::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto change = rename_to("moved.txt");
    c.spoil(change);
    const auto done = perform_own_namespace_change(*context, *port, change);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().category, c.expected);
  }
  ASSERT_TRUE(context->gate->close_if_idle());
  EXPECT_EQ(perform_own_namespace_change(*context, *port, rename_to("moved.txt")).error().category,
            RemoteApplyFailure::unavailable);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(connection->registrations().size(), 0u);
  EXPECT_TRUE(exists(u"C:\\Sync\\doc.txt"));
  EXPECT_EQ(sim().placeholder_state(u"C:\\Sync\\doc.txt").identity, test::item_blob(7, 1));
  EXPECT_TRUE(sim().execute_log().empty());
}

TEST_F(OwnNamespaceChanges, registrations_need_the_connections_generation_and_a_kind) {
  auto change = rename_to("moved.txt").change;
  EXPECT_EQ(register_expected_preoperation(*context, change, generation + 1).error().category,
            RemoteApplyFailure::unavailable);
  change.target_name.reset();
  EXPECT_EQ(register_expected_preoperation(*context, change, generation).error().category,
            RemoteApplyFailure::unavailable);
  change.deletion = true;
  EXPECT_TRUE(register_expected_preoperation(*context, change, generation).has_value());
  EXPECT_EQ(connection->registrations().size(), 1u);

  EXPECT_EQ(apply_error_of(FileHandleError::platform(win::E_FAIL)), (ApplyError{RemoteApplyFailure::platform, win::E_FAIL}));
  EXPECT_EQ(apply_error_of(FileHandleError::unavailable()).category, RemoteApplyFailure::refused);
  EXPECT_EQ(apply_error_of(FileHandleError::invalid()).category, RemoteApplyFailure::io);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
