#include "connection/connection_slot.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sim/sim_test.h"
#include "support/manual_clock.h"
#include "support/next_request.h"
#include "support/placeholder_root.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::int64_t mib = 1048576;
constexpr const char16_t* root = u"C:\\Sync";
constexpr std::uint64_t generation = 3;

std::vector<std::uint8_t> content(std::int64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + 5) ^ (i >> 11));
  return bytes;
}

// Holds the first CfExecute inside the platform until released, so a test
// can act while that call is in flight. The interceptor keeps its own state:
// calls after the test body still find it.
class FirstExecuteHeld {
 public:
  explicit FirstExecuteHeld(winsim::Machine& sim) {
    sim.before("CfExecute", [state = state_]() -> std::optional<winsim::FaultResult> {
      std::unique_lock lock(state->mutex);
      if (state->inside) return std::nullopt;  // only the first call waits
      state->inside = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->released; });
      return std::nullopt;
    });
  }
  void wait_inside() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->inside; });
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ConnectionSlotTest : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::register_sync_root(sim(), root);
  }
  void TearDown() override {
    slot.reset();
    SimTest::TearDown();
  }

  ConnectRootBinding registered_binding() {
    auto folder = open_folder_registered("C:\\Sync", test::facts_of(root).key, test::root_tag);
    EXPECT_TRUE(folder.has_value());
    auto volume = open_folder_plain("C:\\");
    EXPECT_TRUE(volume.has_value());
    ConnectRootBinding binding{std::move(*folder), {}, "C:\\Sync"};
    binding.ancestors.push_back(BoundAncestor{"C:\\", std::move(*volume)});
    return binding;
  }
  SyncRootConnectRequest request(std::uint64_t for_generation = generation) {
    SyncRootConnectRequest r;
    r.binding = registered_binding();
    r.root_path = root;
    r.root_path_again = root;
    r.tag = test::root_tag;
    r.generation = for_generation;
    r.preoperation = false;
    return r;
  }

  // The stand-in provider host's next fetch.
  CallbackRequest next_fetch(ActiveConnection& connection) {
    return test::next_request(connection.callbacks->lanes(), connection.callbacks->ingress(), CallbackKind::fetch_data);
  }

  std::shared_ptr<ConnectionSlot> slot = ConnectionSlot::create();
};

TEST_F(ConnectionSlotTest, a_registered_root_connects_with_ten_callbacks_and_serves_a_3_mib_read) {
  ASSERT_EQ(slot->connect(request()), generation);
  EXPECT_EQ(slot->state_and_generation(), std::make_pair(SlotState::Connected, generation));
  const auto log = sim().connection_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].flags, 0x6u);
  const std::vector<win::CF_CALLBACK_TYPE> ten{
      win::CF_CALLBACK_TYPE_FETCH_DATA,          win::CF_CALLBACK_TYPE_CANCEL_FETCH_DATA,
      win::CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, win::CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION,
      win::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE,    win::CF_CALLBACK_TYPE_NOTIFY_DEHYDRATE_COMPLETION,
      win::CF_CALLBACK_TYPE_NOTIFY_DELETE,       win::CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION,
      win::CF_CALLBACK_TYPE_NOTIFY_RENAME,       win::CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION};
  EXPECT_EQ(log[0].callbacks, ten);
  EXPECT_EQ(slot->connect(request()).error(), slot_code::busy);  // the live one stays
  EXPECT_EQ(sim().connection_log().size(), 1u);

  const auto live = slot->connection_for(generation);
  ASSERT_TRUE(live);
  EXPECT_FALSE(slot->connection_for(generation + 1));
  EXPECT_EQ(live->facts.root_key, test::facts_of(root).key);
  EXPECT_EQ(live->facts.sync_root_identity, test::root_tag);
  EXPECT_TRUE(live->gate_a->accepting() && live->gate_b->accepting());

  const auto bytes = content(3 * mib);
  sim().make_placeholder(u"C:\\Sync\\big.bin", 3 * mib, test::item_blob(1), true);
  winsim::ReadResult result;
  std::thread reader([&] { result = sim().explorer_read(u"C:\\Sync\\big.bin", 0, 3 * mib); });
  const auto fetch = next_fetch(*live);
  for (std::int64_t offset = 0; offset < 3 * mib; offset += mib)
    ASSERT_EQ(live->callbacks->ingress().transfer_data(
                  fetch.sequence, offset, 3 * mib,
                  std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + mib)),
              ingress_code::done);
  reader.join();
  EXPECT_EQ(result.error, win::ERROR_SUCCESS);
  EXPECT_TRUE(result.bytes == bytes);

  EXPECT_EQ(slot->disconnect(generation + 1).error(), slot_code::not_connected);
  EXPECT_EQ(slot->disconnect(generation), generation);
  EXPECT_EQ(slot->state_and_generation().first, SlotState::Idle);
  EXPECT_FALSE(live->gate_a->accepting() || live->gate_b->accepting());
  EXPECT_TRUE(sim().connection_log()[0].ended);
  // Connected again: the next sequence number.
  const auto before = live->callbacks->sequence_number();
  ASSERT_EQ(slot->connect(request(generation + 1)), generation + 1);
  EXPECT_EQ(slot->connection_for(generation + 1)->callbacks->sequence_number(), before + 1);
}

