#include "updater/Quorvane.h"

#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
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

void Quorvane::run(const std::string& argument)
{
    const std::string folder = setPath();
    if (folder.empty())
        return;
    const std::string program = folder + "/" + PROGRAM_NAME;
    if (access(program.c_str(), X_OK) != 0)
        return;

    // Built before fork: the child only calls async-signal-safe functions.
    char* const argv[] = {const_cast<char*>(PROGRAM_NAME), const_cast<char*>(argument.c_str()), nullptr};
    const pid_t child = fork();
    if (child < 0)
        return;
    if (child == 0) {
        if (chdir(folder.c_str()) == 0)
            execv(program.c_str(), argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
}
