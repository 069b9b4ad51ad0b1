/*
 * Tests the IOKit layer against FakeDriver services published through IOKitTest::publishService.
 * The tests cover matching notifications and their iterators, termination, method-call plumbing,
 * asynchronous results through notification ports, handle references and misuse, injected
 * failures, and concurrent use. The fixture takes the CoreFoundation object and bad-handle counts
 * at construction. In TearDown it terminates what it published, stops its run-loop thread and
 * checks that those counts and the live IOKit objects are back where they were. Notification ports
 * have their sources added on that thread, and settle uses it as a barrier. MatchingCalls and
 * AsyncResults record callbacks under a mutex so tests can wait for them.
 */
#include "platform/corefoundation/CoreFoundationTest.h"
#include "platform/iokit/IOKitTest.h"
#include "tests/platform/iokit/FakeDriver.h"
#include "tests/support/RunLoopThread.h"
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using IOKitTest::LiveObjects;

constexpr char DRIVER_CLASS[] = "com_example_TestDriver";
// A second class lets tests check that matching picks only DRIVER_CLASS services.
constexpr char OTHER_CLASS[] = "com_example_OtherDriver";
// Upper bound for every wait, so a missing callback fails the test instead of hanging it.
constexpr auto WAIT = std::chrono::seconds(10);

// Calls of a matching callback: the thread and the iterator of each.
class MatchingCalls {
public:
    struct Entry {
        std::thread::id thread;
        io_iterator_t iterator;
    };

    // refcon is the MatchingCalls passed at registration. notify_all wakes any waitFor after each
    // recorded call.
    static void callback(void* refcon, io_iterator_t iterator)
    {
        auto* self = static_cast<MatchingCalls*>(refcon);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_calls.push_back({std::this_thread::get_id(), iterator});
        self->m_changed.notify_all();
    }

    // Returns false if fewer than count calls have arrived within WAIT. The predicate also counts
    // calls made before the wait began.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, WAIT, [&] { return m_calls.size() >= count; });
    }

    std::vector<Entry> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Entry> m_calls;
};

// Calls of the asynchronous-result callback. The callback's refcon is the
// driver's value, not an address, so the record is process-wide.
class AsyncResults {
public:
    struct Entry {
        std::thread::id thread;
        uint64_t refcon;
        IOReturn result;
        std::vector<uint64_t> args;
    };

    // Arguments arrive as pointer-sized values and are widened back to uint64_t, so on a 64-bit
    // target a value such as 0x0123456789ABCDEF arrives intact.
    static void callback(void* refcon, IOReturn result, void** args, UInt32 count)
    {
        std::vector<uint64_t> values;
        for (UInt32 i = 0; i < count; ++i)
            values.push_back(reinterpret_cast<uintptr_t>(args[i]));
        std::lock_guard<std::mutex> lock(s_mutex);
        s_calls.push_back({std::this_thread::get_id(), reinterpret_cast<uintptr_t>(refcon), result, values});
        s_changed.notify_all();
    }

    // The callback's address as an integer, the form sendAsyncResult takes for the function to
    // call.
    static uint64_t address() { return reinterpret_cast<uintptr_t>(&callback); }

    // Cleared in SetUp because the record is static and would otherwise carry results from earlier
    // tests.
    static void clear()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_calls.clear();
    }

    static bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        return s_changed.wait_for(lock, WAIT, [&] { return s_calls.size() >= count; });
    }

    static std::vector<Entry> calls()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_calls;
    }

private:
    static std::mutex s_mutex;
    static std::condition_variable s_changed;
    static std::vector<Entry> s_calls;
};

std::mutex AsyncResults::s_mutex;
std::condition_variable AsyncResults::s_changed;
std::vector<AsyncResults::Entry> AsyncResults::s_calls;

uint64_t registryId(io_service_t service)
{
    uint64_t id = 0;
    // A failed lookup is reported through EXPECT and leaves the id at 0.
    EXPECT_EQ(IORegistryEntryGetRegistryEntryID(service, &id), kIOReturnSuccess);
    return id;
}

// Takes every service from the iterator (releasing each); their registry ids.
std::vector<uint64_t> drain(io_iterator_t iterator)
{
    std::vector<uint64_t> ids;
    // IOIteratorNext gives IO_OBJECT_NULL at the end, which ends the loop. Each service comes with
    // a reference that is released once its id is read.
    while (io_object_t service = IOIteratorNext(iterator)) {
        ids.push_back(registryId(service));
        IOObjectRelease(service);
    }
    return ids;
}

class IOKitStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        AsyncResults::clear();
        // Nothing may be alive at the start, so a leak from an earlier test is not blamed on this
        // one.
        ASSERT_EQ(IOKitTest::liveObjects(), LiveObjects{});
    }

    void TearDown() override
    {
        // Terminates every service published through publish(), including ones the test already
        // terminated. Those calls just return false.
        for (uint64_t id : m_published)
            IOKitTest::terminateService(id);
        m_loop.stop();
        EXPECT_EQ(IOKitTest::liveObjects(), LiveObjects{}) << "every handle released, every port destroyed";
        // Each IOServiceMatching dictionary handed to a call must be consumed by it, whether the
        // call succeeded or failed.
        EXPECT_EQ(CoreFoundationTest::liveObjectCount(), m_cfObjects) << "matching dictionaries consumed";
        // Tests that misuse handles on purpose raise m_expectedBadUses by the number of misuses,
        // so any other misuse still fails the test.
        EXPECT_EQ(IOKitTest::badHandleUses(), m_badUses + m_expectedBadUses);
    }

    uint64_t publish(const std::shared_ptr<FakeDriver>& driver, const char* className = DRIVER_CLASS)
    {
        const uint64_t id = IOKitTest::publishService(className, driver);
        m_published.push_back(id);
        return id;
    }

    // The published service with that id, through a lookup (one reference).
    io_service_t lookUp(uint64_t id, const char* className = DRIVER_CLASS)
    {
        io_iterator_t iterator = IO_OBJECT_NULL;
        EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(className), &iterator),
                  kIOReturnSuccess);
        io_service_t found = IO_OBJECT_NULL;
        // Keeps the first service whose id matches and releases all others. The caller therefore
        // holds exactly one reference, or gets IO_OBJECT_NULL.
        while (io_object_t service = IOIteratorNext(iterator)) {
            if (found == IO_OBJECT_NULL && registryId(service) == id)
                found = service;
            else
                IOObjectRelease(service);
        }
        IOObjectRelease(iterator);
        return found;
    }

    io_connect_t open(io_service_t service)
    {
        io_connect_t connection = IO_OBJECT_NULL;
        // Opens connection type 0 for this task. On failure the EXPECT reports it and
        // IO_OBJECT_NULL is returned.
        EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connection), kIOReturnSuccess);
        return connection;
    }

    void addToRunLoop(IONotificationPortRef port)
    {
        CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(port);
        // Added on the loop thread itself, because CFRunLoopGetCurrent names the calling thread's
        // loop. Called from the test thread, it would name the wrong loop.
        m_loop.call([source] { CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode); });
    }

    // A notification port whose source is on the run-loop thread's run loop.
    IONotificationPortRef portOnRunLoop()
    {
        IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
        addToRunLoop(port);
        return port;
    }

    // Lets the run loop deliver what its ports had before this call.
    void settle()
    {
        m_loop.call([] {});
    }

    // Initialized when the fixture is built, before SetUp and the test body, so these are the
    // baselines TearDown compares against.
    const long m_cfObjects = CoreFoundationTest::liveObjectCount();
    const long m_badUses = IOKitTest::badHandleUses();
    long m_expectedBadUses = 0;
    std::vector<uint64_t> m_published;
    RunLoopThread m_loop;
};

