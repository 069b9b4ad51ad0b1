#pragma once

#include <cstdint>

namespace UploaderStates {

// The steps of one firmware or power-mode run.
enum State : uint32_t {
    Erasing = 0,               // the flash segment is being erased
    Writing = 1,               // the segment is being programmed
    Resetting = 2,             // the interface was told to reset; waiting for its return
    Verifying = 3,             // it came back; the verification feedback runs
    Disconnected = 4,          // the interface left while erasing or writing
    NotReturnedAfterReset = 5, // the interface did not come back in time
    Idle = 6,                  // no run in progress; the initial state
    Failed = 7,                // the device model reported the run failed (UploadFailed)
};

} // namespace UploaderStates
