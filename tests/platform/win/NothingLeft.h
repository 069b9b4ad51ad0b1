#pragma once

#include "platform/win/Win32Test.h"

#include <gtest/gtest.h>

// Fails for anything the Windows layer still holds: a test's handles,
// device-information sets, window classes, windows, notification
// registrations and pending requests must all be gone by its end.
inline void expectNothingLeftInTheWindowsLayer()
{
    const auto live = Win32Test::liveObjects();
    EXPECT_EQ(live.handles, 0u);
    EXPECT_EQ(live.deviceInfoSets, 0u);
    EXPECT_EQ(live.windowClasses, 0u);
    EXPECT_EQ(live.windows, 0u);
    EXPECT_EQ(live.notificationRegistrations, 0u);
    EXPECT_EQ(live.pendingRequests, 0u);
}
