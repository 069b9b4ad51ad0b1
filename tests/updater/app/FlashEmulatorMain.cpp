// updater-flash-emulator: an emulated Velloran Arvo whose flash the tests can
// look at, for running VelloranUpdater end to end.
//
//   updater-flash-emulator [options] -- command [args...]
//
//   --firmware-build N   firmware build reported before the update (default 1000)
//   --new-build N        build reported after a reset when "App_Upgrade" holds
//                        exactly the embedded Arvo image (the old build otherwise),
//                        as a real interface boots what was written
//   --erase-polls N      progress polls an erase of a segment takes (default 3)
//   --dump PATH          writes the bytes of "App_Upgrade" to PATH at the end
//   --events PATH        appends "usb-open" when the interface is first opened
//
// Reads "plug" and "unplug" lines on stdin (answered on stderr with
// "updater-flash-emulator: ok <command>"). SIGINT and SIGTERM are passed on
// to the command. Exits with the command's status (128 + signal if killed).
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"
#include "updater/tools/PlaceholderImage.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The process environment, copied into the command's environment below.
extern char** environ;

namespace {

const char* const arvoResource = "Velloran_Arvo_S_bin";
constexpr size_t arvoImageSize = 64000;

// Read in the signal handler, so atomic; 0 means no command is running.
std::atomic<pid_t> child{0};

// Forwards SIGINT or SIGTERM to the running command; before the fork and after the wait there is
// nothing to forward to.
void passOn(int sig)
{
    const pid_t pid = child;
    if (pid > 0)
        kill(pid, sig);
}

[[noreturn]] void usage(const std::string& why)
{
    std::fprintf(stderr,
                 "updater-flash-emulator: %s\n"
                 "usage: updater-flash-emulator [--firmware-build N] [--new-build N] [--erase-polls N]\n"
                 "       [--dump PATH] [--events PATH] -- command [args...]\n",
                 why.c_str());
    std::exit(2);
}

// Base 0 accepts decimal, 0x-prefixed hex and leading-zero octal: "0x10" gives 16. Empty text,
// trailing characters such as "12a", overflow reported through errno and values above max all end
// in usage.
unsigned long number(const std::string& option, const char* text, unsigned long max)
{
    if (text == nullptr)
        usage(option + " needs a value");
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > max)
        usage("bad value for " + option + ": " + text);
    return value;
}