TEST_F(IOKitStandin, FirstPublishIteratorStartsWithThePublishedAndCallsOnceReadToItsEnd)
{
    auto driver = std::make_shared<FakeDriver>();
    const uint64_t a = publish(driver);
    publish(driver, OTHER_CLASS);
    IONotificationPortRef port = portOnRunLoop();
    MatchingCalls arrivals;
    io_iterator_t iterator = IO_OBJECT_NULL;
    // The iterator returned here already holds a. The OTHER_CLASS service published just before is
    // not in it.
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstPublishNotification, IOServiceMatching(DRIVER_CLASS),
                                               MatchingCalls::callback, &arrivals, &iterator),
              kIOReturnSuccess);

    // b is published before the iterator is drained, so it joins the same batch and brings no
    // callback. The callback is armed only once the iterator has been read to its end.
    const uint64_t b = publish(driver);
    settle();
    EXPECT_TRUE(arrivals.calls().empty()) << "no call before the iterator has been read to its end";
    EXPECT_EQ(drain(iterator), (std::vector<uint64_t>{a, b}));

    const uint64_t c = publish(driver);
    // After draining, publishing c triggers one callback. d, published before the iterator is read
    // again, only joins that batch.
    ASSERT_TRUE(arrivals.waitFor(1));
    const uint64_t d = publish(driver);
    settle();
    ASSERT_EQ(arrivals.calls().size(), 1u) << "one call until the iterator is read again";
    EXPECT_EQ(arrivals.calls()[0].thread, m_loop.id());
    EXPECT_EQ(arrivals.calls()[0].iterator, iterator);
    EXPECT_EQ(drain(iterator), (std::vector<uint64_t>{c, d}));

    publish(driver, OTHER_CLASS);
    const uint64_t e = publish(driver);
    // The OTHER_CLASS publish adds nothing, so the second callback is for e alone.
    ASSERT_TRUE(arrivals.waitFor(2));
    EXPECT_EQ(drain(iterator), (std::vector<uint64_t>{e})) << "only the class asked for";

    IOObjectRelease(iterator);
    publish(driver);
    settle();
    EXPECT_EQ(arrivals.calls().size(), 2u) << "releasing the iterator ends the notification";
    IONotificationPortDestroy(port);
}

TEST_F(IOKitStandin, AMessageForAReleasedIteratorIsDropped)
{
    auto driver = std::make_shared<FakeDriver>();
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    MatchingCalls arrivals;
    io_iterator_t iterator = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstPublishNotification, IOServiceMatching(DRIVER_CLASS),
                                               MatchingCalls::callback, &arrivals, &iterator),
              kIOReturnSuccess);
    EXPECT_TRUE(drain(iterator).empty());
    publish(driver); // queued on the port, whose source is on no run loop yet
    // The iterator is released while its message still sits on the port, before the source reaches
    // any run loop.
    IOObjectRelease(iterator);
    addToRunLoop(port);
    settle();
    // When the loop finally runs, the queued message finds no notification and is discarded
    // without a callback.
    EXPECT_TRUE(arrivals.calls().empty());
    IONotificationPortDestroy(port);
}

TEST_F(IOKitStandin, TerminationIsNotifiedAndEndsTheServicesConnections)
{
    auto driver = std::make_shared<FakeDriver>();
    const uint64_t id = publish(driver);
    IONotificationPortRef port = portOnRunLoop();
    MatchingCalls terminations;
    io_iterator_t iterator = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification, IOServiceMatching(DRIVER_CLASS),
                                               MatchingCalls::callback, &terminations, &iterator),
              kIOReturnSuccess);
    EXPECT_TRUE(drain(iterator).empty()) << "a terminate iterator starts empty";
    const io_service_t service = lookUp(id);
    const io_connect_t connection = open(service);
    ASSERT_EQ(driver->sessions().size(), 1u);
    const auto session = driver->sessions()[0];
    // One call before termination, so the session's call count must stay at 1 afterwards.
    EXPECT_EQ(IOConnectCallStructMethod(connection, 0, nullptr, 0, nullptr, nullptr), kIOReturnSuccess);

    // The session is closed during terminateService itself, since closes is checked at once
    // without waiting.
    ASSERT_TRUE(IOKitTest::terminateService(id));
    EXPECT_EQ(session->closes(), 1) << "the driver's session ends with its service";
    ASSERT_TRUE(terminations.waitFor(1));
    const io_service_t gone = IOIteratorNext(iterator);
    EXPECT_TRUE(IOObjectIsEqualTo(gone, service)) << "the service comes back under the name the task holds";
    EXPECT_EQ(registryId(gone), id);
    IOObjectRelease(gone);

    uint64_t scalar = 1;
    uint32_t scalarCount = 1;
    EXPECT_EQ(IOConnectCallMethod(connection, 2, nullptr, 0, nullptr, 0, &scalar, &scalarCount, nullptr, nullptr),
              IOKitTest::TERMINATED_SERVICE_RESULT);
    // The caller's scalar keeps its preset 1, so nothing was copied out on failure.
    EXPECT_EQ(scalar, 1u);
    EXPECT_EQ(IOConnectSetNotificationPort(connection, 0, IONotificationPortGetMachPort(port), 0),
              IOKitTest::TERMINATED_SERVICE_RESULT);
    io_connect_t another = IO_OBJECT_NULL;
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &another), IOKitTest::TERMINATED_SERVICE_RESULT);
    const uint64_t arg = 0;
    // A session whose service is terminated can no longer send asynchronous results.
    EXPECT_FALSE(session->sender->sendAsyncResult(IONotificationPortGetMachPort(port), AsyncResults::address(), 0,
                                                  kIOReturnSuccess, &arg, 1));
    EXPECT_EQ(lookUp(id), IO_OBJECT_NULL) << "no longer matched";
    EXPECT_EQ(session->calls().size(), 1u) << "nothing reached the driver after termination";
    // A second termination of the same id returns false.
    EXPECT_FALSE(IOKitTest::terminateService(id));

    EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
    // Closing after termination still succeeds, but clientClose is not called again.
    EXPECT_EQ(session->closes(), 1) << "closed once";
    IOObjectRelease(service);
    IOObjectRelease(iterator);
    IONotificationPortDestroy(port);
}

