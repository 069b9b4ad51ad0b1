// The Mac shape starts with whatever transports it has and shuts down cleanly.
#include "pal/SystemDelegate.h"
#include "pal/SystemImpl.h"
#include "platform/tdl/TDLTest.h"

#include <gtest/gtest.h>

namespace {

TEST(MacShape, CreatesAndShutsDownTheSystem)
{
    const int baseline = TdlTest::openCount();
    Pal::SystemDelegate delegate;
    auto system = Pal::System::createSystem(&delegate);
    ASSERT_TRUE(system);
    system->shutdown();
    system->shutdown();
    system.reset();
    Pal::SystemImpl::s_instance.reset();
    EXPECT_EQ(TdlTest::openCount(), baseline);
}

} // namespace
