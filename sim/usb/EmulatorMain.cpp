// velloran-emulator: puts an emulated "Velloran Arvo" on an emulated USB bus
// and runs a program against it, as if the interface were plugged in.
//
//   velloran-emulator [options] [-- command [args...]]
//
//   --vendor-id N           USB vendor id (default 0x2E5A)
//   --product-id N          USB product id (default 0x0101), also reported by DCP 0/2
//   --firmware-build N      firmware build reported by DCP 0/2 (default 1000)
//   --build-after-reset N   firmware build once it comes back after a DCP reset
//   --serial N              serial number (DCP 0/2 and the USB serial string)
//   --absent                start with the interface unplugged
//   --no-return-after-reset the interface does not come back after a DCP reset
//   --return-delay MS       how long it is away after a reset (default 300)
//   --control PATH          read commands from this FIFO (made if missing); "-" = stdin
//
// Commands, one a line: "plug", "unplug", "notify WORD", "quit". Each is
// answered on stderr with "velloran-emulator: ok <command>" (or "error ...").
//
// The emulator restarts itself with libumockdev-preload in LD_PRELOAD if it
// is not there. The command runs with it as well and inherits
// UMOCKDEV_DIR, so its libusb sees the emulated bus. The emulator exits with
// the command's exit status (128 + signal when it was killed). Without a
// command it runs until "quit", SIGINT or SIGTERM.
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::atomic<bool> gQuit{false};
std::atomic<pid_t> gChild{0};

void onSignal(int sig)
{
    gQuit = true;
    const pid_t child = gChild;
    if (child > 0)
        kill(child, sig);
}

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr,
                 "velloran-emulator: %s\n"
                 "usage: velloran-emulator [--vendor-id N] [--product-id N] [--firmware-build N]\n"
                 "       [--build-after-reset N] [--serial N] [--absent] [--no-return-after-reset]\n"
                 "       [--return-delay MS] [--control PATH|-] [-- command [args...]]\n",
                 why);
    std::exit(2);
}

unsigned long number(const char* option, const char* text, unsigned long max)
{
    if (!text)
        usage((std::string(option) + " needs a value").c_str());
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (errno || end == text || *end || v > max)
        usage((std::string("bad value for ") + option + ": " + text).c_str());
    return v;
}

void say(const std::string& line)
{
    std::string s = "velloran-emulator: " + line + "\n";
    ssize_t ignored = write(STDERR_FILENO, s.data(), s.size());
    (void)ignored;
}

void command(const std::string& line, sim::EmulatedUsbBus& bus, sim::EmulatedInterface& iface)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty())
        return;
    try {
        if (verb == "plug") {
            bus.replug(iface);
        } else if (verb == "unplug") {
            bus.unplug(iface);
        } else if (verb == "notify") {
            std::string word;
            in >> word;
            char* end = nullptr;
            const unsigned long w = std::strtoul(word.c_str(), &end, 0);
            if (word.empty() || *end || w > 0xFFFFFFFFul) {
                say("error notify needs a 32-bit word");
                return;
            }
            iface.notify(uint32_t(w));
        } else if (verb == "quit") {
            gQuit = true;
            const pid_t child = gChild;
            if (child > 0)
                kill(child, SIGTERM);
        } else {
            say("error unknown command: " + verb);
            return;
        }
        say("ok " + verb);
    } catch (const std::exception& e) {
        say(std::string("error ") + e.what());
    }
}