TEST_F(IOKitStandin, MethodCallsReachTheDriverAndAnswerOnlyOnSuccess)
{
    auto driver = std::make_shared<FakeDriver>();
    // Answers the scalars' sum and the structure reversed; selector 9 writes
    // the same but fails, selector 7 claims more than the room it had.
    driver->setAnswer([](uint32_t selector, IOKitTest::MethodArguments& a) {
        if (a.scalarOutputCount > 0) {
            a.scalarOutput[0] = 0;
            for (uint32_t i = 0; i < a.scalarInputCount; ++i)
                a.scalarOutput[0] += a.scalarInput[i];
            a.scalarOutputCount = 1;
        }
        const size_t n = std::min(a.structInputSize, a.structOutputSize);
        const auto* in = static_cast<const uint8_t*>(a.structInput);
        std::reverse_copy(in, in + n, static_cast<uint8_t*>(a.structOutput));
        // For selector 7, the reported size is one byte more than the room the caller offered.
        a.structOutputSize = selector == 7 ? a.structOutputSize + 1 : n;
        return selector == 9 ? kIOReturnNotOpen : kIOReturnSuccess;
    });
    const uint64_t id = publish(driver);
    const io_service_t service = lookUp(id);
    const io_connect_t connection = open(service);
    const auto session = driver->sessions().at(0);

    struct Case {
        uint32_t selector;
        IOReturn result;
        uint64_t scalarOut;       // what the caller's scalar holds afterwards (pre-set 1)
        uint32_t scalarCount;     // and its count (room 1)
        std::vector<uint8_t> out; // and the structure it got (room 8, pre-set 0xEE)
    };
    const std::vector<uint8_t> untouched(8, 0xEE);
    // Selector 2 gives 7 + 0x400 + 3 = 0x40A and the five request bytes reversed, with the size
    // cut to 5. Selector 9 writes but fails, so nothing is copied back and the buffers keep 1 and
    // 0xEE. Selector 7 claims 9 bytes in an 8-byte room, and that success becomes
    // kIOReturnOverrun, again with nothing copied.
    const Case cases[] = {
        {2, kIOReturnSuccess, 0x40A, 1, {5, 4, 3, 2, 1}},
        {9, kIOReturnNotOpen, 1, 1, untouched},
        {7, kIOReturnOverrun, 1, 1, untouched},
    };
    const uint64_t scalars[] = {7, 0x400, 3};
    const uint8_t request[] = {1, 2, 3, 4, 5};
    for (const auto& c : cases) {
        uint64_t scalar = 1;
        uint32_t scalarCount = 1;
        std::vector<uint8_t> response(8, 0xEE);
        size_t responseSize = response.size();
        EXPECT_EQ(IOConnectCallMethod(connection, c.selector, scalars, 3, request, sizeof request, &scalar,
                                      &scalarCount, response.data(), &responseSize),
                  c.result)
            << "selector " << c.selector;
        EXPECT_EQ(scalar, c.scalarOut) << "selector " << c.selector;
        EXPECT_EQ(scalarCount, c.scalarCount) << "selector " << c.selector;
        // On failure the whole 8-byte buffer is compared, so any stray write would show.
        response.resize(c.result == kIOReturnSuccess ? responseSize : response.size());
        EXPECT_EQ(response, c.out) << "selector " << c.selector;
    }
    const auto calls = session->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].selector, 2u);
    EXPECT_EQ(calls[0].scalars, (std::vector<uint64_t>{7, 0x400, 3}));
    EXPECT_EQ(calls[0].structure, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // The driver saw the caller's capacities: one scalar and eight structure bytes.
    EXPECT_EQ(calls[0].scalarRoom, 1u);
    EXPECT_EQ(calls[0].structRoom, 8u);

    uint8_t version[16];
    size_t versionSize = sizeof version;
    // The struct-only call passes no scalars and a 16-byte output room, and the driver records
    // just that.
    EXPECT_EQ(IOConnectCallStructMethod(connection, 0, nullptr, 0, version, &versionSize), kIOReturnSuccess);
    ASSERT_EQ(session->calls().size(), 4u);
    EXPECT_TRUE(session->calls()[3].scalars.empty());
    EXPECT_TRUE(session->calls()[3].structure.empty());
    EXPECT_EQ(session->calls()[3].structRoom, 16u);

    const uint64_t tooMany[17] = {};
    // 17 scalar inputs are refused by the layer with kIOReturnBadArgument, before any call is
    // recorded.
    EXPECT_EQ(IOConnectCallMethod(connection, 2, tooMany, 17, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              kIOReturnBadArgument);
    EXPECT_EQ(session->calls().size(), 4u) << "refused before the driver";

    EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
    EXPECT_EQ(session->closes(), 1);
    IOObjectRelease(service);
}

TEST_F(IOKitStandin, AsyncResultsArriveOnTheRunLoopThatHoldsThePortsSource)
{
    auto driver = std::make_shared<FakeDriver>();
    const uint64_t id = publish(driver);
    const io_service_t service = lookUp(id);
    const io_connect_t connection = open(service);
    const auto session = driver->sessions().at(0);
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    const mach_port_t name = IONotificationPortGetMachPort(port);
    const mach_port_t unknown = 0x7777777;

    driver->setPortResult(kIOReturnUnsupported);
    // The driver's port result is passed back unchanged.
    EXPECT_EQ(IOConnectSetNotificationPort(connection, 0, name, 0), kIOReturnUnsupported) << "the driver's answer";
    driver->setPortResult(kIOReturnSuccess);
    EXPECT_EQ(IOConnectSetNotificationPort(connection, 0, name, 0), kIOReturnSuccess);
    // A name that is not a live notification port is refused by the layer. MACH_PORT_NULL is
    // forwarded, so the driver saw name, name and null, but never the unknown name.
    EXPECT_EQ(IOConnectSetNotificationPort(connection, 0, unknown, 0), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectSetNotificationPort(connection, 0, MACH_PORT_NULL, 0), kIOReturnSuccess);
    EXPECT_EQ(session->ports(), (std::vector<mach_port_t>{name, name, MACH_PORT_NULL}));

    // A reference constant with its upper half set, as a driver hands back.
    const uint64_t refcon = 0xFFFFFFFF87D00003;
    const uint64_t args[] = {0x11, 0x100, 0x0123456789ABCDEF};
    const auto send = [&](const uint64_t* values, uint32_t count, mach_port_t to) {
        return session->sender->sendAsyncResult(to, AsyncResults::address(), refcon, kIOReturnError, values, count);
    };
    // The message is queued while the port's source is on no run loop. settle then shows nothing
    // was delivered.
    ASSERT_TRUE(send(args, 3, name));
    settle();
    EXPECT_TRUE(AsyncResults::calls().empty()) << "the port's source is on no run loop yet";
    addToRunLoop(port);
    // Adding the source later delivers the queued message on the loop thread.
    ASSERT_TRUE(AsyncResults::waitFor(1));
    const auto first = AsyncResults::calls()[0];
    EXPECT_EQ(first.thread, m_loop.id());
    EXPECT_EQ(first.refcon, refcon);
    EXPECT_EQ(first.result, kIOReturnError);
    EXPECT_EQ(first.args, (std::vector<uint64_t>{0x11, 0x100, 0x0123456789ABCDEF}));

    uint64_t many[17] = {};
    for (uint64_t i = 0; i < 17; ++i)
        many[i] = i + 1;
    // Sends of 1 and 16 arguments are queued. 17 arguments, or an unknown port name, are refused,
    // so three results exist in all.
    EXPECT_TRUE(send(many, 1, name));
    EXPECT_TRUE(send(many, 16, name));
    EXPECT_FALSE(send(many, 17, name)) << "16 arguments at most";
    EXPECT_FALSE(send(many, 1, unknown));
    ASSERT_TRUE(AsyncResults::waitFor(3));
    // Results come out in the order they were sent: index 1 is the one-argument send.
    EXPECT_EQ(AsyncResults::calls()[1].args, std::vector<uint64_t>{1}) << "in the order sent";
    EXPECT_EQ(AsyncResults::calls()[2].args.size(), 16u);

    IONotificationPortDestroy(port);
    // Once the port is destroyed, its name no longer accepts results.
    EXPECT_FALSE(send(args, 3, name)) << "to a destroyed port";

    IONotificationPortRef second = portOnRunLoop();
    // Any live notification port's name works, even one never registered with the connection.
    EXPECT_TRUE(send(args, 3, IONotificationPortGetMachPort(second)));
    ASSERT_TRUE(AsyncResults::waitFor(4));
    EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);
    // After IOServiceClose, the session's sender refuses to send.
    EXPECT_FALSE(send(args, 3, IONotificationPortGetMachPort(second))) << "from a closed connection";
    IONotificationPortDestroy(second);
    IOObjectRelease(service);
}

