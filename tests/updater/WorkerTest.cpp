// Firmware and power-mode workers writing a simulated interface's flash.
#include "BinaryData.h"
#include "tests/updater/RecordingBus.h"
#include "updater/VelloranModel.h"
#include "updater/tools/PlaceholderImage.h"

#include "tests/support/InProcessDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Events::Event;

// One supported interface ("Velloran Arvo S") in a model, as a transport
// would have added and mounted it.
class Rig {
public:
    // The simulated interface and its in-process device exist before the model, so beforeMount can
    // reshape the simulation before the device is added and initialised. The bus events and
    // exchanges that mounting caused are cleared at the end, so each test sees only what its own
    // action does.
    explicit Rig(const std::function<void(sim::DcpInterface&)>& beforeMount = nullptr)
        : sim(std::make_shared<sim::DcpInterface>()), pal(std::make_shared<InProcessDevice>(sim))
    {
        // Set before beforeMount runs, so a case can still override it.
        sim->setProductId(0x0101);
        if (beforeMount)
            beforeMount(*sim);
        // A 1 ms erase poll interval keeps the waits for erases short.
        DeviceBase::Timing timing;
        timing.erasePollInterval = 1ms;
        pal->setTiming(timing);
        // The progress callback is called from the worker's thread while the test reads the list,
        // hence the lock.
        model = VelloranModel::create(&bus, [this](unsigned percent) {
            std::lock_guard<std::mutex> lock(m_progressMutex);
            m_progress.push_back(percent);
        });
        // The device is added before it is initialised; it is the only device, so it is index 0
        // below.
        model->getSystem().deviceAdded(pal);
        pal->initialise();
        // Timing on the model's device object, separate from the in-process device's timing set
        // above.
        model->getSystem().getDevice(0)->setTiming({500ms});
        bus.clear();
        sim->clearExchanges();
    }

    ~Rig()
    {
        // Transport threads use `model` and `pal`, so they are joined before the model is
        // released; releasing it first would leave a running removal calling through an empty
        // pointer.
        for (auto& t : m_transport)
            t.join();
        model.reset();
    }

    // What the transport does when the interface leaves the bus, on a thread of its own.
    void leaveBus()
    {
        // leaveBus is called from the simulator's reset hook or an exchange hook, on whatever
        // thread runs them, so the thread list is guarded.
        std::lock_guard<std::mutex> lock(m_transportMutex);
        // The removal runs apart from the caller, which may be the worker itself in the middle of
        // an exchange; shutdown comes before deviceRemoved, the same order the DeviceRemoval test
        // uses.
        m_transport.emplace_back([this] {
            pal->shutdown();
            model->getSystem().deviceRemoved(pal);
        });
    }

    // Index of the first exchange with this category and command, or -1.
    long firstExchange(uint16_t category, uint16_t command) const
    {
        // Works on a snapshot of the exchanges, so a worker still running cannot change the list
        // while it is searched.
        const auto all = sim->exchanges();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i].category == category && all[i].command == command)
                return static_cast<long>(i);
        return -1;
    }

    std::vector<unsigned> progressSeen()
    {
        std::lock_guard<std::mutex> lock(m_progressMutex);
        return m_progress;
    }

    std::shared_ptr<sim::DcpInterface> sim;
    std::shared_ptr<InProcessDevice> pal;
    RecordingBus bus;
    std::shared_ptr<VelloranModel> model;

private:
    std::mutex m_transportMutex;
    std::vector<std::thread> m_transport;
    std::mutex m_progressMutex;
    std::vector<unsigned> m_progress;
};

