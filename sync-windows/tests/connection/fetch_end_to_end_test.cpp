#include <gtest/gtest.h>

#include "connection/ingress_handle.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "connection/sync_root_connection.h"
#include "model/item_state/identity.h"
#include "sim/sim_test.h"
#include "support/next_request.h"
#include "support/sync_root.h"

namespace velmora::windows {
namespace {
namespace VELMORA_UNITY_ID {

constexpr std::int64_t mib = 1048576;
constexpr std::int64_t file_size = 3 * mib;
constexpr const char16_t* root = u"C:\\Sync";
constexpr const char16_t* file = u"C:\\Sync\\big.bin";

std::vector<std::uint8_t> content() {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file_size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) ^ (i >> 12));
  return bytes;
}

std::vector<std::uint8_t> identity_blob() {
  core::PlaceholderIdentity identity;
  identity.root_tag.fill(0x5a);
  identity.identity_generation = 1;
  const auto blob = core::write_placeholder_identity_blob(identity);
  return {blob.begin(), blob.end()};
}

// A user's reader of the placeholder, on its own thread.
struct Reader {
  explicit Reader(winsim::Machine& sim, std::int64_t length = file_size)
      : thread([this, &sim, length] { result = sim.explorer_read(file, 0, length); }) {}
  void join() { thread.join(); }
  winsim::ReadResult result;
  std::thread thread;
};

class FetchEndToEnd : public winsim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    test::register_sync_root(sim(), root);
    sim().make_placeholder(file, file_size, identity_blob(), true);
    auto connected = SyncRootConnection::connect(test::connection_options(root, 3));
    ASSERT_TRUE(connected) << int(connected.error());
    connection = std::move(*connected);
  }

  void TearDown() override {
    connection.reset();
    SimTest::TearDown();
  }

  CallbackRequest next_fetch() {
    return test::next_request(connection->lanes(), connection->ingress(), CallbackKind::fetch_data);
  }

  std::uint8_t transfer_chunk(const CallbackRequest& request, std::int64_t offset, const std::vector<std::uint8_t>& bytes) {
    const std::int64_t length = std::min(mib, file_size - offset);
    std::vector<std::uint8_t> chunk(bytes.begin() + offset, bytes.begin() + offset + length);
    return connection->ingress().transfer_data(request.sequence, offset, file_size, std::move(chunk));
  }

  std::unique_ptr<SyncRootConnection> connection;
};

TEST_F(FetchEndToEnd, a_reader_gets_exactly_the_bytes_the_application_transfers) {
  const auto bytes = content();
  Reader reader(sim());
  const CallbackRequest fetch = next_fetch();
  ASSERT_EQ(fetch.kind, CallbackKind::fetch_data);
  ASSERT_EQ(fetch.required_range, (ByteRange{0, file_size}));
  EXPECT_EQ(fetch.file_identity, identity_blob());
  EXPECT_FALSE(fetch.own_process);
  for (std::int64_t offset = 0; offset < file_size - mib; offset += mib)
    ASSERT_EQ(transfer_chunk(fetch, offset, bytes), ingress_code::done);
  // The last chunk through the checked transfer: the file is still the placeholder the fetch named.
  const std::int64_t last = file_size - mib;
  const auto verified = connection->ingress().transfer_data_verified(
      fetch.sequence, last, file_size, std::vector<std::uint8_t>(bytes.begin() + last, bytes.end()));
  ASSERT_TRUE(verified) << int(verified.error());
  EXPECT_EQ(core::check_platform_key(verified->view()), core::PlatformKeyKind::file);
  EXPECT_EQ(connection->ingress().submit_outcome({outcome::refusal, 0}, fetch.sequence).kind, outcome::refusal);
  reader.join();

  EXPECT_EQ(reader.result.error, win::ERROR_SUCCESS);
  EXPECT_TRUE(reader.result.bytes == bytes);
  const auto log = sim().execute_log();
  ASSERT_EQ(log.size(), 3u);  // three chunks; nothing more is owed once the range is whole
  for (const auto& call : log) {
    EXPECT_EQ(call.refusal, "");
    EXPECT_EQ(call.type, win::CF_OPERATION_TYPE_TRANSFER_DATA);
    EXPECT_EQ(call.length, mib);
    EXPECT_TRUE(call.has_buffer);
  }
  EXPECT_EQ(connection->ingress().fetch_handle(fetch.sequence).error(), ingress_code::refused);
}

