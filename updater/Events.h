#pragma once

#include <cstdint>

namespace Events {

// Everything that can happen to the updater. Threads that watch the outside
// world publish these on the event bus; the state machines consume them on the
// message thread.
enum Event : uint32_t {
    DeviceMounted = 0,               // a supported interface has been mounted
    DeviceUnmounted = 1,             // a supported interface has gone
    CurrentSwitchingSupported = 2,   // fed straight into the main machine
    CurrentSwitchingUnsupported = 3, // fed straight into the main machine
    FirmwareUpToDate = 4,            // fed by the firmware check
    FirmwareOutOfDate = 5,           // fed by the firmware check
    FirmwareUnknown = 6,             // fed by the firmware check
    UpdateRequested = 7,             // the update button was clicked
    EraseComplete = 8,               // a worker erased its flash segment
    WriteComplete = 9,               // a worker programmed its flash segment
    ResetTimedOut = 10,              // the interface did not come back after its reset
    VerificationComplete = 11,       // the verification animation has ended
    PowerModeToggleRequested = 12,   // the power-optimisation button was clicked
    ExitRequested = 13,              // the exit button was clicked
    // A firmware or power-mode run failed: the image was refused, the segment
    // is missing, or erase, program or reset failed. The run publishes nothing
    // after it, so without it the screen would stay on its progress step.
    UploadFailed = 14,
};

} // namespace Events