// The same placeholder bytes the worker is expected to write, as unsigned bytes for comparing with
// segment contents.
std::vector<uint8_t> arvoImage()
{
    const auto bytes = placeholderImage("Velloran_Arvo_S_bin", 64000);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(FirmwareWorker, ErasesAndProgramsExactlyTheEmbeddedImageThenResets)
{
    Rig rig;
    // The interface leaves the bus when it is reset, so a successful run ends with
    // DeviceUnmounted.
    rig.sim->setOnReset([&] { rig.leaveBus(); });
    rig.model->updateFirmware();
    // The unmount arrives from a transport thread; once it is seen, waiting for the workers makes
    // sure every event has been recorded.
    ASSERT_TRUE(rig.bus.waitFor(Events::DeviceUnmounted));
    rig.model->getSystem().waitForWorkers();

    EXPECT_EQ(rig.bus.recorded(),
              (std::vector<Event>{Events::EraseComplete, Events::WriteComplete, Events::DeviceUnmounted}));
    const std::vector<uint8_t> segment = rig.sim->segmentData("App_Upgrade");
    const std::vector<uint8_t> image = arvoImage();
    ASSERT_GE(segment.size(), image.size());
    int embeddedSize = 0;
    const char* embedded = BinaryData::getNamedResource("Velloran_Arvo_S_bin", embeddedSize);
    ASSERT_EQ(embeddedSize, 64000);
    // The placeholder must equal the embedded resource byte for byte, so comparing the segment
    // with the placeholder checks what the worker really wrote.
    EXPECT_EQ(std::memcmp(embedded, image.data(), image.size()), 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), segment.begin()));
    // Every byte after the 64000-byte image stays erased (0xFF), so nothing beyond the image was
    // programmed.
    EXPECT_TRUE(std::all_of(segment.begin() + image.size(), segment.end(), [](uint8_t b) { return b == 0xFF; }));

    EXPECT_EQ(rig.sim->resetCount(), 1u);
    const auto all = rig.sim->exchanges();
    ASSERT_FALSE(all.empty());
    // The last exchange is (0, 3), the one resetExchangeFails below treats as the reset: nothing
    // is sent after it.
    EXPECT_EQ(std::make_pair(all.back().category, all.back().command), std::make_pair(uint16_t(0), uint16_t(3)));
    const auto progress = rig.progressSeen();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_EQ(progress.back(), 100u);
    // Progress runs from 0 up to 100 twice, once for the erase and once for the programming.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100u), 2); // end of erase, end of program
}

// beforeMount shapes the simulation before mounting; arm installs a fault after it; start begins
// the run; events is the complete expected sequence; erased says whether an exchange (4, 2) must
// appear.
struct FailureCase {
    const char* name;
    std::function<void(sim::DcpInterface&)> beforeMount;
    std::function<void(Rig&)> arm;
    std::function<void(Rig&)> start;
    std::vector<Event> events;
    bool erased;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c)
{
    return os << c.name;
}

// Plain functions rather than lambdas, so the test can recognise the power-mode start through
// std::function::target.
void updateThroughModel(Rig& rig)
{
    rig.model->updateFirmware();
}

void switchPowerModeThroughModel(Rig& rig)
{
    rig.model->setPowerMode(Optimised);
}

// Throws on exchange (0, 3) with a transport-style message. When interfaceLeaves is true the
// removal is started first, so the run sees the interface gone and ends with DeviceUnmounted
// instead of UploadFailed.
void resetExchangeFails(Rig& rig, bool interfaceLeaves)
{
    rig.pal->beforeExchange = [&rig, interfaceLeaves](unsigned short category, unsigned short command, const void*,
                                                      size_t) {
        if (category == 0 && command == 3) {
            if (interfaceLeaves)
                rig.leaveBus();
            throw std::runtime_error("Response transfer not completed: LIBUSB_ERROR_NO_DEVICE");
        }
    };
}

const std::vector<FailureCase> FAILURE_CASES = {
    {"no App_Upgrade segment",
     [](sim::DcpInterface& s) {
         // A 1 MiB memory holding only App_Env and Boot: with no App_Upgrade the update fails
         // before any erase exchange.
         s.setNvm(1 << 20, {{"App_Env", 4096, {}}, {"Boot", 65536, {}}});
     },
     nullptr,
     updateThroughModel,
     {Events::UploadFailed},
     false},
    {"the erase is refused",
     nullptr,
     [](Rig& r) { r.sim->failStatus(4, 2, -5); },
     updateThroughModel,
     {Events::UploadFailed},
     true},
    {"programming fails part-way",
     nullptr,
     [](Rig& r) { r.sim->failStatus(4, 4, -4, 3); },
     updateThroughModel,
     {Events::EraseComplete, Events::UploadFailed},
     true},
    {"a byte is stored wrongly: the device's CRC does not match",
     nullptr,
     [](Rig& r) { r.sim->storeByteWrongly(40000); },
     updateThroughModel,
     {Events::EraseComplete, Events::UploadFailed},
     true},
    {"the reset answers an error and the interface stays",
     nullptr,
     [](Rig& r) { r.sim->failStatus(0, 3, -2); },
     updateThroughModel,
     {Events::EraseComplete, Events::WriteComplete, Events::UploadFailed},
     true},
    {"the reset exchange fails and the interface stays",
     nullptr,
     [](Rig& r) { resetExchangeFails(r, false); },
     updateThroughModel,
     {Events::EraseComplete, Events::WriteComplete, Events::UploadFailed},
     true},
    {"the reset exchange fails because the interface left",
     nullptr,
     [](Rig& r) { resetExchangeFails(r, true); },
     updateThroughModel,
     {Events::EraseComplete, Events::WriteComplete, Events::DeviceUnmounted},
     true},
    {"power mode: the erase is refused",
     nullptr,
     [](Rig& r) { r.sim->failStatus(4, 2, -5); },
     switchPowerModeThroughModel,
     {Events::UploadFailed},
     true},
    {"power mode: programming fails",
     nullptr,
     [](Rig& r) { r.sim->failStatus(4, 4, -4); },
     switchPowerModeThroughModel,
     {Events::EraseComplete, Events::UploadFailed},
     true},
    {"power mode: a byte is stored wrongly",
     nullptr,
     [](Rig& r) { r.sim->storeByteWrongly(3); },
     switchPowerModeThroughModel,
     {Events::EraseComplete, Events::UploadFailed},
     true},
    {"an image of the wrong size is refused",
     nullptr,
     nullptr,
     [](Rig& r) { r.model->getSystem().getDevice(0)->updateFirmware(std::vector<char>(63999, 'x')); },
     {Events::UploadFailed},
     false},
    {"an empty image is refused",
     nullptr,
     nullptr,
     [](Rig& r) { r.model->getSystem().getDevice(0)->updateFirmware({}); },
     {Events::UploadFailed},
     false},
};

