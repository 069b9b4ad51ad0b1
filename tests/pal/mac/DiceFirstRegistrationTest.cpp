// The process's first registration for driver notifications, in a program
// of its own: the generation counter is process-wide.
#include "tests/pal/mac/DiceMacFixture.h"

namespace {

TEST_F(MacDiceTest, TheFirstRegistrationOfTheProcessUsesGeneration2000)
{
    auto& face = addDriver({GUID_A});
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    ASSERT_NE(port, nullptr);
    const io_service_t service = serviceOf(face);
    {
        Pal::DiceRootDriverOSX root(&system, service, port);
        root.initialise();
    }
    IOObjectRelease(service);
    IONotificationPortDestroy(port);
    // Slot 0 with generation 2000, then the unregistration.
    EXPECT_EQ(registeredRefCons(*face.driver()), (std::vector<uint64_t>{uint64_t(2000) << 16, 0}));
}

} // namespace
