#include <gtest/gtest.h>

#include <cstring>
#include <functional>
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

TEST_F(OplockSim, a_read_oplock_stays_pending_until_another_handle_writes) {
  Request rq;
  EXPECT_EQ(rq.issue(file_), std::make_pair(FALSE, ERROR_IO_PENDING));
  EXPECT_EQ(pending_oplocks(), 1u);
  EXPECT_EQ(WaitForSingleObject(rq.event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(rq.result(file_), std::make_tuple(FALSE, DWORD{0}, ERROR_IO_INCOMPLETE));

  // Readers, attribute opens and even an open for writing leave it alone.
  for (const ACCESS_MASK access : {ACCESS_MASK{GENERIC_READ}, ACCESS_MASK{FILE_READ_ATTRIBUTES}, ACCESS_MASK{GENERIC_WRITE}}) {
    const HANDLE opened = other(access);
    ASSERT_NE(opened, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(rq.event, 0), WAIT_TIMEOUT);
    CloseHandle(opened);
  }

  const HANDLE writer = other(GENERIC_WRITE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(rq.event, 0), WAIT_TIMEOUT);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, "b", 1, &written, nullptr));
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

// What breaks a read oplock held on one handle, done through another.
TEST_F(OplockSim, writes_locks_and_truncating_opens_break_a_read_oplock) {
  struct Case {
    const char* name;
    std::function<HANDLE()> act;  // the handle it leaves open, if any
    bool breaks;
  };
  const Case cases[] = {
      {"a write", [&] {
         const HANDLE h = other(GENERIC_WRITE);
         DWORD written = 0;
         EXPECT_TRUE(WriteFile(h, "b", 1, &written, nullptr));
         return h;
       }, true},
      {"a byte-range lock", [&] {
         const HANDLE h = other(GENERIC_READ);
         OVERLAPPED at{};
         EXPECT_TRUE(LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
         return h;
       }, true},
      {"an open that truncates", [&] {
         return CreateFileW(u"C:\\Sync\\a.bin", GENERIC_WRITE, all_sharing, nullptr, TRUNCATE_EXISTING, 0, nullptr);
       }, true},
      {"a read", [&] {
         const HANDLE h = other(GENERIC_READ);
         char buffer[4];
         DWORD read = 0;
         EXPECT_TRUE(ReadFile(h, buffer, 4, &read, nullptr));
         return h;
       }, false},
      {"an open to write attributes", [&] { return other(FILE_WRITE_ATTRIBUTES); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request rq;
    ASSERT_EQ(rq.issue(file_), std::make_pair(FALSE, ERROR_IO_PENDING));
    const HANDLE left = c.act();
    EXPECT_NE(left, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(rq.event, 0) == WAIT_OBJECT_0, c.breaks);
    if (!c.breaks) EXPECT_TRUE(CancelIoEx(file_, &rq.overlapped));
    CloseHandle(left);
  }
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

// Write access alone stands in no one's way: the oplock is granted, and the
// writer's first write is what breaks it. One handle holds one request.
TEST_F(OplockSim, a_read_oplock_is_granted_beside_a_handle_that_may_write) {
  const HANDLE writer = other(GENERIC_WRITE);
  Request rq;
  EXPECT_EQ(rq.issue(file_), std::make_pair(FALSE, ERROR_IO_PENDING));
  Request second;
  EXPECT_EQ(second.issue(file_), std::make_pair(FALSE, ERROR_OPLOCK_NOT_GRANTED));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(writer, "b", 1, &written, nullptr));
  EXPECT_EQ(WaitForSingleObject(rq.event, 0), WAIT_OBJECT_0);
  CloseHandle(writer);
  // The platform writes into the buffers until the request ends.
  Request again;
  EXPECT_EQ(again.issue(file_), std::make_pair(FALSE, ERROR_IO_PENDING));
  EXPECT_TRUE(CancelIoEx(file_, &again.overlapped));
}

// Byte-range locks: an exclusive lock keeps every other handle out of its
// range, a shared one keeps every writer out (its owner too); overlapping
// requests that would have to wait are refused, and only an exact range
// unlocks.
TEST_F(OplockSim, byte_range_locks_deny_what_they_lock) {
  const HANDLE a = other(GENERIC_READ | GENERIC_WRITE);
  const HANDLE b = other(GENERIC_READ | GENERIC_WRITE);
  auto at = [](DWORD offset) {
    OVERLAPPED o{};
    o.u.s.Offset = offset;
    return o;
  };
  auto write_at = [&](HANDLE h, DWORD offset) {
    OVERLAPPED o = at(offset);
    DWORD n = 0;
    SetLastError(0);
    return WriteFile(h, "z", 1, &n, &o) ? DWORD{0} : GetLastError();
  };
  auto read_at = [&](HANDLE h, DWORD offset) {
    OVERLAPPED o = at(offset);
    char c = 0;
    DWORD n = 0;
    SetLastError(0);
    return ReadFile(h, &c, 1, &n, &o) ? DWORD{0} : GetLastError();
  };
  OVERLAPPED exclusive = at(0);
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 2, 0, &exclusive));
  OVERLAPPED shared = at(3);
  ASSERT_TRUE(LockFileEx(a, LOCKFILE_FAIL_IMMEDIATELY, 0, 2, 0, &shared));
  struct Case {
    const char* name;
    DWORD result;
    DWORD expected;
  };
  OVERLAPPED overlapping = at(1);
  OVERLAPPED beside = at(3);
  const Case cases[] = {
      {"the owner writes its exclusive range", write_at(a, 1), 0},
      {"another handle writes it", write_at(b, 1), ERROR_LOCK_VIOLATION},
      {"another handle reads it", read_at(b, 0), ERROR_LOCK_VIOLATION},
      {"the owner writes its shared range", write_at(a, 3), ERROR_LOCK_VIOLATION},
      {"another handle reads the shared range", read_at(b, 4), 0},
      {"another handle writes outside every range", write_at(b, 2), 0},
      {"an overlapping exclusive lock", LockFileEx(b, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 2, 0,
                                                   &overlapping) ? 0 : GetLastError(), ERROR_LOCK_VIOLATION},
      {"a shared lock beside a shared one", LockFileEx(b, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beside) ? 0
                                                                                                  : GetLastError(),
       0},
      {"unlocking another range", UnlockFileEx(a, 0, 1, 0, &overlapping) ? 0 : GetLastError(), ERROR_NOT_LOCKED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.expected);
  }
  ASSERT_TRUE(UnlockFileEx(a, 0, 2, 0, &exclusive));
  EXPECT_EQ(write_at(b, 1), 0u);
  // A handle's locks end with it.
  CloseHandle(a);
  CloseHandle(b);
  const HANDLE c = other(GENERIC_READ | GENERIC_WRITE);
  EXPECT_EQ(write_at(c, 3), 0u);
  // A lock of every possible byte, as programs take one to hold a file.
  const HANDLE whole = other(GENERIC_READ | GENERIC_WRITE);
  OVERLAPPED from_start = at(0);
  ASSERT_TRUE(LockFileEx(whole, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                         &from_start));
  EXPECT_EQ(write_at(c, 4), ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(UnlockFileEx(whole, 0, 0xFFFFFFFF, 0xFFFFFFFF, &from_start));
  EXPECT_EQ(write_at(c, 4), 0u);
  CloseHandle(whole);
  CloseHandle(c);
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
