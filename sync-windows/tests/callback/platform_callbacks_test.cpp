#include "callback/platform_callbacks.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "model/item_state/identity.h"
#include "support/callback_fixture.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

using test::IngressFixture;
using test::PlatformCallback;

constexpr std::int64_t mib = 1048576;

std::vector<std::uint8_t> identity_blob(std::uint64_t generation) {
  core::PlaceholderIdentity identity;
  identity.root_tag.fill(3);
  identity.identity_generation = generation;
  const auto blob = core::write_placeholder_identity_blob(identity);
  return {blob.begin(), blob.end()};
}

TEST(PlatformCallbacks, malformed_callbacks_are_answered_at_once_and_never_admitted) {
  using Edit = std::function<void(PlatformCallback&)>;
  struct Case {
    const char* name;
    CallbackKind kind;
    Edit edit;
    std::optional<ReplyTag> reply;  // what the platform receives at once
    bool connection_fails;
    DiagnosticKey counted;
  };
  const std::vector<std::uint8_t> long_identity(4097, 1);
  const Case cases[] = {
      {"fetch parameters too short", CallbackKind::fetch_data,
       [](PlatformCallback& c) { c.fetch(0, 4096).params.ParamSize = 59; }, std::nullopt, true, {0, 3, 0}},
      {"fetch without parameters", CallbackKind::fetch_data, nullptr, std::nullopt, true, {0, 3, 0}},
      {"fetch of nothing", CallbackKind::fetch_data, [](PlatformCallback& c) { c.fetch(0, 0); }, std::nullopt, true,
       {0, 9, 0}},
      {"fetch at a negative offset", CallbackKind::fetch_data, [](PlatformCallback& c) { c.fetch(-4096, 4096); },
       std::nullopt, true, {0, 9, 0}},
      {"fetch with a negative optional range", CallbackKind::fetch_data,
       [](PlatformCallback& c) {
         c.fetch(0, 4096);
         c.params.FetchData.OptionalFileOffset = win::large_integer(-5);
         c.params.FetchData.OptionalLength = win::large_integer(10);
       },
       ReplyTag::transfer_failed, false, {0, 9, 0}},
      {"fetch without identity", CallbackKind::fetch_data,
       [](PlatformCallback& c) {
         c.fetch(0, 4096);
         c.info.FileIdentity = nullptr;
       },
       ReplyTag::transfer_failed, false, {0, 3, 0}},
      {"cancel of nothing", CallbackKind::cancel_fetch_data,
       [](PlatformCallback& c) { c.params.Cancel.FetchData.Length = win::large_integer(0); }, std::nullopt, false,
       {0, 9, 1}},
      {"delete parameters too short", CallbackKind::delete_item, [](PlatformCallback& c) { c.params.ParamSize = 7; },
       ReplyTag::delete_refused, false, {0, 3, 6}},
      {"delete without identity", CallbackKind::delete_item,
       [](PlatformCallback& c) { c.info.FileIdentity = nullptr; }, ReplyTag::delete_refused, false, {0, 3, 6}},
      {"delete with an empty identity", CallbackKind::delete_item,
       [](PlatformCallback& c) { c.info.FileIdentityLength = 0; }, ReplyTag::delete_refused, false, {0, 10, 6}},
      {"rename parameters too short", CallbackKind::rename, [](PlatformCallback& c) { c.params.ParamSize = 19; },
       ReplyTag::rename_refused, false, {0, 3, 8}},
      {"rename without target", CallbackKind::rename, [](PlatformCallback& c) { c.params.Rename.TargetPath = nullptr; },
       ReplyTag::rename_refused, false, {0, 4, 8}},
      {"rename out of the root", CallbackKind::rename,
       [](PlatformCallback& c) { c.rename_to(u"\\Other\\a.txt", win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE); },
       ReplyTag::rename_refused, false, {0, 1, 8}},
      {"dehydrate with an over-long identity", CallbackKind::dehydrate,
       [&](PlatformCallback& c) {
         c.info.FileIdentity = long_identity.data();
         c.info.FileIdentityLength = 4097;
       },
       std::nullopt, true, {0, 10, 4}},
      {"close completion with an empty identity", CallbackKind::close_completion,
       [](PlatformCallback& c) { c.info.FileIdentityLength = 0; }, std::nullopt, false, {0, 10, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IngressFixture connection;
    PlatformCallback callback(connection.context);
    if (c.edit) c.edit(callback);
    const bool no_params = c.edit == nullptr;
    platform_callback_table()[code(c.kind)].Callback(&callback.info, no_params ? nullptr : &callback.params);

    EXPECT_EQ(connection.registry_entries(), 0u);
    EXPECT_FALSE(connection.next_request(false));
    const auto sent = connection.port->sent();
    if (c.reply) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].reply.tag, *c.reply);
      EXPECT_EQ(sent[0].request_key, callback.info.RequestKey.QuadPart);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(connection.lanes->failed.load(), c.connection_fails);
    EXPECT_EQ(connection.ingress->accepting(), !c.connection_fails);
    EXPECT_EQ(connection.counted(c.counted.severity, c.counted.code, *callback_kind_from_code(c.counted.kind)), 1u);
    EXPECT_EQ(connection.ingress->dispatcher_in_flight(), 0u);
  }
}

