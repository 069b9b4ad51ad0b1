// Our stand-in for the external program that the updater runs at start
// ("unload") and at exit ("load"). It only records the call: when
// QUORVANE_LOG names a file, it appends one line with its argument and its
// working directory. Any argument but "load" or "unload" is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2 || (std::strcmp(argv[1], "load") != 0 && std::strcmp(argv[1], "unload") != 0)) {
        std::fprintf(stderr, "usage: Quorvane load|unload\n");
        return 2;
    }
    const char* logPath = std::getenv("QUORVANE_LOG");
    if (logPath == nullptr || *logPath == 0)
        return 0;
    FILE* log = std::fopen(logPath, "a");
    if (log == nullptr)
        return 1;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        std::strcpy(cwd, "?");
    std::fprintf(log, "%s %s\n", argv[1], cwd);
    std::fclose(log);
    return 0;
}
