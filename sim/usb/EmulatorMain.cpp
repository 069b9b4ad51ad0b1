// velloran-emulator: puts an emulated "Velloran Arvo" on an emulated USB bus
// and runs a program against it, as if the interface were plugged in.
//
//   velloran-emulator [options] [-- command [args...]]
//
//   --vendor-id N           USB vendor id (default 0x2E5A)
//   --product-id N          USB product id (default 0x0101), also reported by DCP 0/2
//   --serial N              serial number (DCP 0/2 and the USB serial string)
//   --firmware-build N      firmware build reported by DCP 0/2 (default 1000)
//   --build-after-reset N   firmware build once it comes back after a DCP reset
//   --if-flashed FILE       with --build-after-reset: that build only when
//                           "App_Upgrade" holds exactly FILE's bytes followed
//                           by erased ones, as a real interface boots what was
//                           written; the old build stays otherwise
//   --erase-polls N         progress polls an erase of a segment takes (default 3)
//   --store-byte-wrongly N  a write that covers byte N of its segment stores it
//                           with its bits inverted (and answers success)
//   --absent                start with the interface unplugged
//   --no-return-after-reset the interface does not come back after a DCP reset
//   --return-delay MS       how long it is away after a reset (default 300)
//   --control PATH          read commands from this FIFO (made if missing); "-" = stdin
//   --dump PATH             write the bytes of "App_Upgrade" to PATH at the end
//   --events PATH           append "usb-open" to PATH when the interface is first opened
//
// Commands, one a line: "plug", "unplug", "notify WORD", "quit". Each is
// answered on stderr with "velloran-emulator: ok <command>" (or "error ...").
//
// The emulator restarts itself with libumockdev-preload in LD_PRELOAD if it
// is not there. The command runs with it as well and inherits
// UMOCKDEV_DIR, so its libusb sees the emulated bus. SIGINT and SIGTERM are
// passed on to the command. The emulator exits with the command's exit
// status (128 + signal when it was killed). Without a command it runs until
// "quit", SIGINT or SIGTERM.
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
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* const UPGRADE_SEGMENT = "App_Upgrade";

std::atomic<bool> s_quit{false};
std::atomic<pid_t> s_child{0};

void onSignal(int sig)
{
    s_quit = true;
    const pid_t child = s_child;
    if (child > 0)
        kill(child, sig);
}

[[noreturn]] void usage(const std::string& why)
{
    std::fprintf(stderr,
                 "velloran-emulator: %s\n"
                 "usage: velloran-emulator [--vendor-id N] [--product-id N] [--serial N] [--firmware-build N]\n"
                 "       [--build-after-reset N [--if-flashed FILE]] [--erase-polls N] [--store-byte-wrongly N]\n"
                 "       [--absent] [--no-return-after-reset] [--return-delay MS] [--control PATH|-] [--dump PATH]\n"
                 "       [--events PATH] [-- command [args...]]\n",
                 why.c_str());
    std::exit(2);
}

unsigned long number(const std::string& option, const char* text, unsigned long max)
{
    if (!text)
        usage(option + " needs a value");
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (errno || end == text || *end || v > max)
        usage("bad value for " + option + ": " + text);
    return v;
}

const char* path(const std::string& option, const char* text)
{
    if (!text)
        usage(option + " needs a path");
    return text;
}

void say(const std::string& line)
{
    std::string s = "velloran-emulator: " + line + "\n";
    ssize_t ignored = write(STDERR_FILENO, s.data(), s.size());
    (void)ignored;
}

struct Options {
    sim::UsbIdentity identity;
    std::optional<uint32_t> serial;
    std::optional<uint16_t> firmwareBuild;
    std::optional<unsigned> erasePolls;
    std::optional<uint32_t> wrongByte;
    long buildAfterReset = -1;
    std::string flashedImage; // --if-flashed
    bool absent = false;
    bool returnAfterReset = true;
    unsigned long returnDelay = 300;
    std::string control;
    std::string dump;
    std::string events;
    std::vector<char*> command;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--") {
            for (int j = i + 1; j < argc; ++j)
                o.command.push_back(argv[j]);
            break;
        } else if (a == "--vendor-id") {
            o.identity.vendorId = uint16_t(number(a, next, 0xFFFF)), ++i;
        } else if (a == "--product-id") {
            o.identity.productId = uint16_t(number(a, next, 0xFFFF)), ++i;
        } else if (a == "--serial") {
            o.serial = uint32_t(number(a, next, 0xFFFFFFFFul)), ++i;
            o.identity.serial = std::to_string(*o.serial);
        } else if (a == "--firmware-build") {
            o.firmwareBuild = uint16_t(number(a, next, 0xFFFF)), ++i;
        } else if (a == "--build-after-reset") {
            o.buildAfterReset = long(number(a, next, 0xFFFF)), ++i;
        } else if (a == "--if-flashed") {
            o.flashedImage = path(a, next), ++i;
        } else if (a == "--erase-polls") {
            o.erasePolls = unsigned(number(a, next, 100000)), ++i;
        } else if (a == "--store-byte-wrongly") {
            o.wrongByte = uint32_t(number(a, next, 0xFFFFFFFFul)), ++i;
        } else if (a == "--absent") {
            o.absent = true;
        } else if (a == "--no-return-after-reset") {
            o.returnAfterReset = false;
        } else if (a == "--return-delay") {
            o.returnDelay = number(a, next, 600000), ++i;
        } else if (a == "--control") {
            o.control = path(a, next), ++i;
        } else if (a == "--dump") {
            o.dump = path(a, next), ++i;
        } else if (a == "--events") {
            o.events = path(a, next), ++i;
        } else {
            usage("unknown option " + a);
        }
    }
    if (!o.flashedImage.empty() && o.buildAfterReset < 0)
        usage("--if-flashed needs --build-after-reset");
    return o;
}

