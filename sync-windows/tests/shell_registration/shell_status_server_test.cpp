#include "shell_registration/shell_status_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>

#include "raw/owned_file_handle.h"
#include "shell_registration/item_custom_states.h"
#include "shell_registration/sync_root_port.h"
#include "sim/sim_test.h"
#include "support/manual_clock.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr RegistrationTag handler_tag{0x3C, 0x77};

class ScriptedPredicate final : public DownloadIssuePredicate {
 public:
  bool downloads_stopped(std::string_view path) override {
    ++asked;
    last_path = std::string(path);
    if (during) during();
    return answer.load();
  }
  std::atomic<bool> answer{true};
  std::atomic<int> asked{0};
  std::string last_path;
  std::function<void()> during;
};

// Threads of this process named like the server thread (Linux keeps 15
// bytes of the name).
int server_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "velmora-shell-s") ++count;
  }
  return count;
}

class ShellStatusServerTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    ASSERT_TRUE(new_windows_sync_root_port()->register_shell_sync_root("C:\\Sync", provider_identity(), handler_tag));
    sim().write_file(u"C:\\Sync\\a.txt", "x");
    clsid = *custom_state_handler_clsid_for_root(handler_tag);
  }

  std::unique_ptr<ShellStatusServer> start() {
    ServerTiming timing;
    timing.clock = clock;
    timing.pause = [this](std::chrono::milliseconds d) {
      ++pauses;
      clock->advance(d);
    };
    auto server = start_shell_status_server(handler_tag, predicate, timing);
    EXPECT_TRUE(server.has_value());
    return server ? std::move(*server) : nullptr;
  }
  std::chrono::nanoseconds later() { return clock->now() + std::chrono::seconds(5); }

  std::shared_ptr<ScriptedPredicate> predicate = std::make_shared<ScriptedPredicate>();
  std::shared_ptr<test::ManualClock> clock = test::manual_clock();
  std::atomic<int> pauses{0};
  win::GUID clsid{};
};

TEST_F(ShellStatusServerTest, explorer_gets_the_download_issue_only_when_the_predicate_says_so) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(sim().class_registered(clsid));
  EXPECT_EQ(server_threads(), 1);

  const auto shown = sim().custom_states(u"C:\\Sync\\a.txt");
  ASSERT_TRUE(shown.has_value());
  const std::vector<winsim::CustomStateRecord> download_issue{
      {2, std::u16string(download_issue_text), u"C:\\Windows\\System32\\imageres.dll,-98"}};
  EXPECT_EQ(*shown, download_issue);
  EXPECT_EQ(predicate->last_path, "C:\\Sync\\a.txt");

  predicate->answer = false;
  EXPECT_EQ(sim().custom_states(u"C:\\Sync\\a.txt"), (std::vector<winsim::CustomStateRecord>{}));
  predicate.reset();  // the owner is gone: nothing to show, never an error
  EXPECT_EQ(sim().custom_states(u"C:\\Sync\\a.txt"), (std::vector<winsim::CustomStateRecord>{}));

  EXPECT_TRUE(server->stop_and_wait(later()));
  EXPECT_FALSE(sim().class_registered(clsid));
  EXPECT_EQ(server_threads(), 0);
  EXPECT_TRUE(server->stop_and_wait(later())) << "joined already: the revoked flag answers";
}

TEST_F(ShellStatusServerTest, a_path_over_32768_units_gets_an_empty_answer_without_asking) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  const std::u16string prefix = u"C:\\Sync\\";
  const std::u16string exact = prefix + std::u16string(max_handler_path_units - prefix.size(), u'a');
  ASSERT_EQ(exact.size(), 32768u);
  EXPECT_EQ(sim().custom_states(exact)->size(), 1u);
  EXPECT_EQ(predicate->asked, 1);
  EXPECT_TRUE(sim().custom_states(exact + u"a")->empty());
  EXPECT_EQ(predicate->asked, 1);
}

TEST_F(ShellStatusServerTest, a_call_running_at_the_stop_completes_and_the_thread_waits_for_it) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  std::latch inside(1);
  std::latch go_on(1);
  predicate->during = [&] {
    inside.count_down();
    go_on.wait();
  };
  auto call = std::async(std::launch::async, [&] { return sim().custom_states(u"C:\\Sync\\a.txt"); });
  inside.wait();
  server->request_stop();
  // The deadline passes on the injected clock while the call is in flight.
  clock->advance(std::chrono::seconds(10));
  EXPECT_FALSE(server->stop_and_wait(clock->now()));
  go_on.count_down();
  const auto answered = call.get();
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->empty()) << "stopped meanwhile: nothing is shown";
  EXPECT_TRUE(server->stop_and_wait(later()));
  EXPECT_EQ(server_threads(), 0);
}

