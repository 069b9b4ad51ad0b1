// The root driver and its devices used from several threads at once.
#include "tests/pal/DiceFixture.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

TEST_F(DiceTest, ARootDriverGoingWaitsForAnExchangeInFlightThenCutsTheDeviceOff)
{
    plug(GUID_A);
    start();
    log.take();
    const std::shared_ptr<Pal::Device> a = device(GUID_A);
    // The next set-sample-rate exchange the root driver sends is parked in the simulated driver.
    // The program thread therefore stops in the middle of that exchange until release() is called.
    auto hold = driver->holdNext(sim::PcieMatch::root(sim::PCIE_ROOT_SET_SAMPLE_RATE));

    std::atomic<bool> threw{false};
    std::thread program([&] {
        try {
            a->setSampleRate(96000);
        } catch (const std::exception&) {
            threw = true;
        }
    });
    // Removal starts only once the exchange is held. This makes sure root.reset() meets an
    // exchange in flight rather than racing ahead of it.
    ASSERT_TRUE(hold->waitUntilHeld(5s));

    std::atomic<bool> gone{false};
    std::thread remover([&] {
        // The root driver is torn down on this thread, and `gone` turns true only after that
        // returns. The test expects it not to return while the exchange is held.
        root.reset();
        gone = true;
    });
    // The program is told, but the root driver cannot go while the device
    // is using it.
    Events told;
    // Log entries may come through more than one take(), so they are gathered until both have been
    // seen or eventually gives up.
    EXPECT_TRUE(eventually([&] {
        for (auto& e : log.take())
            told.push_back(e);
        return told.size() == 2;
    }));
    EXPECT_EQ(told, (Events{"unmount A", "removed A"}));
    EXPECT_FALSE(gone);

    // Releasing the held exchange lets setSampleRate complete, and only after that can the removal
    // finish.
    hold->release();
    program.join();
    remover.join();
    EXPECT_FALSE(threw);
    // The call that was in flight finished with its value, even though removal began during it.
    EXPECT_EQ(driver->sampleRate(), 96000u);
    // After the root driver has gone, the device handle still exists, but a new call throws
    // ROOT_DRIVER_GONE.
    expectRuntimeError([&] { a->setSampleRate(44100); }, Pal::DiceDevice::ROOT_DRIVER_GONE);
}

TEST_F(DiceTest, TheBusConfigurationIsNeverSeenHalfWritten)
{
    plug(GUID_A);
    start(BusFeatures::BufferSizeAndRateQuery);
    const auto a = device(GUID_A);
    struct Values {
        uint32_t rate, buffer, minimum, maximum;
        bool operator==(const Values& o) const
        {
            return rate == o.rate && buffer == o.buffer && minimum == o.minimum && maximum == o.maximum;
        }
    };
    // No field value is shared between the three sets. A snapshot that mixes fields of two sets
    // therefore matches none of them and counts as torn.
    const Values initial{48000, 256, 32, 2048};
    const Values x{44100, 128, 64, 1024};
    const Values y{96000, 512, 16, 4096};

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            for (const Values& v : {x, y}) {
                driver->setSampleRate(v.rate);
                driver->setBufferSize(v.buffer);
                driver->setBufferSizeLimits(v.minimum, v.maximum);
                // The four values are set one after another, and only then is refreshBusConfig
                // called. Readers should only ever see a whole set.
                root->refreshBusConfig();
            }
        }
        done = true;
    });
    std::atomic<int> torn{0};
    auto reader = [&] {
        while (!done) {
            const BusConfig c = root->busConfig();
            const Values seen{c.sampleRate, c.bufferSize, c.minBufferSize, c.maxBufferSize};
            if (!(seen == initial || seen == x || seen == y))
                ++torn;
            // The device reads rate and buffer size separately, so each value is checked on its
            // own against the three it may take.
            const unsigned rate = a->getSampleRate();
            if (rate != initial.rate && rate != x.rate && rate != y.rate)
                ++torn;
            const unsigned buffer = a->getBufferSize();
            if (buffer != initial.buffer && buffer != x.buffer && buffer != y.buffer)
                ++torn;
        }
    };
    std::thread reader1(reader);
    std::thread reader2(reader);
    writer.join();
    reader1.join();
    reader2.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(DiceTest, ProgramCallsRunWhileTheNotificationThreadHandlesTheBus)
{
    auto dcpA = plug(GUID_A);
    start(BusFeatures::BufferSizeAndRateQuery);
    // From here on, bus events are handled on the notification thread while the program thread
    // below keeps calling A.
    root->startNotificationThread();
    const auto a = device(GUID_A);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread program([&] {
        for (unsigned i = 0; !done; ++i) {
            try {
                a->setSampleRate(i % 2 ? 44100 : 48000);
                a->getSampleRate();
                a->isClockLocked();
                a->getBufferSize();
            } catch (const std::exception&) {
                ++failures;
            }
        }
    });
    // Each round plugs and unplugs a second device, flips A's clock status and notifies A of it,
    // and changes the buffer size.
    for (int i = 0; i < 50; ++i) {
        plug(GUID_B);
        dcpA->setClockStatus(i % 2);
        driver->notifyDevice(GUID_A, DCP_NOTIFY_CLOCK_LOCK | 0x200000);
        driver->setBufferSize(i % 2 ? 128 : 512);
        driver->unplugDevice(GUID_B);
    }
    done = true;
    program.join();
    // The notification thread must drain what the loop queued before shutdown. Otherwise the event
    // log below could be incomplete.
    EXPECT_TRUE(eventually([&] { return root->session()->pendingNotifications() == 0; }));
    root->shutdown();

    const Events events = log.take();
    EXPECT_EQ(failures, 0);
    // Every "added B" must be paired with a "removed B".
    EXPECT_EQ(std::count(events.begin(), events.end(), "added B"),
              std::count(events.begin(), events.end(), "removed B"));
    EXPECT_TRUE(root->dispatchErrors().empty());
}

} // namespace