TEST_F(IOKitStandin, HandlesCountReferencesAndMisuseIsCounted)
{
    auto driver = std::make_shared<FakeDriver>();
    const uint64_t id = publish(driver);
    const io_service_t first = lookUp(id);
    const io_service_t second = lookUp(id);
    // Each lookup returns the same name and adds a reference. Two lookups plus one retain make
    // three, so three releases bring the service count to 0 and a fourth is a misuse.
    EXPECT_EQ(first, second) << "one name per service";
    EXPECT_EQ(IOKitTest::liveObjects().services, 1);
    EXPECT_EQ(IOObjectRetain(first), KERN_SUCCESS);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(IOObjectRelease(first), KERN_SUCCESS);
    EXPECT_EQ(IOKitTest::liveObjects().services, 0);
    EXPECT_EQ(IOObjectRelease(first), KERN_INVALID_NAME) << "a release too many";
    ++m_expectedBadUses;

    const io_service_t service = lookUp(id);
    const io_connect_t connection = open(service);
    // open() always asks for connection type 0.
    EXPECT_EQ(driver->openTypes(), std::vector<uint32_t>{0});
    uint64_t scalar = 0;
    uint32_t scalarCount = 1;
    // A service used as a connection, a connection used as a service, and a service used as an
    // iterator: these three bad handle uses are added next.
    EXPECT_EQ(IOConnectCallMethod(service, 0, nullptr, 0, nullptr, 0, &scalar, &scalarCount, nullptr, nullptr),
              kIOReturnBadArgument);
    io_connect_t other = IO_OBJECT_NULL;
    EXPECT_EQ(IOServiceOpen(connection, mach_task_self(), 0, &other), kIOReturnBadArgument);
    EXPECT_EQ(IOIteratorNext(service), IO_OBJECT_NULL);
    m_expectedBadUses += 3;
    // Another task's port is refused but is not counted as a bad handle use.
    EXPECT_EQ(IOServiceOpen(service, mach_task_self() + 1, 0, &other), kIOReturnBadArgument) << "another task";
    driver->setOpenResult(kIOReturnNoResources);
    // The driver's refusal code is returned to the caller unchanged.
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &other), kIOReturnNoResources);

    // The last handle of a connection ends its session as closing does.
    EXPECT_EQ(IOObjectRelease(connection), KERN_SUCCESS);
    EXPECT_EQ(driver->sessions().at(0)->closes(), 1);
    // The released connection's name is dead, so a call on it returns MACH_SEND_INVALID_DEST and
    // counts as one more bad use.
    EXPECT_EQ(IOConnectCallMethod(connection, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              MACH_SEND_INVALID_DEST);
    ++m_expectedBadUses;

    // No matching service: a null iterator, which the calls take quietly.
    io_iterator_t none = 1;
    // none starts at 1 to prove the call overwrites it with IO_OBJECT_NULL.
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("com_example_Absent"), &none),
              kIOReturnSuccess);
    EXPECT_EQ(none, IO_OBJECT_NULL);
    EXPECT_EQ(IOIteratorNext(none), IO_OBJECT_NULL);
    // Iterating or releasing a null iterator succeeds and counts as no bad use.
    EXPECT_EQ(IOObjectRelease(none), KERN_SUCCESS);

    // Matching dictionaries are consumed when the call fails too.
    io_iterator_t iterator = IO_OBJECT_NULL;
    // A null port fails with kIOReturnBadArgument, yet the matching dictionary must still be
    // consumed, as TearDown's CF count checks.
    EXPECT_EQ(IOServiceAddMatchingNotification(nullptr, kIOFirstPublishNotification, IOServiceMatching(DRIVER_CLASS),
                                               MatchingCalls::callback, nullptr, &iterator),
              kIOReturnBadArgument);
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    // The matched notification type is refused as unsupported, and its dictionary is consumed as
    // well.
    EXPECT_EQ(IOServiceAddMatchingNotification(port, "IOServiceMatched", IOServiceMatching(DRIVER_CLASS),
                                               MatchingCalls::callback, nullptr, &iterator),
              kIOReturnUnsupported);
    EXPECT_EQ(IONotificationPortCreate(1), nullptr) << "only the default main port";
    IONotificationPortDestroy(port);
    IOObjectRelease(service);
}