TEST(PlatformCallbacks, callbacks_without_a_usable_info_are_ignored) {
  IngressFixture connection;
  PlatformCallback short_info(connection.context);
  short_info.fetch(0, 4096);
  short_info.info.StructSize = 151;
  on_fetch_data(&short_info.info, &short_info.params);
  PlatformCallback no_context(connection.context);
  no_context.fetch(0, 4096);
  no_context.info.CallbackContext = nullptr;
  on_fetch_data(&no_context.info, &no_context.params);
  on_fetch_data(nullptr, &no_context.params);
  EXPECT_TRUE(connection.port->sent().empty());
  EXPECT_EQ(connection.registry_entries(), 0u);
  EXPECT_TRUE(connection.ingress->accepting());
}

TEST(PlatformCallbacks, a_valid_fetch_is_admitted_and_wakes_the_lower_lane) {
  IngressFixture connection;
  PlatformCallback callback(connection.context);
  callback.fetch(mib, mib);
  callback.params.FetchData.OptionalFileOffset = win::large_integer(2 * mib);
  callback.params.FetchData.OptionalLength = win::large_integer(-1);
  on_fetch_data(&callback.info, &callback.params);

  EXPECT_TRUE(connection.lanes->lower_channel.receive(std::chrono::steady_clock::now()));
  const auto request = connection.next_request(false);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, CallbackKind::fetch_data);
  EXPECT_EQ(request->required_range, (ByteRange{mib, 2 * mib}));
  EXPECT_EQ(request->optional_range.form, OptionalRange::Form::to_end);
  EXPECT_EQ(request->file_id, 77);
  EXPECT_EQ(request->file_identity, callback.identity);
  EXPECT_NE(request->sequence, 0u);
  EXPECT_TRUE(connection.port->sent().empty());
  const auto handle = connection.ingress->fetch_handle(request->sequence);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->cell->state(), CallbackCompletionCell::open);
}

TEST(PlatformCallbacks, a_delete_waits_for_the_application_and_is_denied_after_two_seconds) {
  IngressFixture connection;
  PlatformCallback decided(connection.context);
  PlatformCallback undecided(connection.context);
  on_delete(&decided.info, &decided.params);
  on_delete(&undecided.info, &undecided.params);
  const auto first = connection.next_request(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(connection.ingress->accept_delete_mapped(first->sequence), (CodeDetail{255, 0}));
  EXPECT_EQ(connection.ingress->accept_delete_mapped(first->sequence).code, ingress_code::refused);

  connection.clock->advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(connection.ingress->expire_overdue());
  EXPECT_EQ(connection.port->sent().size(), 1u);
  connection.clock->advance(std::chrono::milliseconds(1));
  const auto expired = connection.ingress->expire_overdue();
  ASSERT_TRUE(expired);
  ASSERT_EQ(expired->size(), 1u);
  const auto sent = connection.port->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].reply.tag, ReplyTag::delete_acknowledged);
  EXPECT_EQ(sent[0].request_key, decided.info.RequestKey.QuadPart);
  EXPECT_EQ(sent[1].reply.tag, ReplyTag::delete_refused);
  EXPECT_EQ(sent[1].request_key, undecided.info.RequestKey.QuadPart);
  EXPECT_TRUE(connection.ingress->process_queued());
}

