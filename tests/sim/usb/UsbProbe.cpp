// usb_probe VID PID WAIT_MS [gone]: waits up to WAIT_MS for a Velloran
// interface with these ids, asks it for its system information over DCP and
// prints "build=<firmware build> product=<product id>". With "gone" it then
// waits up to WAIT_MS more for the interface to leave and prints "gone".
// Exit 0 = done, 3 = not found in time, 4 = found but the exchange failed,
// 5 = did not leave. Used to check that a program started by
// velloran-emulator sees the emulated bus and its hot-plug events.
#include "sim/LittleEndian.h"
#include "tests/support/RawDcp.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "gone"))
        return 2;
    const auto vid = uint16_t(std::strtoul(argv[1], nullptr, 16));
    const auto pid = uint16_t(std::strtoul(argv[2], nullptr, 16));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[3]));
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 4;
    int rc = 3;
    libusb_device* dev = nullptr;
    while (!(dev = rawdcp::find(ctx, vid, pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (dev) {
        rc = 4;
        libusb_device_handle* h = nullptr;
        const rawdcp::ControlInterface ci = rawdcp::controlInterface(dev);
        if (ci.number >= 0 && libusb_open(dev, &h) == 0) {
            if (libusb_claim_interface(h, ci.number) == 0) {
                const long max = rawdcp::maxTransferSize(h, ci);
                const rawdcp::Response r =
                    max > 0 ? rawdcp::exchange(h, ci, 0, 2, {}, 0, uint32_t(max)) : rawdcp::Response{};
                if (r.error == 0 && r.status == 0 && r.payload.size() >= 88) {
                    std::printf("build=%u product=0x%04x\n", sim::le::get16(&r.payload[8]),
                                sim::le::get32(&r.payload[52]));
                    rc = 0;
                }
                libusb_release_interface(h, ci.number);
            }
            libusb_close(h);
        }
        libusb_unref_device(dev);
        if (rc == 0 && argc == 5) {
            std::fflush(stdout);
            rc = 5;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[3]));
            while (std::chrono::steady_clock::now() < until) {
                libusb_device* still = rawdcp::find(ctx, vid, pid);
                if (!still) {
                    std::printf("gone\n");
                    rc = 0;
                    break;
                }
                libusb_unref_device(still);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    libusb_exit(ctx);
    return rc;
}