TEST_F(ConnectionSlotTest, disconnect_with_a_fetch_pending_fails_the_reader_and_leaves_the_slot_idle) {
  ASSERT_EQ(slot->connect(request()), generation);
  sim().make_placeholder(u"C:\\Sync\\big.bin", 3 * mib, test::item_blob(1), true);
  winsim::ReadResult result;
  std::thread reader([&] { result = sim().explorer_read(u"C:\\Sync\\big.bin", 0, 3 * mib); });
  const auto live = slot->connection_for(generation);
  (void)next_fetch(*live);
  EXPECT_EQ(slot->disconnect(generation), generation);
  reader.join();
  EXPECT_NE(result.error, win::ERROR_SUCCESS);
  EXPECT_EQ(slot->state_and_generation().first, SlotState::Idle);
}

TEST_F(ConnectionSlotTest, running_work_keeps_the_connection_and_a_refused_end_is_final) {
  ASSERT_EQ(slot->connect(request()), generation);
  const auto live = slot->connection_for(generation);
  auto holder = live->activity->try_enter();
  ASSERT_TRUE(holder);
  EXPECT_EQ(slot->disconnect(generation).error(), slot_code::not_drained);
  EXPECT_EQ(slot->state_and_generation(), std::make_pair(SlotState::Connected, generation));
  EXPECT_FALSE(sim().connection_log()[0].ended);
  EXPECT_FALSE(live->gate_a->accepting());  // the gates stay closed
  holder->leave();

  sim().fail_next("CfDisconnectSyncRoot", 1, win::E_FAIL);
  EXPECT_EQ(slot->disconnect(generation).error(), slot_code::disconnect_refused);
  EXPECT_EQ(slot->state_and_generation(), std::make_pair(SlotState::DisconnectRefused, generation));
  EXPECT_EQ(slot->disconnect(generation).error(), slot_code::not_connected);
  EXPECT_EQ(slot->connect(request(generation + 1)).error(), slot_code::busy);
}