TEST(PlatformCallbacks, an_own_registered_delete_is_acknowledged_without_admission) {
  IngressFixture connection;
  auto registrations = std::make_shared<PreoperationRegistrations>();
  auto& cell = *connection.context.identity_cell;
  cell.generation = connection.ingress->generation();
  cell.connection_value = {4, 2};
  cell.registrations = registrations;
  cell.set = true;
  const auto blob = identity_blob(9);
  FileServiceFacts facts;
  facts.path = "Docs/a.txt";
  facts.generation = cell.generation;
  facts.file_id = 77;
  facts.identity = *core::parse_placeholder_identity_blob(blob);
  facts.connection = cell.connection_value;
  ASSERT_TRUE(registrations->register_file_service(RegistrationType::delete_item, facts));

  PlatformCallback other(connection.context, blob);
  other.from_process(win::GetCurrentProcessId() + 1);
  on_delete(&other.info, &other.params);
  EXPECT_EQ(connection.registry_entries(), 1u);  // another process's delete goes to the application

  PlatformCallback own(connection.context, blob);
  own.from_process(win::GetCurrentProcessId());
  on_delete(&own.info, &own.params);
  EXPECT_EQ(connection.registry_entries(), 1u);
  const auto sent = connection.port->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply.tag, ReplyTag::delete_acknowledged);
  EXPECT_EQ(sent[0].request_key, own.info.RequestKey.QuadPart);
  EXPECT_EQ(registrations->size(), 0u);
}

TEST(PlatformCallbacks, the_preoperation_flag_acknowledges_deletes_and_recycle_moves_at_once) {
  IngressFixture connection;
  connection.lanes->preoperation = true;
  PlatformCallback remove(connection.context);
  remove.from_process(win::GetCurrentProcessId() + 1);
  on_delete(&remove.info, &remove.params);
  PlatformCallback recycle(connection.context);
  recycle.rename_to(u"\\$Recycle.Bin\\S-1-5-21-1\\$RAB12.txt", win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE);
  on_rename(&recycle.info, &recycle.params);
  PlatformCallback info_file(connection.context);
  info_file.rename_to(u"\\$Recycle.Bin\\S-1-5-21-1\\$IAB12.txt", win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE);
  on_rename(&info_file.info, &info_file.params);

  auto sent = connection.port->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].reply.tag, ReplyTag::delete_acknowledged);
  EXPECT_EQ(sent[1].reply.tag, ReplyTag::rename_acknowledged);
  // The "$I" rename is no recycled item: not acknowledged at once, it waits
  // for the application's decision like any other rename; only the two
  // acknowledged ones are announced.
  EXPECT_EQ(connection.registry_entries(), 1u);
  EXPECT_EQ(connection.lanes->synthetic->outstanding.load(), 2u);
  std::vector<CallbackKind> announced;
  std::optional<CallbackRequest> waiting;
  while (const auto next = connection.next_request(true)) {
    if (next->lanes)
      announced.push_back(next->kind);
    else
      waiting = next;
  }
  EXPECT_EQ(announced, (std::vector<CallbackKind>{CallbackKind::delete_item, CallbackKind::rename}));
  EXPECT_EQ(connection.lanes->synthetic->outstanding.load(), 0u);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->kind, CallbackKind::rename);
  EXPECT_TRUE(std::holds_alternative<NoPreoperationData>(waiting->target));
}