void say(const std::string& line)
{
    const std::string text = "updater-flash-emulator: " + line + "\n";
    // A single write to the descriptor per line, with no stdio buffer, so the control thread and
    // the main thread do not interleave parts of lines.
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// True when the segment holds the image followed by erased bytes only.
bool holdsArvoImage(const std::vector<uint8_t>& segment)
{
    // Built on first use and kept for every later check.
    static const auto image = placeholderImage(arvoResource, arvoImageSize);
    if (segment.size() < image.size())
        return false;
    for (size_t i = 0; i < segment.size(); ++i) {
        // Bytes below the image size must match the image and every later byte must be 0xFF; for a
        // 64000-byte image, byte 64000 onwards.
        const uint8_t expected = i < image.size() ? image[i] : 0xFF;
        if (segment[i] != expected)
            return false;
    }
    return true;
}

void appendLine(const std::string& path, const std::string& line)
{
    // The file is opened for appending on each call, so existing content is kept.
    std::ofstream out(path, std::ios::app);
    out << line << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    // Without the preload active, the program restarts itself with it; execv returns only on
    // failure.
    if (!sim::EmulatedUsbBus::preloadActive()) {
        setenv("LD_PRELOAD", sim::EmulatedUsbBus::childPreload().c_str(), 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "updater-flash-emulator: cannot restart with the preload: %s\n", std::strerror(errno));
        return 2;
    }

    auto dcp = std::make_shared<sim::DcpInterface>();
    long newBuild = -1;
    std::string dumpPath, eventsPath;
    std::vector<char*> command;
    // Everything after "--" is the command; each option that takes a value skips past it.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--") {
            for (int j = i + 1; j < argc; ++j)
                command.push_back(argv[j]);
            break;
        } else if (option == "--firmware-build") {
            // Builds are limited to 16 bits and erase polls to 100000.
            dcp->setFirmwareBuild(uint16_t(number(option, value, 0xFFFF))), ++i;
        } else if (option == "--new-build") {
            // -1 stays the marker for no --new-build: the build then stays unchanged after a
            // reset.
            newBuild = long(number(option, value, 0xFFFF)), ++i;
        } else if (option == "--erase-polls") {
            dcp->setErasePolls(unsigned(number(option, value, 100000))), ++i;
        } else if (option == "--dump") {
            if (value == nullptr)
                usage("--dump needs a path");
            dumpPath = value, ++i;
        } else if (option == "--events") {
            if (value == nullptr)
                usage("--events needs a path");
            eventsPath = value, ++i;
        } else {
            usage("unknown option " + option);
        }
    }
    if (command.empty())
        usage("no command given");

    // No SA_RESTART flag, so a forwarded signal can interrupt waitpid, which the loop below
    // retries.
    struct sigaction action { };
    action.sa_handler = passOn;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    int status = 1;
    try {
        sim::EmulatedUsbBus bus;
        // The bus lives for the whole try block, so the interface stays plugged until the dump is
        // written.
        auto iface = bus.plug(sim::UsbIdentity{}, dcp);
        if (newBuild >= 0) {
            // Runs each time the interface comes back after a reset; the new build is reported
            // only when App_Upgrade holds exactly the image.
            iface->setOnReturnAfterReset([newBuild](sim::EmulatedInterface& returning) {
                auto side = returning.dcp();
                if (side && holdsArvoImage(side->segmentData("App_Upgrade")))
                    side->setFirmwareBuild(uint16_t(newBuild));
            });
        }

        std::atomic<bool> stop{false};
        std::thread watcher;
        if (!eventsPath.empty()) {
            // Polls the open count every millisecond and writes the line once; stop ends it when
            // the interface is never opened.
            watcher = std::thread([&] {
                while (!stop) {
                    if (iface->counters().opens > 0) {
                        appendLine(eventsPath, "usb-open");
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        // Polling stdin for 100 ms at a time lets the thread see stop; partial lines are kept
        // until their newline arrives, and end of input or a read error ends the thread.
        std::thread control([&] {
            std::string pending;
            char buffer[256];
            while (!stop) {
                pollfd p{STDIN_FILENO, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0)
                    return;
                pending.append(buffer, size_t(n));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos) {
                    const std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (line == "plug")
                        bus.replug(*iface);
                    else if (line == "unplug")
                        bus.unplug(*iface);
                    else {
                        say("error unknown command: " + line);
                        // An unknown line gets an error reply and no "ok".
                        continue;
                    }
                    say("ok " + line);
                }
            }
        });

        // execvpe needs a null-terminated argument list.
        command.push_back(nullptr);
        std::vector<std::string> store;
        // Any inherited LD_PRELOAD is dropped and replaced by the child's preload, so exactly one
        // entry reaches the command.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
                store.emplace_back(*e);
        store.push_back("LD_PRELOAD=" + sim::EmulatedUsbBus::childPreload());
        // The pointers point into `store`, which lives until the child has called exec.
        std::vector<char*> envp;
        for (auto& s : store)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            // The command reads /dev/null, so it cannot take the plug and unplug lines meant for
            // the control thread.
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0)
                dup2(null, STDIN_FILENO);
            execvpe(command[0], command.data(), envp.data());
            // 127 when exec fails; _exit skips the parent's destructors and stdio flushing in the
            // forked copy.
            _exit(127);
        }
        if (pid > 0) {
            // Set only after the fork, so a signal arriving earlier is not forwarded.
            child = pid;
            int ws = 0;
            while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) { }
            child = 0;
            // A normal exit gives its status and a kill gives 128 plus the signal: SIGTERM (15)
            // gives 143.
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1;
        } else {
            std::perror("updater-flash-emulator: fork");
        }
        // The control thread sees stop within one 100 ms poll and ends.
        stop = true;
        control.join();
        if (watcher.joinable())
            watcher.join();

        const auto counters = iface->counters();
        say("device opened " + std::to_string(counters.opens) + " times, closed " + std::to_string(counters.closes) +
            " times");
        if (!dumpPath.empty()) {
            const auto bytes = dcp->segmentData("App_Upgrade");
            std::ofstream out(dumpPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            if (!out) {
                say("cannot write " + dumpPath);
                // A failed dump turns success into 2 but keeps a failing command's own status.
                status = status == 0 ? 2 : status;
            }
        }
    } catch (const std::exception& e) {
        say(e.what());
        // Any exception from the emulation or the threads' setup ends with status 2.
        status = 2;
    }
    return status;
}
