#pragma once

#include <cstdint>

namespace States {

// The states of the main machine. Each Power twin is the same state in the
// layout that carries the power-optimisation button; its value is the plain
// state's plus one.
enum State : uint32_t {
    NoDevice = 0,                  // resting: nothing connected
    Mounted = 1,                   // passing: chooses the plain or the Power road
    CheckingFirmware = 2,          // passing: compares the version with the latest
    CheckingFirmwarePower = 3,     // passing
    UpdateAvailable = 4,           // resting, offers the update
    UpdateAvailablePower = 5,      // resting, offers the update
    UnknownFirmware = 6,           // resting, offers the update
    UnknownFirmwarePower = 7,      // resting, offers the update
    UpToDate = 8,                  // resting
    UpToDatePower = 9,             // resting
    CheckingAfterUpdate = 10,      // passing
    CheckingAfterUpdatePower = 11, // passing
    UpdateSucceeded = 12,          // resting
    UpdateSucceededPower = 13,     // resting
    UpdateFailed = 14,             // resting, offers the update
    UpdateFailedPower = 15,        // resting, offers the update
    UnknownAfterUpdate = 16,       // resting, offers the update
    UnknownAfterUpdatePower = 17,  // resting, offers the update
    SwitchingPowerMode = 18,       // a power-mode run is in progress
    UpdatingFirmware = 19,         // a firmware run is in progress
    UpdatingFirmwarePower = 20,    // a firmware run is in progress (large layout)
};

} // namespace States