TEST(PlatformCallbacks, a_recycle_bin_move_not_acknowledged_at_once_is_refused_after_two_seconds) {
  struct Case {
    const char* name;
    bool preoperation_flag;
    const char16_t* target;
  };
  const Case cases[] = {
      {"a recycled item without the pre-operation flag", false, u"\\$Recycle.Bin\\S-1-5-21-1\\$RAB12.txt"},
      {"the bin's own record with the flag", true, u"\\$Recycle.Bin\\S-1-5-21-1\\$IAB12.txt"},
      {"the bin's own record without the flag", false, u"\\$Recycle.Bin\\S-1-5-21-1\\$IAB12.txt"},
      {"a user's bin folder", false, u"\\$Recycle.Bin\\S-1-5-21-1"},
  };
  // One case per call, so that a failed assertion ends only its own case.
  const auto run = [](const Case& c) {
    IngressFixture connection;
    connection.lanes->preoperation = c.preoperation_flag;
    PlatformCallback move(connection.context);
    move.from_process(win::GetCurrentProcessId() + 1);
    move.rename_to(c.target, win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE);
    on_rename(&move.info, &move.params);
    EXPECT_TRUE(connection.port->sent().empty());
    const auto request = connection.next_request(true);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, CallbackKind::rename);

    connection.clock->advance(std::chrono::milliseconds(1999));
    ASSERT_TRUE(connection.ingress->expire_overdue());
    EXPECT_TRUE(connection.port->sent().empty());
    connection.clock->advance(std::chrono::milliseconds(1));
    const auto expired = connection.ingress->expire_overdue();
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->size(), 1u);
    const auto sent = connection.port->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply.tag, ReplyTag::rename_refused);
    EXPECT_EQ(sent[0].request_key, move.info.RequestKey.QuadPart);
    EXPECT_TRUE(connection.ingress->process_queued());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST(PlatformCallbacks, a_broken_invariant_ends_in_the_kinds_refusal_on_the_callback_thread) {
  IngressFixture connection;
  connection.lanes->preoperation = true;
  PlatformCallback remove(connection.context);
  remove.from_process(win::GetCurrentProcessId() + 1);
  connection.port->break_next();
  on_delete(&remove.info, &remove.params);

  const auto sent = connection.port->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply.tag, ReplyTag::delete_refused);
  EXPECT_EQ(sent[0].request_key, remove.info.RequestKey.QuadPart);
  EXPECT_EQ(connection.counted(0, 15, CallbackKind::delete_item), 1u);
  EXPECT_EQ(connection.registry_entries(), 0u);
  EXPECT_EQ(connection.ingress->dispatcher_in_flight(), 0u);
  EXPECT_TRUE(connection.ingress->accepting());
}

TEST(PlatformCallbacks, a_full_lower_lane_drops_notifications_and_refuses_fetches) {
  IngressFixture connection;
  std::vector<std::unique_ptr<PlatformCallback>> held;
  for (std::size_t i = 0; i < CallbackRegistry::lower_capacity; ++i) {
    held.push_back(std::make_unique<PlatformCallback>(connection.context));
    on_open_completion(&held.back()->info, &held.back()->params);
  }
  ASSERT_EQ(connection.registry_entries(), CallbackRegistry::lower_capacity);
  PlatformCallback close(connection.context);
  on_close_completion(&close.info, &close.params);
  PlatformCallback completion(connection.context);
  on_delete_completion(&completion.info, &completion.params);
  PlatformCallback fetch(connection.context);
  fetch.fetch(0, 4096);
  on_fetch_data(&fetch.info, &fetch.params);

  EXPECT_EQ(connection.registry_entries(), CallbackRegistry::lower_capacity);
  EXPECT_TRUE(connection.lanes->missed_event.load());
  const auto sent = connection.port->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply, CallbackReply::failed_transfer(0, 4096));
  EXPECT_EQ(connection.counted(1, 14, CallbackKind::fetch_data), 1u);
}