// A transfer stuck in the platform keeps the drain from settling; the limit
// is read on the connection's clock, not on the wall.
TEST_F(ConnectionSlotTest, an_unsettled_drain_ends_after_2000_ms_of_the_connection_clock) {
  const auto clock = test::manual_clock();
  auto connecting = request();
  connecting.clock = clock;
  ASSERT_EQ(slot->connect(std::move(connecting)), generation);
  sim().make_placeholder(u"C:\\Sync\\big.bin", 3 * mib, test::item_blob(1), true);
  winsim::ReadResult read;
  std::thread reader([&] { read = sim().explorer_read(u"C:\\Sync\\big.bin", 0, 3 * mib); });
  const auto live = slot->connection_for(generation);
  const CallbackRequest fetch = next_fetch(*live);

  FirstExecuteHeld held(sim());
  std::thread transfer([&] {
    (void)live->callbacks->ingress().transfer_data(fetch.sequence, 0, 3 * mib, content(mib));
  });
  held.wait_inside();

  std::atomic<bool> finished{false};
  std::expected<std::uint64_t, std::uint8_t> ended;
  std::thread disconnecting([&] {
    ended = slot->disconnect(generation);
    finished = true;
  });
  // The release has taken its deadline once the ingress stops accepting.
  while (live->callbacks->ingress().accepting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock->advance(std::chrono::milliseconds(1999));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(finished.load());  // wall time passing does not end it either
  clock->advance(std::chrono::milliseconds(1));
  disconnecting.join();
  EXPECT_EQ(ended.error(), slot_code::not_drained);
  EXPECT_EQ(slot->state_and_generation(), std::make_pair(SlotState::Connected, generation));
  EXPECT_FALSE(sim().connection_log()[0].ended);

  held.release();
  transfer.join();
  EXPECT_EQ(slot->disconnect(generation), generation);
  reader.join();
  EXPECT_NE(read.error, win::ERROR_SUCCESS);
  EXPECT_EQ(slot->state_and_generation().first, SlotState::Idle);
}

TEST_F(ConnectionSlotTest, requests_that_cannot_connect_leave_the_slot_idle) {
  auto no_binding = request();
  no_binding.binding.reset();
  EXPECT_EQ(slot->connect(std::move(no_binding)).error(), slot_code::no_binding);
  auto two_paths = request();
  two_paths.root_path_again = u"C:\\sync";
  EXPECT_EQ(slot->connect(std::move(two_paths)).error(), slot_code::root_mismatch);
  auto no_flag = request();
  no_flag.preoperation.reset();
  EXPECT_EQ(slot->connect(std::move(no_flag)).error(), slot_code::no_preoperation_flag);
  auto other_tag = request();
  other_tag.tag = RegistrationTag{9};
  EXPECT_EQ(slot->connect(std::move(other_tag)).error(), slot_code::root_mismatch);

  sim().fail_next("CfConnectSyncRoot", 1, win::E_FAIL);
  EXPECT_EQ(slot->connect(request()).error(), slot_code::build_failed);
  EXPECT_EQ(slot->state_and_generation().first, SlotState::Idle);
  EXPECT_TRUE(sim().connection_log().empty());

  // A binding that recorded no sync-root identity passes the folder checks
  // and fails when the connection's facts are read.
  auto plain = request();
  plain.binding->root.sync_root_identity.reset();
  EXPECT_EQ(slot->connect(std::move(plain)).error(), slot_code::root_mismatch);
  EXPECT_EQ(slot->connect(request()), generation);
}

// The user renames a placeholder in Explorer; the stand-in provider host
// answers the NOTIFY_RENAME, or lets its 2 s pass.
TEST_F(ConnectionSlotTest, a_users_rename_waits_for_the_answer_and_is_refused_when_none_comes_in_2_s) {
  const auto clock = test::manual_clock();
  auto with_clock = request();
  with_clock.clock = clock;
  ASSERT_EQ(slot->connect(std::move(with_clock)), generation);
  const auto live = slot->connection_for(generation);
  auto& ingress = live->callbacks->ingress();
  sim().make_placeholder(u"C:\\Sync\\a.txt", 10, test::item_blob(1), true);
  sim().make_placeholder(u"C:\\Sync\\b.txt", 10, test::item_blob(2), true);
  const auto next_rename = [&] { return test::next_request(live->callbacks->lanes(), ingress, CallbackKind::rename); };

  win::DWORD answered = 1;
  std::thread user([&] { answered = sim().explorer_rename(u"C:\\Sync\\a.txt", u"C:\\Sync\\a2.txt"); });
  const auto rename = next_rename();
  EXPECT_TRUE(sim().host_path(u"C:\\Sync\\a.txt") && std::filesystem::exists(*sim().host_path(u"C:\\Sync\\a.txt")));
  EXPECT_EQ(ingress.submit_outcome({outcome::acknowledge_rename, 0}, rename.sequence).kind, outcome::acknowledge_rename);
  user.join();
  EXPECT_EQ(answered, win::ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(*sim().host_path(u"C:\\Sync\\a2.txt")));

  std::thread unanswered([&] { answered = sim().explorer_rename(u"C:\\Sync\\b.txt", u"C:\\Sync\\b2.txt"); });
  const auto waiting = next_rename();
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(ingress.expire_overdue()->empty());
  clock->advance(std::chrono::milliseconds(1));
  const auto expired = ingress.expire_overdue();
  ASSERT_TRUE(expired.has_value());
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0].sequence, waiting.sequence);
  unanswered.join();
  EXPECT_NE(answered, win::ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(*sim().host_path(u"C:\\Sync\\b.txt")));
  EXPECT_FALSE(std::filesystem::exists(*sim().host_path(u"C:\\Sync\\b2.txt")));
}