TEST_F(ShellStatusServerTest, after_a_stop_no_instance_is_made_and_revocation_is_retried) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  win::IUnknown* factory_unknown = sim().class_object(clsid);
  ASSERT_NE(factory_unknown, nullptr);
  win::IClassFactory* factory = nullptr;
  ASSERT_EQ(factory_unknown->QueryInterface(&win::IID_IClassFactory, reinterpret_cast<void**>(&factory)), win::S_OK);
  factory_unknown->Release();
  win::IStorageProviderItemPropertySource* before = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, &win::IID_IStorageProviderItemPropertySource,
                                    reinterpret_cast<void**>(&before)),
            win::S_OK);

  std::atomic<int> refusals{3};
  sim().before("CoRevokeClassObject", [&]() -> std::optional<winsim::FaultResult> {
    if (refusals.load() == 0) return std::nullopt;
    --refusals;
    return winsim::FaultResult{win::E_ACCESSDENIED, 0, {}};
  });
  server->request_stop();
  void* refused = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(nullptr, &win::IID_IStorageProviderItemPropertySource, &refused),
            win::CO_E_SERVER_STOPPING);
  EXPECT_EQ(refused, nullptr);
  win::IIterableItemProperties* answer = nullptr;
  const std::u16string path = u"C:\\Sync\\a.txt";
  ASSERT_EQ(before->GetItemProperties(path.data(), static_cast<win::UINT>(path.size()), &answer), win::S_OK);
  EXPECT_EQ(answer->Size(), 0u) << "an instance made before the stop answers nothing";
  answer->Release();
  EXPECT_TRUE(server->stop_and_wait(later()));
  EXPECT_EQ(pauses.load(), 3) << "25 ms between the refused revocations";
  EXPECT_FALSE(sim().class_registered(clsid));
  // The state is gone with the server: the objects still held answer as stopped.
  server.reset();
  EXPECT_EQ(factory->CreateInstance(nullptr, &win::IID_IStorageProviderItemPropertySource, &refused),
            win::CO_E_SERVER_STOPPING);
  before->Release();
  factory->Release();
}

TEST_F(ShellStatusServerTest, the_com_objects_answer_their_interfaces) {
  auto server = start();
  ASSERT_NE(server, nullptr);
  win::IUnknown* object = sim().class_object(clsid);
  ASSERT_NE(object, nullptr);
  struct Case {
    const win::IID* iid;
    win::HRESULT factory;
    win::HRESULT instance;
  };
  const Case cases[] = {
      {&win::IID_IUnknown, win::S_OK, win::S_OK},
      {&win::IID_IInspectable, win::S_OK, win::S_OK},
      {&win::IID_IAgileObject, win::S_OK, win::S_OK},
      {&win::IID_IMarshal, win::S_OK, win::S_OK},
      {&win::IID_IWeakReferenceSource, win::S_OK, win::S_OK},
      {&win::IID_IClassFactory, win::S_OK, win::E_NOINTERFACE},
      {&win::IID_IStorageProviderItemPropertySource, win::E_NOINTERFACE, win::S_OK},
      {&win::IID_IWeakReference, win::E_NOINTERFACE, win::E_NOINTERFACE},
      {nullptr, win::E_POINTER, win::E_POINTER},
  };
  win::IClassFactory* factory = nullptr;
  ASSERT_EQ(object->QueryInterface(&win::IID_IClassFactory, reinterpret_cast<void**>(&factory)), win::S_OK);
  win::IUnknown* instance = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, &win::IID_IUnknown, reinterpret_cast<void**>(&instance)), win::S_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iid ? c.iid->Data1 : 0xFFFFFFFF);
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(c.iid, &out), c.factory);
    if (out != nullptr) static_cast<win::IUnknown*>(out)->Release();
    out = nullptr;
    EXPECT_EQ(instance->QueryInterface(c.iid, &out), c.instance);
    if (out != nullptr) static_cast<win::IUnknown*>(out)->Release();
  }
  void* out = nullptr;
  EXPECT_EQ(factory->CreateInstance(object, &win::IID_IUnknown, &out), win::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, nullptr, &out), win::E_POINTER);
  EXPECT_EQ(factory->CreateInstance(nullptr, &win::IID_IUnknown, nullptr), win::E_POINTER);
  EXPECT_EQ(factory->LockServer(win::TRUE), win::S_OK);

  win::IStorageProviderItemPropertySource* source = nullptr;
  ASSERT_EQ(instance->QueryInterface(&win::IID_IStorageProviderItemPropertySource, reinterpret_cast<void**>(&source)),
            win::S_OK);
  std::u16string name;
  EXPECT_EQ(source->GetRuntimeClassName(&name), win::S_OK);
  EXPECT_EQ(name, u"Windows.Storage.Provider.IStorageProviderItemPropertySource");
  win::TrustLevel level = win::FullTrust;
  EXPECT_EQ(source->GetTrustLevel(&level), win::S_OK);
  EXPECT_EQ(level, win::BaseTrust);
  // A weak reference resolves while the instance lives, and to nothing after.
  win::IWeakReferenceSource* weak_source = nullptr;
  ASSERT_EQ(source->QueryInterface(&win::IID_IWeakReferenceSource, reinterpret_cast<void**>(&weak_source)), win::S_OK);
  win::IWeakReference* weak = nullptr;
  ASSERT_EQ(weak_source->GetWeakReference(&weak), win::S_OK);
  weak_source->Release();
  win::IInspectable* resolved = nullptr;
  ASSERT_EQ(weak->Resolve(&win::IID_IInspectable, &resolved), win::S_OK);
  ASSERT_NE(resolved, nullptr);
  resolved->Release();
  source->Release();
  instance->Release();
  ASSERT_EQ(weak->Resolve(&win::IID_IInspectable, &resolved), win::S_OK);
  EXPECT_EQ(resolved, nullptr);
  weak->Release();
  factory->Release();
  object->Release();
}

TEST_F(ShellStatusServerTest, a_start_that_cannot_register_fails_and_leaves_no_thread) {
  sim().fail_next("CoRegisterClassObject", 1, win::E_ACCESSDENIED);
  auto failed = start_shell_status_server(handler_tag, predicate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), win::E_ACCESSDENIED);
  EXPECT_EQ(server_threads(), 0);
  EXPECT_FALSE(sim().class_registered(clsid));

  // Released without a stop: the release stops and joins.
  auto server = start();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server_threads(), 1);
  server.reset();
  EXPECT_EQ(server_threads(), 0);
  EXPECT_FALSE(sim().class_registered(clsid));
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