TEST_F(IOKitStandin, InjectedFailuresFailOnceThenTheCallWorks)
{
    auto driver = std::make_shared<FakeDriver>();
    publish(driver);
    // Creates and destroys its own port and iterator, so each attempt leaves nothing alive.
    // Releasing the null iterator left by a failed call is harmless.
    const auto addNotification = [](const char* type) {
        IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
        io_iterator_t iterator = IO_OBJECT_NULL;
        const kern_return_t result = IOServiceAddMatchingNotification(port, type, IOServiceMatching(DRIVER_CLASS),
                                                                      MatchingCalls::callback, nullptr, &iterator);
        IOObjectRelease(iterator);
        IONotificationPortDestroy(port);
        return result == kIOReturnSuccess;
    };
    struct Case {
        IOKitTest::Call call;
        std::function<bool()> attempt; // true when the call worked
    };
    const Case cases[] = {
        {IOKitTest::Call::NotificationPortCreate,
         [] {
             IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
             IONotificationPortDestroy(port);
             return port != nullptr;
         }},
        {IOKitTest::Call::NotificationPortGetRunLoopSource,
         [] {
             IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
             const bool ok = IONotificationPortGetRunLoopSource(port) != nullptr;
             IONotificationPortDestroy(port);
             return ok;
         }},
        {IOKitTest::Call::AddFirstPublishNotification, [&] { return addNotification(kIOFirstPublishNotification); }},
        {IOKitTest::Call::AddTerminatedNotification, [&] { return addNotification(kIOTerminatedNotification); }},
        {IOKitTest::Call::GetMatchingServices,
         [] {
             io_iterator_t iterator = IO_OBJECT_NULL;
             const kern_return_t result =
                 IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(DRIVER_CLASS), &iterator);
             // The single published service must be found, so a call that succeeds with an empty
             // iterator still counts as failed.
             const bool found = drain(iterator).size() == 1;
             IOObjectRelease(iterator);
             return result == kIOReturnSuccess && found;
         }},
    };
    // failNext arms one failure of one call. The other cases must still work while it is armed.
    // The armed case must then fail once and work on the retry.
    for (size_t i = 0; i < std::size(cases); ++i) {
        IOKitTest::failNext(cases[i].call);
        for (size_t j = 0; j < std::size(cases); ++j) {
            // Every other call makes a port, so none can show that one.
            if (j != i && cases[i].call != IOKitTest::Call::NotificationPortCreate) {
                EXPECT_TRUE(cases[j].attempt()) << "case " << j << " while case " << i << " is to fail";
            }
        }
        EXPECT_FALSE(cases[i].attempt()) << "case " << i;
        EXPECT_TRUE(cases[i].attempt()) << "case " << i << " fails only once";
    }
}