TEST_F(ConnectionSlotTest, handles_and_gates_answer_only_their_own_generation) {
  int ran = 0;
  const auto count = [&](ParentResolver&) { ++ran; };
  EXPECT_EQ(slot->enter_gate_a(generation).error(), 0);
  EXPECT_EQ(slot->run_under_gate_b(generation, count).error(), 0);
  EXPECT_EQ(slot->acquire_for_generation(generation).error(), slot_code::not_connected);
  EXPECT_FALSE(slot->ingress_handle(generation));
  EXPECT_FALSE(slot->snapshot_for_generation(generation));

  ASSERT_EQ(slot->connect(request()), generation);
  EXPECT_EQ(slot->enter_gate_a(generation + 1).error(), 1);
  EXPECT_EQ(slot->run_under_gate_b(generation + 1, count).error(), 1);
  {
    auto entered = slot->enter_gate_a(generation);
    ASSERT_TRUE(entered.has_value());
    EXPECT_TRUE(entered->resolver);
    EXPECT_EQ(slot->enter_gate_a(generation).error(), 4);  // refused, not queued
    ASSERT_TRUE(slot->run_under_gate_b(generation, count).has_value());  // the other gate
  }
  EXPECT_TRUE(slot->enter_gate_a(generation).has_value());
  EXPECT_EQ(ran, 1);
  const auto facts = slot->snapshot_for_generation(generation);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->root_key, test::facts_of(root).key);
  ASSERT_TRUE(slot->acquire_for_generation(generation).has_value());
  EXPECT_EQ((*slot->acquire_for_generation(generation))->connection_generation, generation);

  auto old_handle = slot->ingress_handle(generation);
  ASSERT_TRUE(old_handle);
  ASSERT_EQ(slot->disconnect(generation), generation);
  ASSERT_EQ(slot->connect(request(generation + 1)), generation + 1);
  auto handle = slot->ingress_handle(generation + 1);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(slot->ingress_handle(generation));
  // A caller that presents another generation than the handle's never reaches the ingress.
  EXPECT_EQ(handle->submit_outcome(generation, {outcome::refusal, 0}, 1),
            (Outcome{ingress_code::not_accepting, stale_code}));
  EXPECT_EQ(handle->close(generation).error(), stale_code);
  EXPECT_EQ(handle->expire_overdue(generation).error(), stale_code);
  EXPECT_EQ(handle->next_deadline(generation).error(), stale_code);
  EXPECT_EQ(handle->fetch_handle(generation, 1).error(), stale_code);
  const CancelAnswer stale_cancel = handle->cancel_fetch(generation, 1);
  EXPECT_EQ(stale_cancel.status, cancel_status::refused);
  EXPECT_EQ(stale_cancel.code, stale_code);
  EXPECT_EQ(handle->retire_open_completion(generation, 1), stale_code);
  EXPECT_EQ(handle->transfer_data(generation, 1, 0, 4096, std::vector<std::uint8_t>(4096)), stale_code);
  EXPECT_EQ(handle->report_fetch_progress(generation, 1, 10, 5, 1),
            (ProgressAnswer{progress_status::refused, stale_code}));
  EXPECT_TRUE(handle->ingress().accepting());
  EXPECT_EQ(old_handle->close(generation + 1).error(), stale_code);
  const auto none = handle->take_next_request();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(handle->next_deadline(generation + 1).has_value());
}

TEST_F(ConnectionSlotTest, a_provider_binds_only_to_the_live_connection_it_names) {
  int ran = 0;
  const auto count = [&](ParentResolver&) { ++ran; };
  EXPECT_EQ(slot->run_under_gate_a(generation, count).error(), 0);
  EXPECT_FALSE(slot->bind_provider(generation, 1));
  ASSERT_EQ(slot->connect(request()), generation);
  {
    auto held = slot->enter_gate_a(generation);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(slot->run_under_gate_a(generation, count).error(), 4);  // one operation at a time
  }
  ASSERT_TRUE(slot->run_under_gate_a(generation, count).has_value());
  EXPECT_EQ(slot->run_under_gate_a(generation + 1, count).error(), 1);
  EXPECT_EQ(ran, 1);

  const auto id = slot->ingress_handle(generation)->downgrade().current_connection_id();
  ASSERT_TRUE(id);
  EXPECT_FALSE(slot->bind_provider(generation, *id + 1));
  EXPECT_FALSE(slot->bind_provider(generation + 1, *id));
  auto bundle = slot->bind_provider(generation, *id);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->generation, generation);
  EXPECT_EQ(bundle->connection_id, *id);
  EXPECT_EQ(bundle->tag, test::root_tag);
  EXPECT_TRUE(bundle->registrations);
  EXPECT_EQ(bundle->ingress.generation(), generation);
  // A failed connection binds no provider.
  ASSERT_EQ(bundle->ingress.mark_failed(generation), ingress_code::done);
  EXPECT_FALSE(slot->bind_provider(generation, *id));
}

