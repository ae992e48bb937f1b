#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "raw/api/api.h"
#include "sim/oplock_driver.h"
#include "sim/sim_test.h"

namespace velmora::winsim {
namespace {
namespace VELMORA_UNITY_ID {

using namespace win;

constexpr DWORD all_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD other_pid = 7001;

// One oplock request with the buffers the platform writes into.
struct Request {
  REQUEST_OPLOCK_INPUT_BUFFER input{1, 12, OPLOCK_LEVEL_CACHE_READ, REQUEST_OPLOCK_INPUT_FLAG_REQUEST};
  REQUEST_OPLOCK_OUTPUT_BUFFER output{};
  OVERLAPPED overlapped{};
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Request() { overlapped.hEvent = event; }
  ~Request() { CloseHandle(event); }

  // The call's result and last error.
  std::pair<BOOL, DWORD> issue(HANDLE file, DWORD input_size = 12, bool with_overlapped = true) {
    SetLastError(0);
    const BOOL ok = DeviceIoControl(file, FSCTL_REQUEST_OPLOCK, &input, input_size, &output, sizeof output, nullptr,
                                    with_overlapped ? &overlapped : nullptr);
    return {ok, GetLastError()};
  }
  // The result once complete (without waiting), its byte count and error.
  std::tuple<BOOL, DWORD, DWORD> result(HANDLE file) {
    DWORD bytes = 0;
    SetLastError(0);
    const BOOL ok = GetOverlappedResult(file, &overlapped, &bytes, FALSE);
    return {ok, bytes, GetLastError()};
  }
};

class OplockSim : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim().make_directory(u"C:\\Sync");
    sim().write_file(u"C:\\Sync\\a.bin", "alpha");
    file_ = CreateFileW(u"C:\\Sync\\a.bin", GENERIC_READ, all_sharing, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                        nullptr);
    ASSERT_NE(file_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (file_ != nullptr) CloseHandle(file_);
    SimTest::TearDown();
  }
  HANDLE other(ACCESS_MASK access) { return sim().open_as(other_pid, u"C:\\Sync\\a.bin", access, all_sharing); }

  HANDLE file_ = nullptr;
};

TEST_F(OplockSim, a_read_oplock_stays_pending_until_an_open_for_writing_breaks_it) {
  Request rq;
  EXPECT_EQ(rq.issue(file_), std::make_pair(FALSE, ERROR_IO_PENDING));
  EXPECT_EQ(pending_oplocks(), 1u);
  EXPECT_EQ(WaitForSingleObject(rq.event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(rq.result(file_), std::make_tuple(FALSE, DWORD{0}, ERROR_IO_INCOMPLETE));

  // Readers and attribute opens leave it alone.
  const HANDLE reader = other(GENERIC_READ);
  EXPECT_EQ(WaitForSingleObject(rq.event, 0), WAIT_TIMEOUT);
  CloseHandle(reader);

  const HANDLE writer = other(GENERIC_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(rq.event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(rq.result(file_), std::make_tuple(TRUE, DWORD{24}, DWORD{0}));
  EXPECT_EQ(rq.output.StructureVersion, 1);
  EXPECT_EQ(rq.output.StructureLength, 24);
  EXPECT_EQ(rq.output.OriginalOplockLevel, OPLOCK_LEVEL_CACHE_READ);
  EXPECT_EQ(rq.output.NewOplockLevel, 0u);
  EXPECT_EQ(rq.output.Flags, 0u);  // a read oplock's break needs no acknowledgement
  EXPECT_EQ(pending_oplocks(), 0u);
  CloseHandle(writer);
}

TEST_F(OplockSim, requests_are_refused_as_the_platform_refuses_them) {
  struct Case {
    const char* name;
    DWORD input_size;
    WORD version;
    DWORD level;
    bool with_overlapped;
    DWORD error;
  };
  const Case cases[] = {
      {"short input", 8, 1, OPLOCK_LEVEL_CACHE_READ, true, ERROR_INVALID_PARAMETER},
      {"other version", 12, 2, OPLOCK_LEVEL_CACHE_READ, true, ERROR_INVALID_PARAMETER},
      {"no overlapped", 12, 1, OPLOCK_LEVEL_CACHE_READ, false, ERROR_INVALID_PARAMETER},
      {"write caching", 12, 1, OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_WRITE, true, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request rq;
    rq.input.StructureVersion = c.version;
    rq.input.RequestedOplockLevel = c.level;
    EXPECT_EQ(rq.issue(file_, c.input_size, c.with_overlapped), std::make_pair(FALSE, c.error));
    EXPECT_EQ(pending_oplocks(), 0u);
  }
}

TEST_F(OplockSim, no_read_oplock_while_another_handle_can_write) {
  const HANDLE writer = other(GENERIC_WRITE);
  Request rq;
  EXPECT_EQ(rq.issue(file_), std::make_pair(FALSE, ERROR_OPLOCK_NOT_GRANTED));
  CloseHandle(writer);
  EXPECT_EQ(rq.issue(file_), std::make_pair(FALSE, ERROR_IO_PENDING));
  Request second;
  EXPECT_EQ(second.issue(file_), std::make_pair(FALSE, ERROR_OPLOCK_NOT_GRANTED));
  // The platform writes into the buffers until the request ends.
  EXPECT_TRUE(CancelIoEx(file_, &rq.overlapped));
}

TEST_F(OplockSim, a_cancel_from_another_thread_ends_a_waiting_request_as_aborted) {
  Request rq;
  ASSERT_EQ(rq.issue(file_).second, ERROR_IO_PENDING);
  DWORD error = 0;
  BOOL ok = TRUE;
  std::thread waiter([&] {
    DWORD bytes = 0;
    ok = GetOverlappedResult(file_, &rq.overlapped, &bytes, TRUE);
    error = GetLastError();
  });
  EXPECT_TRUE(CancelIoEx(file_, &rq.overlapped));
  waiter.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  // Nothing is left to cancel.
  EXPECT_FALSE(CancelIoEx(file_, &rq.overlapped));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(OplockSim, closing_the_handle_ends_its_request) {
  Request rq;
  ASSERT_EQ(rq.issue(file_).second, ERROR_IO_PENDING);
  CloseHandle(std::exchange(file_, nullptr));
  EXPECT_EQ(WaitForSingleObject(rq.event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(pending_oplocks(), 0u);
}

}  // namespace VELMORA_UNITY_ID
}  // namespace
}  // namespace velmora::winsim
