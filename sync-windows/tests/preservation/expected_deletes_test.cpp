#include "preservation/expected_deletes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "connection/sync_root_connection.h"
#include "preservation/native_operations.h"
#include "scanner_identity/source_chain.h"
#include "sim/sim_test.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr const char16_t* root_path = u"C:\\Sync";
constexpr std::uint64_t generation = 5;

core::PlaceholderIdentityBlob blob() {
  core::PlaceholderIdentity identity;
  identity.root_tag = {1, 2, 3};
  identity.identity_generation = 3;
  return core::write_placeholder_identity_blob(identity);
}

class ExpectedDeleteTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    connection = test::registered_connection(sim(), root_path, generation);
    ASSERT_TRUE(connection);
    const auto identity = blob();
    sim().make_placeholder(u"C:\\Sync\\p.bin", 4096, {identity.begin(), identity.end()}, true);
    auto anchor = open_root_anchor("C:\\Sync");
    ASSERT_TRUE(anchor);
    auto source = open_source_under_root(*anchor, "p.bin", OpenOptions{});
    ASSERT_TRUE(source);
    file_id = static_cast<std::int64_t>(file_id64_of(source->identity.key));

    binding.owner = &owner;
    binding.root = &root;
    binding.provider_gate_open = [] { return true; };
    binding.activity = ActivityGate::create();
    binding.connection = connection->ingress().shared_from_this();
    registry = ExpectedDeleteRegistry{connection->shared_registrations(), generation, true};
    binding.registry = registry;
    // Not the connection's own value: the dispatcher leaves these deletes to
    // the provider host.
    binding.value = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    binding.sync_root_identity = {1, 2, 3, 4};
  }

  void TearDown() override {
    connection.reset();
    SimTest::TearDown();
  }

  ExpectedDeleteRequest request() const {
    ExpectedDeleteRequest r;
    r.owner = &owner;
    r.root = &root;
    r.sync_root_identity.assign(binding.sync_root_identity.begin(), binding.sync_root_identity.end());
    r.path = "\\Sync\\p.bin";
    r.file_id = file_id;
    r.placeholder_identity = blob();
    return r;
  }

  CallbackRequest next_request() { return test::next_request(*connection); }

  int owner = 0;
  int root = 0;
  std::unique_ptr<SyncRootConnection> connection;
  ExpectedDeleteRegistry registry;
  ConnectionBinding binding;
  std::int64_t file_id = 0;
};

TEST_F(ExpectedDeleteTest, the_programs_own_registered_delete_is_acknowledged_and_completes) {
  auto hold = register_expected_item_delete(binding, request());
  ASSERT_TRUE(hold) << int(hold.error());
  EXPECT_EQ(registry.table->size(), 1u);
  EXPECT_FALSE(binding.activity->close_if_idle());  // the registration holds the gate

  // The delete blocks in its own thread until the acknowledgement.
  std::uint8_t deleted = 0;
  std::thread deleter([&] {
    const win::HANDLE handle = win::CreateFileW(u"C:\\Sync\\p.bin", win::DELETE | win::FILE_READ_ATTRIBUTES, 7,
                                                nullptr, win::OPEN_EXISTING, win::FILE_FLAG_OPEN_REPARSE_POINT,
                                                nullptr);
    deleted = delete_by_handle(handle);
    win::CloseHandle(handle);
  });
  const CallbackRequest delete_request = next_request();
  EXPECT_EQ(delete_request.kind, CallbackKind::delete_item);
  EXPECT_TRUE(delete_request.own_process);
  EXPECT_EQ(delete_request.path, "\\Sync\\p.bin");
  EXPECT_EQ(consume_expected_delete(registry, binding.value, delete_request, connection->ingress()), 511);
  deleter.join();
  EXPECT_EQ(deleted, 255);
  EXPECT_FALSE(sim().host_path(u"C:\\Sync\\p.bin") && std::filesystem::exists(*sim().host_path(u"C:\\Sync\\p.bin")));
  EXPECT_EQ(registry.table->size(), 0u);
}

TEST_F(ExpectedDeleteTest, another_processs_delete_or_another_connections_registry_is_not_consumed) {
  auto hold = register_expected_item_delete(binding, request());
  ASSERT_TRUE(hold);
  win::DWORD answer = 0;
  std::thread user([&] { answer = sim().explorer_delete(u"C:\\Sync\\p.bin", 5001); });
  const CallbackRequest delete_request = next_request();
  EXPECT_FALSE(delete_request.own_process);
  EXPECT_EQ(consume_expected_delete(registry, binding.value, delete_request, connection->ingress()), 255);

  CallbackRequest own = delete_request;
  own.own_process = true;
  const ExpectedDeleteRegistry other{registry.table, generation + 1, true};
  EXPECT_EQ(consume_expected_delete(other, binding.value, own, connection->ingress()), 255);
  CallbackRequest rename = own;
  rename.kind = CallbackKind::rename;
  EXPECT_EQ(consume_expected_delete(registry, binding.value, rename, connection->ingress()), 255);
  EXPECT_EQ(registry.table->size(), 1u);

  // The user's delete is the application's to decide.
  EXPECT_EQ(connection->ingress().accept_delete_mapped(delete_request.sequence), (CodeDetail{ingress_code::done, 0}));
  user.join();
  EXPECT_EQ(answer, win::ERROR_SUCCESS);
}

