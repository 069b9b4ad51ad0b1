#include "updater/Quorvane.h"

#include <CoreFoundation/CoreFoundation.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
const char* const PROGRAM_NAME = "Quorvane";
}

Quorvane::Quorvane()
{
    run("unload");
}

Quorvane::~Quorvane()
{
    run("load");
}

std::string Quorvane::setPath()
{
    CFBundleRef bundle = CFBundleGetMainBundle();
    if (bundle == nullptr)
        return std::string();
    CFURLRef url = CFBundleCopyResourcesDirectoryURL(bundle);
    if (url == nullptr)
        return std::string();
    UInt8 buffer[1024] = {};
    const bool converted = CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer);
    CFRelease(url);
    if (!converted || buffer[0] == 0)
        return std::string();

    std::string folder(reinterpret_cast<const char*>(buffer));
    struct stat info { };
    if (folder[0] != '/' || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::string();
    return folder;
}

bool Quorvane::run(const std::string& argument, std::chrono::milliseconds waitLimit)
{
    const std::string folder = setPath();
    if (folder.empty())
        return true;
    const std::string program = folder + "/" + PROGRAM_NAME;
    if (access(program.c_str(), X_OK) != 0)
        return true;

    // Spawned, not forked: between a fork and its exec the child of this
    // threaded process could only call async-signal-safe code, and even a
    // plain chdir may reach a preloaded wrapper that takes a lock another
    // thread held at the fork, hanging the child for good. posix_spawn
    // changes folder and executes inside the C library, with the arguments
    // and environment built here. A program that cannot be started is
    // ignored like one that fails.
    char* const argv[] = {const_cast<char*>(PROGRAM_NAME), const_cast<char*>(argument.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return true;
    pid_t child = -1;
    const bool spawned = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()) == 0 &&
                         posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned)
        return true;

    // Polled, from short steps up: the program normally ends within a few
    // milliseconds, and a wait on SIGCHLD would take the signal from the
    // rest of the process.
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child || (ended < 0 && errno != EINTR))
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
    std::cerr << PROGRAM_NAME << " " << argument << " has not ended after "
              << std::chrono::duration<double>(waitLimit).count() << " s; going on without it" << std::endl;
    return false;
}