// Reads commands until told to stop; never blocks for long, so the main
// thread can join it once the child has ended.
void controlLoop(int fd, std::atomic<bool>& stop, sim::EmulatedUsbBus& bus, sim::EmulatedInterface& iface)
{
    std::string pending;
    char buf[512];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r <= 0)
            continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) {
            if (fd == STDIN_FILENO)
                return; // stdin closed: no more commands
            continue;
        }
        if (n < 0)
            continue;
        pending.append(buf, size_t(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            command(pending.substr(0, eol), bus, iface);
            pending.erase(0, eol + 1);
        }
        if (pending.size() > 4096)
            pending.clear(); // not a command line
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The bus's own process needs the preload as well: start again with it.
    if (!sim::EmulatedUsbBus::preloadActive()) {
        const std::string preload = sim::EmulatedUsbBus::childPreload();
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "velloran-emulator: cannot restart with the preload: %s\n", std::strerror(errno));
        return 2;
    }
    sim::UsbIdentity identity;
    auto dcp = std::make_shared<sim::DcpInterface>();
    bool absent = false;
    bool returnAfterReset = true;
    long buildAfterReset = -1;
    unsigned long returnDelay = 300;
    std::string control;
    std::vector<char*> childArgs;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--") {
            for (int j = i + 1; j < argc; ++j)
                childArgs.push_back(argv[j]);
            break;
        } else if (a == "--vendor-id") {
            identity.vendorId = uint16_t(number(argv[i], next, 0xFFFF)), ++i;
        } else if (a == "--product-id") {
            identity.productId = uint16_t(number(argv[i], next, 0xFFFF)), ++i;
        } else if (a == "--firmware-build") {
            dcp->setFirmwareBuild(uint16_t(number(argv[i], next, 0xFFFF))), ++i;
        } else if (a == "--build-after-reset") {
            buildAfterReset = long(number(argv[i], next, 0xFFFF)), ++i;
        } else if (a == "--serial") {
            const unsigned long s = number(argv[i], next, 0xFFFFFFFFul);
            dcp->setSerialNumber(uint32_t(s));
            identity.serial = std::to_string(s);
            ++i;
        } else if (a == "--absent") {
            absent = true;
        } else if (a == "--no-return-after-reset") {
            returnAfterReset = false;
        } else if (a == "--return-delay") {
            returnDelay = number(argv[i], next, 600000), ++i;
        } else if (a == "--control") {
            if (!next)
                usage("--control needs a path");
            control = next, ++i;
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    dcp->setVendorId(identity.vendorId);
    dcp->setProductId(identity.productId);

    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int controlFd = -1;
    if (control == "-") {
        controlFd = STDIN_FILENO;
    } else if (!control.empty()) {
        if (mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "velloran-emulator: cannot make FIFO %s: %s\n", control.c_str(), std::strerror(errno));
            return 2;
        }
        // Read-write, so the FIFO never reports end-of-file between writers.
        controlFd = open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (controlFd < 0) {
            std::fprintf(stderr, "velloran-emulator: cannot open %s: %s\n", control.c_str(), std::strerror(errno));
            return 2;
        }
    }

    int status = 0;
    try {
        sim::EmulatedUsbBus bus;
        sim::UsbInterfaceOptions options;
        options.returnAfterReset = returnAfterReset;
        options.resetReturnDelay = std::chrono::milliseconds(returnDelay);
        auto iface = bus.plug(identity, dcp, options);
        if (buildAfterReset >= 0)
            iface->setOnReturnAfterReset([buildAfterReset](sim::EmulatedInterface& i) {
                if (auto d = i.dcp())
                    d->setFirmwareBuild(uint16_t(buildAfterReset));
            });
        if (absent)
            bus.unplug(*iface);

        std::atomic<bool> stopControl{false};
        std::thread controlThread;
        if (controlFd >= 0)
            controlThread = std::thread(controlLoop, controlFd, std::ref(stopControl), std::ref(bus), std::ref(*iface));

        if (!childArgs.empty()) {
            // Everything the child needs is built before fork: after it only
            // async-signal-safe calls are made.
            const std::string preload = "LD_PRELOAD=" + sim::EmulatedUsbBus::childPreload();
            std::vector<std::string> envStore;
            for (char** e = environ; *e; ++e)
                if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
                    envStore.emplace_back(*e);
            envStore.push_back(preload);
            std::vector<char*> envp;
            for (auto& s : envStore)
                envp.push_back(s.data());
            envp.push_back(nullptr);
            childArgs.push_back(nullptr);
            const bool redirectStdin = controlFd == STDIN_FILENO;

            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("velloran-emulator: fork");
                status = 2;
            } else if (pid == 0) {
                if (redirectStdin) {
                    const int null = open("/dev/null", O_RDONLY);
                    if (null >= 0)
                        dup2(null, STDIN_FILENO);
                }
                execvpe(childArgs[0], childArgs.data(), envp.data());
                const char msg[] = "velloran-emulator: cannot run the command\n";
                ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
                (void)ignored;
                _exit(127);
            } else {
                gChild = pid;
                if (gQuit)
                    kill(pid, SIGTERM);
                int ws = 0;
                while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) { }
                gChild = 0;
                status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1;
            }
        } else {
            while (!gQuit)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stopControl = true;
        if (controlThread.joinable())
            controlThread.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velloran-emulator: %s\n", e.what());
        status = 2;
    }
    if (controlFd > STDIN_FILENO)
        close(controlFd);
    return status;
}
