// The Windows shape has no USB transport: its USB manager is inert.
#include "pal/SystemDelegate.h"
#include "pal/SystemImpl.h"
#include "pal/USBManager.h"

#include <gtest/gtest.h>

namespace {

// Counts every device notification, added or removed, so the test can show that none arrive.
class RecordingDelegate : public Pal::SystemDelegate {
public:
    void deviceAdded(std::shared_ptr<Pal::Device>) override { ++calls; }
    void deviceRemoved(std::shared_ptr<Pal::Device>) override { ++calls; }
    int calls = 0;
};

TEST(WinShape, UsbManagerIsInert)
{
    RecordingDelegate delegate;
    auto manager = Pal::USBManager::createUsbManager(&delegate);
    ASSERT_TRUE(manager);
    manager->initialise();
    manager->shutdown();
    // No call after both initialise and shutdown means the manager announced no device at any
    // point.
    EXPECT_EQ(delegate.calls, 0);

    auto system = Pal::System::createSystem(&delegate);
    ASSERT_TRUE(system);
    system->shutdown();
    EXPECT_EQ(delegate.calls, 0);
    // createSystem leaves the shared instance set, so it is reset here and later tests start
    // without one.
    Pal::SystemImpl::s_instance.reset();
}

} // namespace