class WorkerFailure : public ::testing::TestWithParam<FailureCase> { };

TEST_P(WorkerFailure, EndsWithTheFailureEvent)
{
    const FailureCase& c = GetParam();
    // beforeMount goes to the constructor because it has to run before mounting; arm runs
    // afterwards, on the mounted rig.
    Rig rig(c.beforeMount);
    if (c.arm)
        c.arm(rig);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    c.start(rig);
    // Once the worker has ended, a DeviceUnmounted can still be on its way from the transport
    // thread started by leaveBus, so it is waited for separately.
    rig.model->getSystem().waitForWorkers();
    // Whatever happened on the bus in the meantime has arrived.
    if (std::find(c.events.begin(), c.events.end(), Events::DeviceUnmounted) != c.events.end()) {
        EXPECT_TRUE(rig.bus.waitFor(Events::DeviceUnmounted));
    }
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(rig.bus.recorded(), c.events);
    // target gives a pointer only when the stored callable is a plain function of exactly this
    // type; the lambdas of the two image-size cases give nullptr, so only the power-mode cases
    // have their standard error checked.
    const auto* start = c.start.target<void (*)(Rig&)>();
    if (start != nullptr && *start == switchPowerModeThroughModel) {
        // rfind from position 0 returns 0 only when err starts with the prefix.
        EXPECT_EQ(err.rfind("Error setting current switching mode: ", 0), 0u) << err;
    }
    EXPECT_EQ(rig.sim->resetCount(), 0u) << "a failed run resets nothing";
    // The erase exchange appears exactly in the cases marked erased; where there was none, no
    // programming exchange may appear either.
    EXPECT_EQ(rig.firstExchange(4, 2) >= 0, c.erased);
    if (!c.erased) {
        EXPECT_EQ(rig.firstExchange(4, 4), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Worker, WorkerFailure, ::testing::ValuesIn(FAILURE_CASES));

TEST(PowerModeWorker, WritesTheSettingWithItsNul)
{
    // Value 7 is neither named mode and must write the same setting as Standard.
    const struct {
        PowerMode mode;
        std::string text;
    } cases[] = {
        {Optimised, "PhantomPower=0"},
        {Standard, "PhantomPower=1"},
        {static_cast<PowerMode>(7), "PhantomPower=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Rig rig;
        ::testing::internal::CaptureStdout();
        rig.model->setPowerMode(c.mode);
        rig.model->getSystem().waitForWorkers();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(rig.bus.recorded(), (std::vector<Event>{Events::EraseComplete, Events::WriteComplete}));
        const auto env = rig.sim->segmentData("App_Env");
        ASSERT_GE(env.size(), 16u);
        std::vector<uint8_t> expected(c.text.begin(), c.text.end());
        expected.push_back(0);
        // "PhantomPower=0" is 14 characters, so with its NUL the written setting takes bytes 0 to
        // 14.
        EXPECT_EQ(std::vector<uint8_t>(env.begin(), env.begin() + 15), expected);
        // Byte 15 still erased shows that nothing was written past the NUL.
        EXPECT_EQ(env[15], 0xFF);
        EXPECT_EQ(rig.sim->resetCount(), 1u);
        // Switching the power mode leaves all 256 KiB of App_Upgrade erased.
        EXPECT_TRUE(rig.sim->segmentData("App_Upgrade") == std::vector<uint8_t>(256 * 1024, 0xFF));
    }
}

TEST(PowerModeWorker, WithoutAppEnvItFailsOnStandardError)
{
    // Memory with App_Upgrade but no App_Env, so the power-mode worker has no segment to write.
    Rig rig([](sim::DcpInterface& s) { s.setNvm(1 << 20, {{"App_Upgrade", 256 * 1024, {}}}); });
    ::testing::internal::CaptureStderr();
    rig.model->setPowerMode(Optimised);
    rig.model->getSystem().waitForWorkers();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Error setting current switching mode: Device has no App_Env segment\n");
    EXPECT_EQ(rig.bus.recorded(), std::vector<Event>{Events::UploadFailed});
    // The failure is found before any erase is sent.
    EXPECT_EQ(rig.firstExchange(4, 2), -1);
}

TEST(VelloranModelShutdown, WaitsForAWorkerInTheMiddleOfProgramming)
{
    Rig rig;
    std::atomic<int> writes{0};
    // Each programming exchange takes 2 ms, so after three of them the worker is still in the
    // middle of programming when the model is released.
    rig.pal->beforeExchange = [&](unsigned short category, unsigned short command, const void*, size_t) {
        if (category == 4 && command == 4) {
            ++writes;
            std::this_thread::sleep_for(2ms);
        }
    };
    ::testing::internal::CaptureStdout();
    rig.model->updateFirmware();
    while (writes < 3)
        std::this_thread::sleep_for(1ms);
    // Releasing the model has to wait for the worker: the complete image, one reset and
    // WriteComplete below show that the run went on to the end.
    rig.model.reset(); // quitting mid-programming
    ::testing::internal::GetCapturedStdout();

    const auto segment = rig.sim->segmentData("App_Upgrade");
    const auto image = arvoImage();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), segment.begin()));
    EXPECT_EQ(rig.sim->resetCount(), 1u);
    EXPECT_EQ(rig.bus.recorded(), (std::vector<Event>{Events::EraseComplete, Events::WriteComplete}));
}