TEST_F(ExpectedDeleteTest, a_stale_binding_or_request_registers_nothing_and_holds_no_gate) {
  int calls = 0;
  ConnectionBinding closing = binding;
  // The provider gate closes between the two checks.
  closing.provider_gate_open = [&calls] { return ++calls == 1; };
  EXPECT_EQ(register_expected_item_delete(closing, request()).error(), 10);

  struct Case {
    const char* name;
    std::function<void(ExpectedDeleteRequest&)> edit;
  };
  const Case cases[] = {
      {"another owner", [](ExpectedDeleteRequest& r) { r.owner = nullptr; }},
      {"another sync-root identity", [](ExpectedDeleteRequest& r) { r.sync_root_identity[0] = 9; }},
      {"short sync-root identity", [](ExpectedDeleteRequest& r) { r.sync_root_identity.resize(15); }},
      {"path of 1025 bytes", [](ExpectedDeleteRequest& r) { r.path.assign(1025, 'a'); }},
      {"empty path", [](ExpectedDeleteRequest& r) { r.path.clear(); }},
      {"identity while none is expected", [](ExpectedDeleteRequest& r) { r.no_identity_expected = true; }},
      {"facts of the wrong size",
       [](ExpectedDeleteRequest& r) {
         r.placeholder_identity.reset();
         r.facts = RequestIdentityFacts{std::vector<std::uint8_t>(15), std::vector<std::uint8_t>(32), 1};
       }},
      {"no registry reference", [](ExpectedDeleteRequest& r) { r.has_registry_reference = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectedDeleteRequest r = request();
    c.edit(r);
    EXPECT_EQ(register_expected_item_delete(binding, r).error(), 10);
  }
  EXPECT_EQ(registry.table->size(), 0u);
  EXPECT_TRUE(binding.activity->close_if_idle());

  // A full registry refuses with 12.
  auto open_gate = ActivityGate::create();
  ConnectionBinding full = binding;
  full.activity = open_gate;
  FileServiceFacts filler;
  filler.path = "\\Sync\\filler";
  while (registry.table->register_file_service(RegistrationType::rename, filler)) {
  }
  EXPECT_EQ(register_expected_item_delete(full, request()).error(), 12);
  EXPECT_TRUE(open_gate->close_if_idle());
}


// The registry takes a registration only for a callback that matches it in
// every part; two that match are both left, and a switched-off registry
// takes nothing.
TEST_F(ExpectedDeleteTest, an_expected_delete_is_taken_only_by_an_exact_and_unique_match) {
  ASSERT_TRUE(register_expected_item_delete(binding, request()));
  FileServiceFacts exact;
  exact.path = "\\Sync\\p.bin";
  exact.generation = generation;
  exact.file_id = file_id;
  exact.identity = *core::parse_placeholder_identity_blob(blob());
  exact.connection = binding.value;
  core::PlaceholderIdentity other_identity = *exact.identity;
  other_identity.identity_generation += 1;
  struct Case {
    const char* name;
    std::function<void(FileServiceFacts&)> edit;
    CallbackKind kind = CallbackKind::delete_item;
    bool enabled = true;
    std::uint64_t registry_generation = generation;
  };
  const Case cases[] = {
      {"another path", [](FileServiceFacts& f) { f.path = "\\Sync\\q.bin"; }},
      {"the path in other letter case", [](FileServiceFacts& f) { f.path = "\\SYNC\\p.bin"; }},
      {"the path with its drive", [](FileServiceFacts& f) { f.path = "C:\\Sync\\p.bin"; }},
      {"another generation", [](FileServiceFacts& f) { f.generation = generation + 1; }},
      {"another file id", [](FileServiceFacts& f) { f.file_id += 1; }},
      {"another identity", [&](FileServiceFacts& f) { f.identity = other_identity; }},
      {"no identity", [](FileServiceFacts& f) { f.identity.reset(); }},
      {"another connection value", [](FileServiceFacts& f) { f.connection[0] ^= 1; }},
      {"a rename", [](FileServiceFacts&) {}, CallbackKind::rename},
      {"switched off", [](FileServiceFacts&) {}, CallbackKind::delete_item, false},
      {"a registry of another generation", [](FileServiceFacts&) {}, CallbackKind::delete_item, true, generation + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileServiceFacts facts = exact;
    c.edit(facts);
    ExpectedDeleteRegistry held = registry;
    held.generation = c.registry_generation;
    EXPECT_FALSE(consume_exact_registration(held, generation, c.kind, facts, c.enabled));
    EXPECT_EQ(registry.table->size(), 1u);
  }
  EXPECT_TRUE(consume_exact_registration(registry, generation, CallbackKind::delete_item, exact, true));
  EXPECT_EQ(registry.table->size(), 0u);
  EXPECT_FALSE(consume_exact_registration(registry, generation, CallbackKind::delete_item, exact, true));

  // Two registrations of the same delete: neither is taken.
  auto first = register_expected_item_delete(binding, request());
  auto second = register_expected_item_delete(binding, request());
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(consume_exact_registration(registry, generation, CallbackKind::delete_item, exact, true));
  EXPECT_EQ(registry.table->size(), 2u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
