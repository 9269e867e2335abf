#pragma once
// Module Core.Speed: the speed test of the service.
//
// TSpeedTest is the worker thread that measures upload and download
// throughput against the speed-test service of the configuration
// (ServiceConfig.SpeedTestUrl) over HTTPS. It sleeps until Run asks for a
// test; a test then uploads growing amounts of zero bytes and afterwards
// downloads growing amounts, until one transfer lasts long enough or the
// largest size is reached, and reduces each direction to the highest and the
// average one-second rate. A successful test goes to OnSuccess and to the
// alert buffers, a failed one to the alert buffers as a failure.
//
// What a second moved is what crossed the line in it. An upload counts the
// bytes the peer has acknowledged (the socket's TCP_INFO), not those handed
// to the socket, whose send buffer takes seconds of a slow line at once and
// drains after the last write. A download counts the data segments that
// arrived on the socket, in order or not (TCP_INFO again), each second's
// share of them turned into bytes so that the seconds add up to the bytes
// received: after a lost segment the receiver holds what came behind it
// until the repair arrives and then hands it over at once, so the bytes
// delivered to the client would make one second carry what the line
// brought over a longer time. Where the system cannot tell, a download
// counts the bytes delivered and an upload those handed to the socket.
// Counts are read at every whole second of the transfer and at each of the
// client's progress reports; what moved between two readings is spread
// evenly over the time between them. A transfer's seconds count from the
// first reading at which its body moves: the connection's set-up and the
// request's round trip before it carry nothing of the line's rate (and
// take longer the farther the server and the busier the machine), so they
// neither shorten the first second nor count towards a transfer's length.
// All times come from the monotonic clock, so a change of the wall clock
// cannot stretch or shrink a second.
//
// Each test runs its transfers in a child process (Core/TransferProcess.h),
// where the measuring described above is done on the child's own sockets;
// the thread here starts it, follows its phases and takes its results.
//
// Every test ends, whatever the speed-test service does: a transfer ends
// when it cannot connect, when it moves almost nothing for a while (the
// bounds of Core/TransferBounds.h), and when it lasts longer than the
// test's plan gives it (the first transfer of a direction 30 times the time
// that ends a direction, a later one 6 times, each with the time to
// connect); the thread kills a child that goes silent or lasts longer than
// the whole plan. Such a test fails as any failed test does (the alert
// buffers count it) and leaves one line in the log that says why ("Speed
// test failed: ..."), and the next test runs when it is asked for.
//
// Created running by the settings' apply step while "speed.enabled" is on
// and freed when it is turned off or the service stops; the global SpeedTest
// is empty meanwhile. Callers of Run and readers of TestState hold the
// settings lock while they use the global, so that it is not freed under
// them. Freeing the object aborts a test in progress: its transfer process is
// killed within a tenth of a second and the thread ends.
//
// Locks: none of its own. OnSuccess (the settings' SaveSpeedResult) takes the
// database lock, the alert buffers their lock and the alert list's inside
// it, all on the speed test's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Common/SysUtils.h"
#include "Common/Types.h"
#include "Core/TransferProcess.h"
#include "Core/Types.h"

// The result of one direction of a speed test, in bytes per second: the
// highest one-second rate and the average rate. Max = Avg = -1 marks a
// failed test in the alert buffers.
struct TSpeedItem {
  int64_t Max = 0;
  int64_t Avg = 0;
  bool operator==(const TSpeedItem &Other) const = default;
};

// Called on the speed test's thread with both results of a successful test.
using TOnTestSuccess = std::function<void(const TSpeedItem &Upload, const TSpeedItem &Download)>;

// An operation that the object does not support in its state.
TRV_EXCEPTION_CLASS(EInvalidOperation, Exception);

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// The stream both directions of a speed test transfer: reading gives zeros
// and writing discards, so no payload is ever kept in memory. The size is
// what it was set to, or how far writing went when that is further; reading
// never grows it and never reads short, not even past the size.
class TNullStream {
public:
  int64_t Size() const { return FSize; }
  // Sets the size; the position stays.
  void SetSize(int64_t Value) { FSize = Value; }
  int64_t Position() const { return FPosition; }

  // Fills Count bytes of Buffer with zeros; returns Count.
  int64_t Read(void *Buffer, int64_t Count);
  // Discards Count bytes; returns Count.
  int64_t Write(const void *Buffer, int64_t Count);
  // Only Offset 0 is allowed, which returns the position unchanged whatever
  // the origin; any other offset raises EInvalidOperation "Seeking NULL stream".
  int64_t Seek(int64_t Offset, TSeekOrigin Origin);

private:
  int64_t FSize = 0;
  int64_t FPosition = 0;
};