TEST(DeviceRemoval, DoesNotWaitForARunningWorkerUnderTheTransportsLock)
{
    Rig rig;
    // The transport serialises exchanges with a lock that it also holds
    // while it reports a removal. A removal that waited for the worker
    // would hold it forever; the worker gives up after 5 s and says so.
    // A plain mutex polled with try_lock: ThreadSanitizer does not follow
    // std::timed_mutex's timed lock.
    std::mutex transportLock;
    std::atomic<int> writes{0};
    std::atomic<bool> lockTimedOut{false};
    // The hook waits for the lock without keeping it: it only pauses writes while the test stands
    // in for a transport reporting a removal, and gives up after 5 s.
    rig.pal->beforeExchange = [&](unsigned short category, unsigned short command, const void*, size_t) {
        if (category != 4 || command != 4)
            return;
        ++writes;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!transportLock.try_lock()) {
            if (std::chrono::steady_clock::now() > deadline) {
                lockTimedOut = true;
                throw std::runtime_error("transport lock not available");
            }
            std::this_thread::sleep_for(1ms);
        }
        transportLock.unlock();
        std::this_thread::sleep_for(1ms);
    };
    ::testing::internal::CaptureStdout();
    rig.model->updateFirmware();
    // Two writes seen means programming is under way before the removal.
    while (writes < 2)
        std::this_thread::sleep_for(1ms);

    std::chrono::steady_clock::duration removalTook{};
    int writesWhileHeld = 0;
    {
        // While the lock is held, each write stalls in the hook, so a removal that waited for the
        // worker would never return.
        std::lock_guard<std::mutex> held(transportLock);
        rig.pal->shutdown(); // unmount
        const auto t0 = std::chrono::steady_clock::now();
        rig.model->getSystem().deviceRemoved(rig.pal);
        removalTook = std::chrono::steady_clock::now() - t0;
        // Writes seen while the lock was held; a higher count afterwards shows the worker resumed.
        writesWhileHeld = writes;
        // The removed device's worker still writes: a quit must wait for it.
        EXPECT_TRUE(rig.model->getSystem().workerRunning());
    }
    // With its only device removed, the model has no device to name and throws.
    EXPECT_THROW(rig.model->getModelName(), std::runtime_error); // the device is gone from the list
    rig.model->getSystem().waitForWorkers();
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(rig.model->getSystem().workerRunning());

    // The removal has to return well within the worker's 5 s give-up time.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(removalTook).count(), 1000);
    EXPECT_FALSE(lockTimedOut);
    EXPECT_GT(writes.load(), writesWhileHeld); // the worker went on after the removal
    const auto segment = rig.sim->segmentData("App_Upgrade");
    const auto image = arvoImage();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), segment.begin()));
    // The removal's unmount arrives while the worker is still programming, between its erase and
    // write events.
    EXPECT_EQ(rig.bus.recorded(),
              (std::vector<Event>{Events::EraseComplete, Events::DeviceUnmounted, Events::WriteComplete}));
}

} // namespace