TEST_F(IOKitStandin, ResultsAndPublicationsFromManyThreadsAllArrive)
{
    // 4 senders × 300 results makes 1200 results expected, alongside 40 publish-and-terminate
    // cycles of OTHER_CLASS.
    constexpr int SENDERS = 4;
    constexpr uint64_t RESULTS_EACH = 300;
    constexpr int CHURNS = 40;
    auto driver = std::make_shared<FakeDriver>();
    const io_service_t service = lookUp(publish(driver));
    IONotificationPortRef port = portOnRunLoop();
    const mach_port_t name = IONotificationPortGetMachPort(port);
    std::vector<io_connect_t> connections;
    // One connection per sender, all pointed at the same port, so results from every session share
    // one queue.
    for (int i = 0; i < SENDERS; ++i) {
        connections.push_back(open(service));
        EXPECT_EQ(IOConnectSetNotificationPort(connections.back(), 0, name, 0), kIOReturnSuccess);
    }

    // A first-publish notification whose callback reads the iterator to its
    // end on the run loop, while another thread publishes and terminates.
    struct Churn {
        std::atomic<int> seen{0};
        static void arrived(void* refcon, io_iterator_t iterator)
        {
            while (io_object_t s = IOIteratorNext(iterator)) {
                static_cast<Churn*>(refcon)->seen.fetch_add(1);
                IOObjectRelease(s);
            }
        }
    } churn;
    io_iterator_t arrivals = IO_OBJECT_NULL;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstPublishNotification, IOServiceMatching(OTHER_CLASS),
                                               Churn::arrived, &churn, &arrivals),
              kIOReturnSuccess);
    // Draining once by hand arms the callback, since it is made only after the iterator is read to
    // its end. No OTHER_CLASS service exists yet, so nothing is counted.
    Churn::arrived(&churn, arrivals);

    std::vector<std::thread> threads;
    for (int i = 0; i < SENDERS; ++i) {
        threads.emplace_back([&, i] {
            // Sessions are in opening order, so sender i sends through the i-th connection's
            // session and puts i in its arguments.
            const auto sender = driver->sessions().at(static_cast<size_t>(i))->sender;
            for (uint64_t n = 0; n < RESULTS_EACH; ++n) {
                const uint64_t args[] = {static_cast<uint64_t>(i), n};
                EXPECT_TRUE(sender->sendAsyncResult(name, AsyncResults::address(), 0, kIOReturnSuccess, args, 2));
            }
        });
    }
    threads.emplace_back([&] {
        auto other = std::make_shared<FakeDriver>();
        for (int i = 0; i < CHURNS; ++i)
            IOKitTest::terminateService(IOKitTest::publishService(OTHER_CLASS, other));
    });
    for (auto& t : threads)
        t.join();

    ASSERT_TRUE(AsyncResults::waitFor(SENDERS * RESULTS_EACH));
    // Results from different senders may interleave, but each sender's n must come as 0, 1, 2 and
    // so on. next[i] is the n expected next from sender i.
    std::vector<uint64_t> next(SENDERS, 0);
    for (const auto& call : AsyncResults::calls()) {
        ASSERT_EQ(call.args.size(), 2u);
        EXPECT_EQ(call.args[1], next.at(call.args[0])++) << "each sender's results in order";
    }
    // Up to 100 settles give the loop time to deliver publications still queued.
    for (int i = 0; i < 100 && churn.seen.load() < CHURNS; ++i)
        settle();
    EXPECT_EQ(churn.seen.load(), CHURNS) << "every publication seen, though each was terminated at once";

    for (io_connect_t c : connections)
        IOServiceClose(c);
    IOObjectRelease(arrivals);
    IONotificationPortDestroy(port);
    IOObjectRelease(service);
}

