// The system object with transport factories of this test's own, so the
// order, failures and shutdown of the managers can be watched.
#include "pal/DiceDriverManager.h"
#include "pal/SystemDelegate.h"
#include "pal/SystemImpl.h"
#include "pal/Trace.h"
#include "pal/USBManager.h"
#include "platform/tdl/TDLTest.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Collects create, initialise, shutdown and release events from every manager in the order they
// happen; SetUp clears it.
std::vector<std::string> s_log;

// What the next manager of a type does when it is started.
std::function<void()> s_usbStart;
// A start hook is copied into each manager at creation, so changing it later affects only managers
// created afterwards.
std::function<void()> s_diceStart;
// When set, the matching factory below returns nullptr instead of a manager.
bool s_usbFactoryEmpty = false;
bool s_diceFactoryEmpty = false;

struct Recorder {
    std::string name;
    Pal::SystemDelegate* delegate;
};

// Stands in for a real transport manager: it logs each lifecycle step under its name, runs the
// start hook, which may throw, and then reports one device to the delegate. That is why each
// started manager adds exactly one to CountingDelegate::added.
template<typename Base> class RecordingManager : public Base {
public:
    RecordingManager(std::string name, Pal::SystemDelegate* delegate, std::function<void()> start)
        : m_name(std::move(name)), m_delegate(delegate), m_start(std::move(start))
    {
        s_log.push_back("create " + m_name);
    }
    ~RecordingManager() override { s_log.push_back("release " + m_name); }
    void initialise() override
    {
        s_log.push_back("initialise " + m_name);
        // The hook runs before deviceAdded, so a throwing hook means the delegate never hears from
        // this manager.
        if (m_start)
            m_start();
        if (m_delegate)
            m_delegate->deviceAdded(nullptr); // stands for a device found while starting
    }
    void shutdown() override { s_log.push_back("shutdown " + m_name); }

private:
    std::string m_name;
    Pal::SystemDelegate* m_delegate;
    std::function<void()> m_start;
};

class CountingDelegate : public Pal::SystemDelegate {
public:
    void deviceAdded(std::shared_ptr<Pal::Device>) override { ++added; }
    int added = 0;
};

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The system object is a process-wide singleton; resetting it here makes each test begin
        // with no system.
        Pal::SystemImpl::s_instance.reset();
        s_log.clear();
        s_usbStart = nullptr;
        s_diceStart = nullptr;
        s_usbFactoryEmpty = false;
        s_diceFactoryEmpty = false;
        // Open counts are compared against this baseline, so tests can check that a system opens
        // one logger connection and that a failure closes it again.
        m_baseline = TdlTest::openCount();
    }
    void TearDown() override
    {
        // Shuts down any system left by a test before dropping it, so managers do not leak into
        // the next test's log.
        if (Pal::SystemImpl::s_instance)
            Pal::SystemImpl::s_instance->shutdown();
        Pal::SystemImpl::s_instance.reset();
    }
    int m_baseline = 0;
};

TEST_F(SystemTest, CreatesAndStartsManagersInFixedOrder)
{
    CountingDelegate delegate;
    auto system = Pal::System::createSystem(&delegate);
    ASSERT_TRUE(system);
    // Dice is created and started completely before USB is created.
    EXPECT_EQ(s_log, (std::vector<std::string>{"create dice", "initialise dice", "create usb", "initialise usb"}));
    EXPECT_EQ(delegate.added, 2);
}

TEST_F(SystemTest, SecondCallReturnsFirstObjectAndIgnoresItsDelegate)
{
    CountingDelegate first, second;
    auto a = Pal::System::createSystem(&first);
    auto b = Pal::System::createSystem(&second);
    // The second call returns the existing object. Its delegate is neither used nor stored, so
    // only the first delegate counts devices.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(first.added, 2);
    EXPECT_EQ(second.added, 0);
}

TEST_F(SystemTest, ShutdownStopsInCreationOrderReleasesLastFirstAndOnlyOnce)
{
    auto system = Pal::System::createSystem(nullptr);
    s_log.clear();
    system->shutdown();
    // Managers are shut down in the order they were created but released in the reverse order, and
    // the second shutdown call produces no events.
    EXPECT_EQ(s_log, (std::vector<std::string>{"shutdown dice", "shutdown usb", "release usb", "release dice"}));
    s_log.clear();
    system->shutdown();
    EXPECT_TRUE(s_log.empty());

    // Asking again after shutdown hands back the shut-down object, unstarted.
    auto again = Pal::System::createSystem(nullptr);
    EXPECT_EQ(again.get(), system.get());
    EXPECT_TRUE(s_log.empty());
}

