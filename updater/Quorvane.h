#pragma once

#include <string>

// Runs the external program Quorvane from the application's resources folder:
// with "unload" when built, with "load" when destroyed. Its result is ignored;
// a missing program or folder changes nothing.
class Quorvane {
public:
    Quorvane();
    ~Quorvane();
    Quorvane(const Quorvane&) = delete;
    Quorvane& operator=(const Quorvane&) = delete;

    // The application bundle's resources folder, or "" when it cannot be
    // found or is not a folder.
    static std::string setPath();
    // Runs <folder>/Quorvane with the single argument `argument` and its
    // working directory set to the folder, without a shell, and waits for it.
    // Does nothing when the folder was not found or holds no such program.
    static void run(const std::string& argument);
};