TEST_F(IOKitStandin, CallsRacingTerminationReachTheDriverOrFail)
{
    auto driver = std::make_shared<FakeDriver>();
    const uint64_t id = publish(driver);
    const io_service_t service = lookUp(id);
    const io_connect_t connection = open(service);
    std::atomic<bool> started{false};
    // Written only by the caller thread and read after join, so it needs no lock.
    std::vector<IOReturn> results;
    std::thread caller([&] {
        for (;;) {
            size_t size = 0;
            const IOReturn r = IOConnectCallStructMethod(connection, 0, nullptr, 0, nullptr, &size);
            results.push_back(r);
            // Set only after a call has returned, so termination starts after at least one call
            // went through.
            started.store(true);
            if (r != kIOReturnSuccess)
                return;
        }
    });
    while (!started.load())
        std::this_thread::yield();
    ASSERT_TRUE(IOKitTest::terminateService(id));
    caller.join();
    // The call that failed is the last one made, and every earlier call succeeded and reached the
    // driver. No call was both refused and recorded.
    EXPECT_EQ(results.back(), IOKitTest::TERMINATED_SERVICE_RESULT);
    EXPECT_EQ(std::count(results.begin(), results.end(), kIOReturnSuccess), static_cast<long>(results.size() - 1));
    EXPECT_EQ(driver->sessions().at(0)->calls().size(), results.size() - 1);
    // Termination closed the session exactly once, checked before the explicit close.
    EXPECT_EQ(driver->sessions().at(0)->closes(), 1);
    IOServiceClose(connection);
    IOObjectRelease(service);
}

} // namespace
