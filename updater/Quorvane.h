#pragma once

#include <chrono>
#include <string>

// Runs the external program Quorvane from the application's resources folder:
// with "unload" when built, with "load" when destroyed. Its result is ignored;
// a missing program or folder changes nothing, and one that hangs holds the
// updater up for WAIT_LIMIT at most.
class Quorvane {
public:
    Quorvane();
    ~Quorvane();
    Quorvane(const Quorvane&) = delete;
    Quorvane& operator=(const Quorvane&) = delete;

    // The application bundle's resources folder, or "" when it cannot be
    // found or is not a folder.
    static std::string setPath();
    // How long each run is waited for.
    static constexpr std::chrono::milliseconds WAIT_LIMIT{10000};

    // Runs <folder>/Quorvane with the single argument `argument` and its
    // working directory set to the folder, without a shell, and waits for it
    // for `waitLimit` at most. When it has not ended by then, says so on
    // standard error and returns false, leaving it to run on its own. Does
    // nothing (and returns true) when the folder was not found or holds no
    // such program.
    static bool run(const std::string& argument, std::chrono::milliseconds waitLimit = WAIT_LIMIT);
};