TEST_F(SystemTest, EmptyFactoryResultsAreSkipped)
{
    s_diceFactoryEmpty = true;
    s_usbFactoryEmpty = true;
    auto system = Pal::System::createSystem(nullptr);
    ASSERT_TRUE(system);
    // When a factory returns nullptr, nothing is created, started or released for that type.
    EXPECT_TRUE(s_log.empty());
    system->shutdown();
}

TEST_F(SystemTest, UnknownTransportTypeCreatesNothing)
{
    // Only the two known transport types have factories; any other value gives an empty pointer
    // without calling either factory.
    auto manager = Pal::TransportManager::createTransportManager(static_cast<Pal::TransportType>(2), nullptr);
    EXPECT_FALSE(manager);
    EXPECT_TRUE(s_log.empty());
}

TEST_F(SystemTest, FailingManagerGivesTheMessageReleasesAllAndALaterCallRetries)
{
    s_usbStart = [] { throw std::runtime_error("x"); };
    try {
        Pal::System::createSystem(nullptr);
        FAIL() << "createSystem did not throw";
    } catch (const std::runtime_error& e) {
        // The manager's own message is kept, prefixed with the wrapper's text.
        EXPECT_STREQ(e.what(), "Error creating transport manager: x");
    }
    EXPECT_FALSE(Pal::SystemImpl::s_instance);
    // Both managers are released in reverse order, and the singleton stays empty, so the retry
    // below builds everything afresh.
    EXPECT_EQ(s_log, (std::vector<std::string>{"create dice", "initialise dice", "create usb", "initialise usb",
                                               "release usb", "release dice"}));
    // The logger connection the failed construction opened is closed again.
    EXPECT_EQ(TdlTest::openCount(), m_baseline);

    s_usbStart = nullptr;
    s_log.clear();
    auto system = Pal::System::createSystem(nullptr);
    EXPECT_TRUE(system);
    EXPECT_EQ(s_log.size(), 4u);
}

TEST_F(SystemTest, NonStandardExceptionPassesUnchanged)
{
    s_diceStart = [] { throw 42; };
    // A thrown value that is not a std::exception escapes as it is, and USB is never created
    // because dice failed first.
    EXPECT_THROW(Pal::System::createSystem(nullptr), int);
    EXPECT_EQ(s_log, (std::vector<std::string>{"create dice", "initialise dice", "release dice"}));
    EXPECT_EQ(TdlTest::openCount(), m_baseline);
}

TEST_F(SystemTest, LoggerConnectionLastsAsLongAsTheSystemObject)
{
    {
        auto system = Pal::System::createSystem(nullptr);
        EXPECT_EQ(TdlTest::openCount(), m_baseline + 1);
        system->shutdown();
        // Dropping the singleton alone does not close the logger, because the local shared pointer
        // still owns the object.
        Pal::SystemImpl::s_instance.reset();
        EXPECT_EQ(TdlTest::openCount(), m_baseline + 1); // still held by `system`
    }
    EXPECT_EQ(TdlTest::openCount(), m_baseline);
}

TEST_F(SystemTest, TracesEntryAndExitWhenTheLevelIsEnabled)
{
    TdlTest::setLevelsOnOpen(Pal::TRACE_FUNCTION);
    TdlTest::clearRecords();
    auto system = Pal::System::createSystem(nullptr);
    system->shutdown();
    TdlTest::setLevelsOnOpen(0);
    const auto records = TdlTest::records();
    ASSERT_GE(records.size(), 4u);
    for (const auto& r : records) {
        EXPECT_EQ(r.level, Pal::TRACE_FUNCTION);
        // The upper bits of every record's id must equal the same fixed value, so every record
        // comes from one trace source.
        EXPECT_EQ(r.messageId >> 12, 0xFA0u);
    }
}

} // namespace

namespace Pal {

// These definitions stand in for the library's factories, so createSystem builds recording
// managers controlled by the globals above.
std::shared_ptr<USBManager> USBManager::createUsbManager(SystemDelegate* delegate)
{
    if (s_usbFactoryEmpty)
        return nullptr;
    return std::make_shared<RecordingManager<USBManager>>("usb", delegate, s_usbStart);
}

std::shared_ptr<DiceDriverManager> DiceDriverManager::createDiceDriverManager(SystemDelegate* delegate)
{
    if (s_diceFactoryEmpty)
        return nullptr;
    return std::make_shared<RecordingManager<DiceDriverManager>>("dice", delegate, s_diceStart);
}

} // namespace Pal