TEST_F(FetchEndToEnd, a_cancelled_fetch_answers_whether_the_platform_still_holds_its_placeholder) {
  struct Case {
    const char* name;
    const char16_t* path;
    bool remove_file;
    std::uint8_t status;
  };
  const Case cases[] = {
      {"the placeholder is in place", file, false, cancel_status::verified},
      {"the file is gone", u"C:\\Sync\\gone.bin", true, cancel_status::not_verified},
  };
  sim().make_placeholder(u"C:\\Sync\\gone.bin", file_size, identity_blob(), true);
  sim().set_fetch_timeout(std::chrono::milliseconds(1000));
  auto& ingress = connection->ingress();
  const auto run = [&](const Case& c) {
    // The platform gives up on the reader and cancels the fetch.
    winsim::ReadResult read;
    std::thread reader([&] { read = sim().explorer_read(c.path, 0, 4096); });
    const CallbackRequest fetch = next_fetch();
    sim().advance_clock(std::chrono::milliseconds(1500));
    reader.join();
    EXPECT_EQ(read.error, win::ERROR_TIMEOUT);
    const CallbackRequest cancel =
        test::next_request(connection->lanes(), ingress, CallbackKind::cancel_fetch_data);
    ASSERT_TRUE(cancel.attached);
    EXPECT_EQ(cancel.attached->sequence, fetch.sequence);
    if (c.remove_file) std::filesystem::remove(*sim().host_path(c.path));

    const CancelAnswer answer = ingress.cancel_fetch(fetch.sequence);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.generation, 3u);
    EXPECT_EQ(answer.request_generation, 3u);
    if (c.status == cancel_status::verified) {
      EXPECT_EQ(answer.code, ingress_code::done);
      ASSERT_TRUE(answer.key);
      EXPECT_EQ(core::check_platform_key(answer.key->view()), core::PlatformKeyKind::file);
    } else {
      EXPECT_NE(answer.code, ingress_code::done);
      EXPECT_FALSE(answer.key);
    }
    // Cancelled either way: a second cancel finds nothing, and no reply went out.
    EXPECT_EQ(ingress.cancel_fetch(fetch.sequence).status, cancel_status::refused);
    EXPECT_EQ(cancel.attached->cell->state(), CallbackCompletionCell::cancel_settled);
    EXPECT_EQ(ingress.retire_request(cancel.sequence, CallbackKind::cancel_fetch_data), ingress_code::done);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
  EXPECT_TRUE(sim().execute_log().empty());
}

TEST_F(FetchEndToEnd, a_refusal_reaches_the_reader_as_a_failed_read) {
  // The whole placeholder: its refusal is one failed transfer of the whole
  // required range, above the 1 MiB that holds for data.
  Reader reader(sim());
  const CallbackRequest fetch = next_fetch();
  const auto handle = connection->ingress().fetch_handle(fetch.sequence);
  ASSERT_TRUE(handle);
  connection->ingress().submit_outcome({outcome::refusal, outcome::refused}, fetch.sequence);
  reader.join();

  EXPECT_EQ(reader.result.error, win::ERROR_CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(handle->cell->state(), CallbackCompletionCell::sent);
  const auto log = sim().execute_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].completion_status, win::STATUS_CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_FALSE(log[0].has_buffer);
  EXPECT_EQ(log[0].offset, 0);
  EXPECT_EQ(log[0].length, file_size);
  EXPECT_EQ(log[0].refusal, "");
}

TEST_F(FetchEndToEnd, an_unanswered_fetch_is_abandoned_once_and_a_completed_one_is_left_as_it_is) {
  CallbackIngressHandle handle(connection->ingress().shared_from_this());
  Reader reader(sim());
  const CallbackRequest fetch = next_fetch();
  const auto held = handle.fetch_handle(3, fetch.sequence);
  ASSERT_TRUE(held);
  // A fetch record of another connection is never abandoned here.
  FetchHandle foreign = *held;
  foreign.generation = 2;
  EXPECT_EQ(handle.abandon_fetch_unless_completed(foreign).error(), stale_code);

  const auto abandoned = handle.abandon_fetch_unless_completed(*held);
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->sequence, fetch.sequence);
  reader.join();
  EXPECT_EQ(reader.result.error, win::ERROR_CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(held->cell->state(), CallbackCompletionCell::sent);
  // Complete now: handed back without a second refusal.
  const auto again = handle.abandon_fetch_unless_completed(*held);
  ASSERT_TRUE(again);
  EXPECT_EQ(sim().execute_log().size(), 1u);
}

TEST_F(FetchEndToEnd, a_connection_that_ends_mid_transfer_fails_the_reader) {
  const auto bytes = content();
  Reader reader(sim());
  const CallbackRequest fetch = next_fetch();
  ASSERT_EQ(transfer_chunk(fetch, 0, bytes), ingress_code::done);
  const std::uint8_t ended = connection->disconnect();
  EXPECT_TRUE(ended == ingress_code::done || ended == connect_code::busy) << int(ended);
  reader.join();

  EXPECT_NE(reader.result.error, win::ERROR_SUCCESS);
  EXPECT_EQ(transfer_chunk(fetch, mib, bytes), ingress_code::refused);
  const auto log = sim().execute_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].completion_status, win::STATUS_CLOUD_FILE_UNSUCCESSFUL);
  EXPECT_EQ(log[1].offset, 0);
  EXPECT_EQ(log[1].length, file_size);
}

TEST_F(FetchEndToEnd, chunks_that_break_the_platform_rules_never_reach_it) {
  const auto bytes = content();
  Reader reader(sim());
  const CallbackRequest fetch = next_fetch();
  auto& ingress = connection->ingress();
  struct Case {
    std::int64_t offset;
    std::int64_t length;
    std::int64_t size;
    std::uint8_t code;
  };
  const Case cases[] = {
      {0, 0, file_size, ingress_code::bad_length},
      {0, mib + 1, file_size, ingress_code::bad_length},
      {100, 4096, file_size, ingress_code::misaligned_chunk},
      {4096, 5000, file_size, ingress_code::misaligned_chunk},   // short chunk not at the end
      {file_size - 4096, 8192, file_size, ingress_code::misaligned_chunk},  // past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ingress.transfer_data_detailed(fetch.sequence, c.offset, c.size,
                                             std::vector<std::uint8_t>(static_cast<std::size_t>(c.length))),
              c.code);
  }
  EXPECT_TRUE(sim().execute_log().empty());
  connection->disconnect();
  reader.join();
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::windows