TEST(PlatformCallbacks, a_cancel_reaches_only_its_pending_fetch) {
  IngressFixture connection;
  PlatformCallback stray(connection.context);
  stray.params.Cancel.FetchData.Length = win::large_integer(4096);
  on_cancel_fetch_data(&stray.info, &stray.params);
  EXPECT_EQ(connection.registry_entries(), 0u);
  EXPECT_TRUE(connection.port->sent().empty());
  EXPECT_EQ(connection.counted(1, 13, CallbackKind::cancel_fetch_data), 1u);

  PlatformCallback fetch(connection.context);
  fetch.fetch(0, 4096);
  on_fetch_data(&fetch.info, &fetch.params);
  PlatformCallback cancel(connection.context);
  cancel.info.TransferKey = fetch.info.TransferKey;
  cancel.info.RequestKey = fetch.info.RequestKey;
  cancel.params.Cancel.FetchData.Length = win::large_integer(4096);
  on_cancel_fetch_data(&cancel.info, &cancel.params);
  const auto first = connection.next_request(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, CallbackKind::cancel_fetch_data);
  ASSERT_TRUE(first->attached);
  EXPECT_EQ(first->attached->kind, CallbackKind::fetch_data);
  const auto fetch_request = connection.next_request(false);
  ASSERT_TRUE(fetch_request);
  // Cancelled; the hand-built callback names no file the platform holds, so
  // the answer does not vouch for one.
  const CancelAnswer cancelled = connection.ingress->cancel_fetch(fetch_request->sequence);
  EXPECT_EQ(cancelled.status, cancel_status::not_verified);
  EXPECT_FALSE(cancelled.key);
  EXPECT_EQ(first->attached->cell->state(), CallbackCompletionCell::cancel_settled);
  EXPECT_EQ(connection.ingress->cancel_fetch(fetch_request->sequence).status, cancel_status::refused);
  EXPECT_EQ(connection.ingress->retire_request(first->sequence, CallbackKind::cancel_fetch_data), ingress_code::done);
  EXPECT_TRUE(connection.ingress->process_queued());
}

TEST(PlatformCallbacks, closing_answers_every_pending_request_with_its_refusal) {
  IngressFixture connection;
  PlatformCallback fetch(connection.context);
  fetch.fetch(8192, 4096);
  on_fetch_data(&fetch.info, &fetch.params);
  PlatformCallback rename(connection.context);
  rename.rename_to(u"\\Data\\Sync\\Docs\\b.txt",
                   win::CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | win::CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE);
  on_rename(&rename.info, &rename.params);
  const auto request = connection.next_request(true);
  ASSERT_TRUE(request);
  const auto* target = std::get_if<RenameData>(&request->target);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->target, "Docs/b.txt");

  const auto drained = connection.ingress->close();
  EXPECT_EQ(drained.size(), 2u);
  const auto sent = connection.port->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].reply, CallbackReply::failed_transfer(8192, 4096));
  EXPECT_EQ(sent[1].reply.tag, ReplyTag::rename_refused);
  EXPECT_EQ(connection.ingress->submit_outcome({outcome::acknowledge_rename, 0}, request->sequence),
            (Outcome{254, 11}));
  // The closed channel hands out what it holds, then wakes its reader at once.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (connection.lanes->lower_channel.receive(patience)) {
  }
  EXPECT_LT(std::chrono::steady_clock::now(), patience);

  // Callbacks after the close are refused at once.
  PlatformCallback late(connection.context);
  late.fetch(0, 4096);
  on_fetch_data(&late.info, &late.params);
  EXPECT_EQ(connection.port->sent().size(), 3u);
  EXPECT_TRUE(connection.ingress->process_queued());
}

TEST(PlatformCallbacks, concurrent_callbacks_and_a_close_leave_every_fetch_answered_once) {
  IngressFixture connection;
  constexpr int threads = 4;
  constexpr int per_thread = 40;
  std::vector<std::thread> platform;
  std::atomic<int> started{0};
  for (int t = 0; t < threads; ++t) {
    platform.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        PlatformCallback callback(connection.context);
        callback.fetch(0, 4096);
        ++started;
        on_fetch_data(&callback.info, &callback.params);
      }
    });
  }
  std::thread application([&] {
    // Takes and refuses what it can while callbacks arrive.
    for (int i = 0; i < 60; ++i) {
      const auto r = connection.ingress->take_next_request(false);
      if (r && *r) connection.ingress->submit_outcome({outcome::refusal, 0}, (*r)->sequence);
    }
  });
  while (started.load() < threads * per_thread / 2) std::this_thread::yield();
  connection.ingress->close();
  for (auto& t : platform) t.join();
  application.join();
  EXPECT_TRUE(connection.ingress->drain_for_release());

  std::map<std::int64_t, int> replies;
  for (const auto& s : connection.port->sent()) {
    EXPECT_EQ(s.reply.tag, ReplyTag::transfer_failed);
    ++replies[s.request_key];
  }
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(threads * per_thread));
  for (const auto& [key, count] : replies) EXPECT_EQ(count, 1) << key;
  EXPECT_EQ(connection.ingress->dispatcher_in_flight(), 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