std::vector<uint8_t> readImage(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        usage("cannot read " + file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True when the segment holds the image followed by erased bytes only.
bool holds(const std::vector<uint8_t>& segment, const std::vector<uint8_t>& image)
{
    if (segment.size() < image.size())
        return false;
    for (size_t i = 0; i < segment.size(); ++i) {
        const uint8_t expected = i < image.size() ? image[i] : 0xFF;
        if (segment[i] != expected)
            return false;
    }
    return true;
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
            s_quit = true;
            const pid_t child = s_child;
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

// Appends "usb-open" to `file` once the interface has been opened.
void watchOpens(const std::string& file, std::atomic<bool>& stop, sim::EmulatedInterface& iface)
{
    while (!stop) {
        if (iface.waitFor([](const sim::UsbCounters& c) { return c.opens > 0; }, std::chrono::milliseconds(100))) {
            std::ofstream(file, std::ios::app) << "usb-open\n";
            return;
        }
    }
}

int openControl(const std::string& control)
{
    if (control == "-")
        return STDIN_FILENO;
    if (control.empty())
        return -1;
    if (mkfifo(control.c_str(), 0600) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "velloran-emulator: cannot make FIFO %s: %s\n", control.c_str(), std::strerror(errno));
        return -2;
    }
    // Read-write, so the FIFO never reports end-of-file between writers.
    const int fd = open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "velloran-emulator: cannot open %s: %s\n", control.c_str(), std::strerror(errno));
        return -2;
    }
    return fd;
}

// Runs the command with the preload and waits for it; its exit status.
int run(std::vector<char*> args, bool nullStdin)
{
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
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("velloran-emulator: fork");
        return 2;
    }
    if (pid == 0) {
        if (nullStdin) {
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0)
                dup2(null, STDIN_FILENO);
        }
        execvpe(args[0], args.data(), envp.data());
        const char msg[] = "velloran-emulator: cannot run the command\n";
        ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
        (void)ignored;
        _exit(127);
    }
    s_child = pid;
    if (s_quit)
        kill(pid, SIGTERM);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) { }
    s_child = 0;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1;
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
    const Options options = parse(argc, argv);
    const std::vector<uint8_t> flashedImage =
        options.flashedImage.empty() ? std::vector<uint8_t>{} : readImage(options.flashedImage);

    auto dcp = std::make_shared<sim::DcpInterface>();
    dcp->setVendorId(options.identity.vendorId);
    dcp->setProductId(options.identity.productId);
    if (options.serial)
        dcp->setSerialNumber(*options.serial);
    if (options.firmwareBuild)
        dcp->setFirmwareBuild(*options.firmwareBuild);
    if (options.erasePolls)
        dcp->setErasePolls(*options.erasePolls);
    dcp->storeByteWrongly(options.wrongByte);

    struct sigaction sa { };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    const int controlFd = openControl(options.control);
    if (controlFd == -2)
        return 2;

    int status = 0;
    try {
        sim::EmulatedUsbBus bus;
        sim::UsbInterfaceOptions interfaceOptions;
        interfaceOptions.returnAfterReset = options.returnAfterReset;
        interfaceOptions.resetReturnDelay = std::chrono::milliseconds(options.returnDelay);
        auto iface = bus.plug(options.identity, dcp, interfaceOptions);
        if (options.buildAfterReset >= 0) {
            const auto build = uint16_t(options.buildAfterReset);
            const bool always = options.flashedImage.empty();
            iface->setOnReturnAfterReset([build, always, &flashedImage](sim::EmulatedInterface& returning) {
                auto side = returning.dcp();
                if (side && (always || holds(side->segmentData(UPGRADE_SEGMENT), flashedImage)))
                    side->setFirmwareBuild(build);
            });
        }
        if (options.absent)
            bus.unplug(*iface);

        std::atomic<bool> stop{false};
        std::thread controlThread, watcher;
        if (controlFd >= 0)
            controlThread = std::thread(controlLoop, controlFd, std::ref(stop), std::ref(bus), std::ref(*iface));
        if (!options.events.empty())
            watcher = std::thread(watchOpens, options.events, std::ref(stop), std::ref(*iface));

        if (!options.command.empty()) {
            status = run(options.command, controlFd == STDIN_FILENO);
        } else {
            while (!s_quit)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop = true;
        if (controlThread.joinable())
            controlThread.join();
        if (watcher.joinable())
            watcher.join();

        const auto counters = iface->counters();
        say("device opened " + std::to_string(counters.opens) + " times, closed " + std::to_string(counters.closes) +
            " times");
        if (!options.dump.empty()) {
            const auto bytes = dcp->segmentData(UPGRADE_SEGMENT);
            std::ofstream out(options.dump, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            if (!out) {
                say("cannot write " + options.dump);
                status = status == 0 ? 2 : status;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velloran-emulator: %s\n", e.what());
        status = 2;
    }
    if (controlFd > STDIN_FILENO)
        close(controlFd);
    return status;
}