TEST_F(ConnectionSlotTest, a_pending_fetch_restarts_one_at_a_time_and_only_for_its_generation) {
  EXPECT_EQ(slot->restart_fetch(generation, 1).error(), 4);
  ASSERT_EQ(slot->connect(request()), generation);
  sim().make_placeholder(u"C:\\Sync\\big.bin", mib, test::item_blob(1), true);
  winsim::ReadResult result;
  std::thread reader([&] { result = sim().explorer_read(u"C:\\Sync\\big.bin", 0, mib); });
  const auto live = slot->connection_for(generation);
  const auto fetch = next_fetch(*live);

  // The first restart is held inside the platform call; a second one meanwhile is refused.
  FirstExecuteHeld held(sim());
  std::expected<RestartedFetch, std::uint8_t> first = std::unexpected<std::uint8_t>(0);
  std::thread restarting([&] { first = slot->restart_fetch(generation, fetch.sequence); });
  held.wait_inside();
  EXPECT_EQ(slot->restart_fetch(generation, fetch.sequence).error(), 4);
  // A transfer waits for no restart: it is refused while one runs.
  EXPECT_NE(live->callbacks->ingress().transfer_data(fetch.sequence, 0, mib, content(mib)), ingress_code::done);
  held.release();
  restarting.join();
  EXPECT_EQ(first, (RestartedFetch{generation, generation, fetch.sequence}));

  EXPECT_EQ(slot->restart_fetch(generation + 1, fetch.sequence).error(), 4);
  EXPECT_EQ(slot->restart_fetch(generation, 0).error(), 4);
  EXPECT_TRUE(slot->restart_fetch(generation, fetch.sequence).has_value());  // one after the other is fine
  ASSERT_EQ(live->callbacks->ingress().transfer_data(fetch.sequence, 0, mib, content(mib)), ingress_code::done);
  reader.join();
  EXPECT_EQ(result.error, win::ERROR_SUCCESS);
  int restarts = 0;
  for (const auto& call : sim().execute_log()) restarts += call.type == win::CF_OPERATION_TYPE_RESTART_HYDRATION;
  EXPECT_EQ(restarts, 2);
  // Finished: nothing to restart.
  EXPECT_EQ(slot->restart_fetch(generation, fetch.sequence).error(), 4);
}

TEST_F(ConnectionSlotTest, data_reaches_the_fetch_the_platform_keys_name_only_through_the_current_slot) {
  EXPECT_EQ(slot->transfer_data(generation, 1, 1, 1, 0, content(16)), 5);
  ASSERT_EQ(slot->connect(request()), generation);
  sim().make_placeholder(u"C:\\Sync\\small.bin", 100, test::item_blob(1), true);
  winsim::ReadResult result;
  std::thread reader([&] { result = sim().explorer_read(u"C:\\Sync\\small.bin", 0, 100); });
  next_fetch(*slot->connection_for(generation));
  winsim::CallbackRecord raised;
  for (const auto& call : sim().callback_log())
    if (call.type == win::CF_CALLBACK_TYPE_FETCH_DATA) raised = call;
  ASSERT_EQ(raised.type, win::CF_CALLBACK_TYPE_FETCH_DATA);

  EXPECT_EQ(slot->transfer_data(generation + 1, raised.connection_key, raised.transfer_key, raised.request_key, 0,
                                content(100)),
            5);
  EXPECT_EQ(slot->transfer_data(generation, raised.connection_key + 1, raised.transfer_key, raised.request_key, 0,
                                content(100)),
            ingress_code::refused);
  EXPECT_EQ(slot->transfer_data(generation, raised.connection_key, raised.transfer_key, raised.request_key + 1, 0,
                                content(100)),
            ingress_code::refused);
  // Bounded by the size recorded with the callback.
  EXPECT_EQ(slot->transfer_data(generation, raised.connection_key, raised.transfer_key, raised.request_key, 0,
                                content(101)),
            ingress_code::refused);
  EXPECT_EQ(slot->transfer_data(generation, raised.connection_key, raised.transfer_key, raised.request_key, 0,
                                content(100)),
            ingress_code::done);
  reader.join();
  EXPECT_EQ(result.error, win::ERROR_SUCCESS);
}

TEST_F(ConnectionSlotTest, the_root_path_is_configured_once) {
  EXPECT_EQ(slot->configure_root_path(u"Sync"), slot_code::build_failed);
  EXPECT_EQ(slot->configure_root_path(u"C:\\Sync"), slot_code::done);
  EXPECT_EQ(slot->configure_root_path(u"C:\\Sync\\"), slot_code::done);
  EXPECT_EQ(slot->configure_root_path(u"C:\\Other"), slot_code::busy);
  ASSERT_EQ(slot->connect(request()), generation);
  EXPECT_EQ(slot->configure_root_path(u"C:\\Sync"), slot_code::busy);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