// How a test grows its transfers: each transfer of a direction is twice the
// size of the one before, starting from twice MinSize and kept within
// MinSize and MaxSize (2, 4, ..., 256 and 500 MiB), with a pause of PauseMs
// between two transfers. A transfer whose body moves for MinTransferMs or
// more, or one of MaxSize, ends the direction. The service uses the defaults; tests set
// TSpeedTest::DefaultSchedule before the object is created to stay short.
struct TSpeedTestSchedule {
  int64_t MinTransferMs = 10000;
  int64_t MinSize = 1048576;
  int64_t MaxSize = 524288000;
  uint32_t PauseMs = 1000;
};

class TSpeedTest : public TWaitableThread {
public:
  // Bytes moved per whole second since the transfer began (the key).
  class TSpeedData : public std::map<int64_t, int64_t> {
  public:
    // Max: the largest bucket; Avg: their sum divided by their number
    // (truncated); both 0 without buckets. Seconds without a bucket do not
    // count.
    TSpeedItem GetSpeedItem() const;
    // Adds what Count (cumulative) moved past Last to the buckets of the
    // seconds between FromUs and NowUs (microseconds since the transfer
    // began), spread evenly over that time; Last := Count when it is
    // larger. Nothing moved, or a count that went back, adds nothing.
    void Spread(int64_t FromUs, int64_t NowUs, int64_t Count, int64_t &Last);
    // Scales the buckets so that they keep their proportions and add up to
    // Total exactly; buckets that come to 0 go. Nothing changes while the
    // buckets add up to 0 or less.
    void Rescale(int64_t Total);
  };

  // The schedule that new objects copy.
  static TSpeedTestSchedule DefaultSchedule;

  ~TSpeedTest() override = default;

  // Asks for one test; any thread. Calls during a test start exactly one
  // more test after it, however many they are, and return at once. A call
  // while no test runs returns once the thread has taken the request (at
  // most RunTakenWaitMs), so that TestState, read right after it, shows the
  // test running however late the thread is scheduled.
  void Run();
  static constexpr uint32_t RunTakenWaitMs = 2000;
  // Aborts the test in progress: its transfer process is killed; any thread.
  void TestAbort() { FTestAbort.store(true); }
  // The phase of the test; written by the speed test's thread only.
  TTestState TestState() const { return FTestState.load(); }
  // Set once, right after creation and before the first Run.
  void SetOnSuccess(TOnTestSuccess Value) { FOnSuccess = std::move(Value); }
  // The tests that failed (or were aborted) since the process started, of
  // every object; any thread.
  static int64_t Failures() { return FFailures.load(); }

protected:
  // Not suspended: the thread starts as soon as the object is complete
  // (create it with NewThread<TSpeedTest>()).
  TSpeedTest();
  const char *ClassName() const override { return "TSpeedTest"; }
  void ProtectedExecute() override;
  // Termination aborts a test in progress before it wakes the thread, so
  // that freeing the object never waits for a transfer to finish.
  void SignalShutdown() override;

private:
  // One test in a transfer process: both directions, upload first; false
  // when either failed or the test was aborted.
  bool RunTest(TSpeedItem &Upload, TSpeedItem &Download);
  // Hands a successful test to OnSuccess; a database that refuses writes
  // costs the row, not the thread.
  void StoreResult(const TSpeedItem &Upload, const TSpeedItem &Download);

  const TSpeedTestSchedule FSchedule;
  TEvent FExecute{false, false}; // auto-reset, not signalled
  TEvent FTaken{false, false};   // set by the thread when it takes a request
  std::atomic<bool> FTestAbort{false};
  std::atomic<TTestState> FTestState{tsIdle};
  TOnTestSuccess FOnSuccess;
  bool FStoreRefused = false; // the last store was refused; logged once
  static inline std::atomic<int64_t> FFailures{0};
};

// The transfers of one test, in the transfer process (Core/TransferProcess.h):
// Request gives the service's root address ("root"), the certificate
// authority file ("cafile", empty for the system's), the schedule
// ("schedule": MinTransferMs, MinSize, MaxSize, PauseMs) and the bounds
// ("bounds", TransferBoundsJson). Reports {"upload": [Max, Avg]} when the
// upload succeeded, then {"download": [Max, Avg]} when the download did
// too; a failed direction ends the test without a report of its own. A
// transfer that passed a bound raises ETransferTimeout with the reason.
void SpeedTransfer(const nlohmann::json &Request, const TTransferReport &Report);

// The speed test while "speed.enabled" is on, else empty; see the settings'
// ApplyCommonParams for its life.
extern std::unique_ptr<TSpeedTest> SpeedTest;
