// The emulated USB bus seen through the real libusb, as the USB transport
// will see it: enumeration, the control interface, DCP exchanges, faults,
// unplug with a transfer in flight, reset and return, and a program started
// by velloran-emulator.
#include "sim/LittleEndian.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"
#include "tests/support/RawDcp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ids the emulated interface presents; plug({}) also gives these, as the system-info payload
// checks show.
constexpr uint16_t VENDOR_ID = 0x2E5A;
constexpr uint16_t PRODUCT_ID = 0x0101;

// True only with the umockdev preload active, so libusb sees the emulated bus rather than the
// host's.
bool requirePreload()
{
    return sim::EmulatedUsbBus::preloadActive();
}

class UsbEmulation : public ::testing::Test {
protected:
    // The DCP answers for every interface plugged in these tests: build 1234 and serial 77 are
    // what the system-info payload reads back.
    void SetUp() override
    {
        ASSERT_TRUE(requirePreload()) << "run with LD_PRELOAD=libumockdev-preload.so.0 (ctest sets it): "
                                         "without it libusb sees the real host";
        m_bus = std::make_unique<sim::EmulatedUsbBus>();
        m_dcp = std::make_shared<sim::DcpInterface>();
        m_dcp->setFirmwareBuild(1234);
        m_dcp->setSerialNumber(77);
    }
    void TearDown() override
    {
        // The device handle is closed before libusb_exit, and the bus is torn down last, after
        // libusb has let go of it.
        closeHandle();
        if (m_ctx)
            libusb_exit(m_ctx);
        m_bus.reset();
    }

    // Each test plugs its devices first and then calls this.
    void startLibusb() { ASSERT_EQ(libusb_init(&m_ctx), 0); }

    // Opens the interface with these ids and claims its control interface.
    void openAndClaim(uint16_t pid = PRODUCT_ID)
    {
        // find gives a referenced device or null; controlInterface gives number -1 for a device
        // without the control interface.
        libusb_device* dev = rawdcp::find(m_ctx, VENDOR_ID, pid);
        ASSERT_NE(dev, nullptr);
        m_ci = rawdcp::controlInterface(dev);
        ASSERT_GE(m_ci.number, 0);
        ASSERT_EQ(libusb_open(dev, &m_handle), 0);
        // libusb_open holds its own reference, so the one from find is dropped here.
        libusb_unref_device(dev);
        ASSERT_EQ(libusb_claim_interface(m_handle, m_ci.number), 0);
    }
    void closeHandle()
    {
        if (m_handle) {
            libusb_close(m_handle);
            m_handle = nullptr;
        }
    }

    // Runs libusb's events until pred holds or the time is up.
    bool pump(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
    {
        // Handles events in 10 ms slices so pred is rechecked often; pred is tried before the
        // deadline, so a condition already true returns true even with a zero timeout.
        const auto deadline = Clock::now() + timeout;
        while (!pred()) {
            if (Clock::now() >= deadline)
                return false;
            timeval tv{0, 10000};
            libusb_handle_events_timeout_completed(m_ctx, &tv, nullptr);
        }
        return true;
    }

    std::unique_ptr<sim::EmulatedUsbBus> m_bus;
    std::shared_ptr<sim::DcpInterface> m_dcp;
    libusb_context* m_ctx = nullptr;
    libusb_device_handle* m_handle = nullptr;
    rawdcp::ControlInterface m_ci;
};

// Reads the whole file and strips trailing CR and LF, since sysfs attribute files end with a
// newline.
std::string readFile(const std::string& path)
{
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Counts hotplug arrivals and departures; cb returns 0 so libusb keeps the callback registered.
struct Hotplug {
    int arrived = 0, left = 0;
    static int cb(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user)
    {
        auto* self = static_cast<Hotplug*>(user);
        (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? self->arrived : self->left)++;
        return 0;
    }
};

TEST_F(UsbEmulation, EnumeratesIdsStringsAndTheControlInterfaceWithoutOpeningOtherDevices)
{
    auto arvo = m_bus->plug({VENDOR_ID, PRODUCT_ID, "Velloran Arvo", "Quellmont", "000077", 0x0100}, m_dcp);
    auto other = m_bus->plugOther({0x1234, 0x5678, "Other Thing", "Elsewhere", "9", 0x0100});
    startLibusb();

    // A device without the vendor control interface is found but yields -1, and later its counters
    // show it was never opened.
    libusb_device* otherDev = rawdcp::find(m_ctx, 0x1234, 0x5678);
    ASSERT_NE(otherDev, nullptr);
    EXPECT_EQ(rawdcp::controlInterface(otherDev).number, -1);
    libusb_unref_device(otherDev);

    openAndClaim();
    EXPECT_EQ(m_ci.number, 2); // after the two audio interfaces
    EXPECT_EQ(m_ci.endpoint, 0x83);
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(m_handle), &dd), 0);
    unsigned char text[64] = {};
    ASSERT_GT(libusb_get_string_descriptor_ascii(m_handle, dd.iProduct, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Velloran Arvo");
    ASSERT_GT(libusb_get_string_descriptor_ascii(m_handle, dd.iManufacturer, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Quellmont");

    // The Core Audio stand-in matches by these sysfs attributes.
    EXPECT_EQ(readFile(m_bus->rootDir() + arvo->syspath() + "/product"), "Velloran Arvo");
    EXPECT_EQ(readFile(m_bus->rootDir() + arvo->syspath() + "/manufacturer"), "Quellmont");

    // The claimed interface was opened once, the other device never, and no ioctl outside what the
    // emulation handles was seen.
    EXPECT_EQ(arvo->counters().opens, 1u);
    EXPECT_TRUE(arvo->counters().controlClaimed);
    EXPECT_EQ(other->counters().opens, 0u);
    EXPECT_TRUE(arvo->counters().unexpectedIoctls.empty());
}

TEST_F(UsbEmulation, ControlInterfaceIsTheVendorSubclassOneInterfaceWithOneEndpoint)
{
    // Each case plugs a product id with these options and gives the interface number
    // controlInterface must pick, -1 for none; for example 0x0202 has no audio interfaces and its
    // control interface is 0, while 0x0204 omits it.
    struct Case {
        uint16_t pid;
        bool audio, decoy, omit;
        int expected;
        bool numberedFirst = false;
    } cases[] = {
        {0x0201, true, false, false, 2}, {0x0202, false, false, false, 0},
        {0x0203, true, true, false, 2},                                        // the decoy has two endpoints
        {0x0204, true, false, true, -1}, {0x0205, true, true, false, 0, true}, // listed third, numbered 0
    };
    // Holds each returned interface for the whole test.
    std::vector<std::shared_ptr<sim::EmulatedInterface>> keep;
    for (const Case& c : cases) {
        sim::UsbInterfaceOptions o;
        o.audioInterfaces = c.audio, o.decoyInterface = c.decoy, o.omitControlInterface = c.omit;
        o.controlInterfaceNumberedFirst = c.numberedFirst;
        keep.push_back(m_bus->plug({VENDOR_ID, c.pid, "Velloran Arvo", "Quellmont", "1", 0x0100}, m_dcp, o));
    }
    startLibusb();
    // Each product id is looked up on its own, so a wrong pick names its id in hex.
    for (const Case& c : cases) {
        libusb_device* dev = rawdcp::find(m_ctx, VENDOR_ID, c.pid);
        ASSERT_NE(dev, nullptr) << std::hex << c.pid;
        EXPECT_EQ(rawdcp::controlInterface(dev).number, c.expected) << std::hex << c.pid;
        libusb_unref_device(dev);
    }
}

TEST_F(UsbEmulation, GlobalInfoFlushAndSystemInfoExchange)
{
    auto arvo = m_bus->plug({}, m_dcp);
    startLibusb();
    openAndClaim();

    // maxTransferSize reports 1024 after reading 24 bytes of global info.
    int length = 0;
    EXPECT_EQ(rawdcp::maxTransferSize(m_handle, m_ci, &length), 1024);
    EXPECT_EQ(length, 24);
    // Class IN request 1 with no data, the request FaultsActOnTheNextExchangeOnly uses as a
    // channel reset.
    EXPECT_EQ(libusb_control_transfer(m_handle, 0xA1, 1, 0, uint16_t(m_ci.number), nullptr, 0, 500), 0);

    // Sequence numbers 0 and 65535 span the 16-bit range; each response echoes its own.
    for (uint16_t seq : {uint16_t(0), uint16_t(65535)}) {
        // Category 0, opcode 2, no payload: the reply is an ack word of 1, then a header with
        // opcode 0x002, the sequence and status 0.
        const rawdcp::Response r = rawdcp::exchange(m_handle, m_ci, 0, 2, {}, seq, 1024);
        ASSERT_EQ(r.error, 0) << r.step;
        EXPECT_EQ(r.ackWord, 1u);
        EXPECT_EQ(r.opcode, 0x002u);
        EXPECT_EQ(r.sequence, seq);
        EXPECT_EQ(r.status, 0u);
        ASSERT_EQ(r.length, 88u);
        ASSERT_EQ(r.payload.size(), 88u);
        // Offsets in the 88-byte payload: build 1234 at 8, vendor at 48, product at 52, serial 77
        // at 72, all set by this fixture.
        EXPECT_EQ(sim::le::get16(&r.payload[8]), 1234u);
        EXPECT_EQ(sim::le::get32(&r.payload[48]), VENDOR_ID);
        EXPECT_EQ(sim::le::get32(&r.payload[52]), PRODUCT_ID);
        EXPECT_EQ(sim::le::get32(&r.payload[72]), 77u);
    }
    // Counters by bRequest: one request 0 (the 24-byte info read), one reset, and two each of
    // requests 2 and 3 for the two exchanges.
    const sim::UsbCounters c = arvo->counters();
    EXPECT_EQ(c.classRequests[0], 1u);
    EXPECT_EQ(c.classRequests[1], 1u);
    EXPECT_EQ(c.classRequests[2], 2u);
    EXPECT_EQ(c.classRequests[3], 2u);
    EXPECT_EQ(c.acksSent, 2u);
    EXPECT_EQ(c.protocolErrors, 0u);

    // The request as the device received it: header then no payload.
    const auto log = arvo->controlLog();
    // bmRequestType 0x21 is a class request, host to interface; wIndex carries the interface
    // number, and 16 bytes mean the header alone since the payload was empty.
    auto req = std::find_if(log.begin(), log.end(), [](const sim::UsbControlRecord& r) { return r.bRequest == 2; });
    ASSERT_NE(req, log.end());
    EXPECT_EQ(req->bmRequestType, 0x21);
    EXPECT_EQ(req->wIndex, m_ci.number);
    EXPECT_EQ(req->data.size(), 16u);
}

TEST_F(UsbEmulation, ClaimIsRefusedWhileAnotherHandleHoldsItOrTheDeviceIsBusy)
{
    auto arvo = m_bus->plug({}, m_dcp);
    startLibusb();
    openAndClaim();

    libusb_device_handle* second = nullptr;
    ASSERT_EQ(libusb_open(libusb_get_device(m_handle), &second), 0);
    // A second handle on the same device cannot claim an interface the first one holds.
    EXPECT_EQ(libusb_claim_interface(second, m_ci.number), LIBUSB_ERROR_BUSY);
    libusb_close(second);

    ASSERT_EQ(libusb_release_interface(m_handle, m_ci.number), 0);
    // While setClaimError holds EBUSY, claims fail and libusb maps the errno to LIBUSB_ERROR_BUSY;
    // 0 clears it.
    arvo->setClaimError(EBUSY);
    EXPECT_EQ(libusb_claim_interface(m_handle, m_ci.number), LIBUSB_ERROR_BUSY);
    arvo->setClaimError(0);
    EXPECT_EQ(libusb_claim_interface(m_handle, m_ci.number), 0);
}

TEST_F(UsbEmulation, FaultsActOnTheNextExchangeOnly)
{
    auto arvo = m_bus->plug({}, m_dcp);
    startLibusb();
    openAndClaim();

    // Each case arms one fault, then checks how the next exchange fails.
    struct Case {
        const char* name;
        std::function<void(sim::EmulatedInterface&)> arm;
        std::function<void(const rawdcp::Response&)> check;
    } cases[] = {
        {"wrong opcode", [](auto& i) { i.faultNextResponse(sim::UsbResponseFault::WrongOpcode); },
         [](const rawdcp::Response& r) { EXPECT_EQ(r.opcode, 0x003u); }},
        {"wrong sequence", [](auto& i) { i.faultNextResponse(sim::UsbResponseFault::WrongSequence); },
         [](const rawdcp::Response& r) { EXPECT_EQ(r.sequence, 6u); }},
        {"short header", [](auto& i) { i.faultNextResponse(sim::UsbResponseFault::ShortHeader); },
         [](const rawdcp::Response& r) { EXPECT_EQ(r.received, 10); }},
        {"overstated length", [](auto& i) { i.faultNextResponse(sim::UsbResponseFault::OverstatedLength); },
         [](const rawdcp::Response& r) {
             // The header claims 16 bytes more than the 88 actually delivered.
             EXPECT_EQ(r.length, 88u + 16u);
             EXPECT_EQ(r.payload.size(), 88u);
         }},
        {"stalled request", [](auto& i) { i.stallNextClassRequest(2); },
         [](const rawdcp::Response& r) {
             EXPECT_EQ(r.step, "request");
             EXPECT_EQ(r.error, LIBUSB_ERROR_PIPE);
         }},
        {"dropped ack", [](auto& i) { i.dropNextAck(); },
         [](const rawdcp::Response& r) {
             EXPECT_EQ(r.step, "ack");
             EXPECT_EQ(r.error, LIBUSB_ERROR_TIMEOUT);
         }},
        {"late ack", [](auto& i) { i.delayNextAck(300ms); },
         [](const rawdcp::Response& r) {
             EXPECT_EQ(r.step, "ack");
             EXPECT_EQ(r.error, LIBUSB_ERROR_TIMEOUT);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A channel reset before arming gives each case the same starting state.
        ASSERT_EQ(libusb_control_transfer(m_handle, 0xA1, 1, 0, uint16_t(m_ci.number), nullptr, 0, 500), 0);
        c.arm(*arvo);
        // Sequence 5 with a 150 ms wait, so the 300 ms late ack misses it and reports a timeout at
        // the ack step.
        c.check(rawdcp::exchange(m_handle, m_ci, 0, 2, {}, 5, 1024, 150));
        // The channel reset drops an ack still on its way.
        ASSERT_EQ(libusb_control_transfer(m_handle, 0xA1, 1, 0, uint16_t(m_ci.number), nullptr, 0, 500), 0);
        // The clean exchange with sequence 7 shows the fault acted once and left nothing behind.
        const rawdcp::Response clean = rawdcp::exchange(m_handle, m_ci, 0, 2, {}, 7, 1024);
        ASSERT_EQ(clean.error, 0) << clean.step;
        EXPECT_EQ(clean.ackWord, 1u);
        EXPECT_EQ(clean.opcode, 0x002u);
        EXPECT_EQ(clean.sequence, 7u);
        EXPECT_EQ(clean.payload.size(), 88u);
    }
}

TEST_F(UsbEmulation, EarlyAckCompletesBeforeTheRequestTransfer)
{
    auto arvo = m_bus->plug({}, m_dcp);
    startLibusb();
    openAndClaim();

    std::vector<std::string> order;
    // Completion callback that logs the kind of each transfer in the order libusb finishes them.
    auto record = [](libusb_transfer* t) {
        static_cast<std::vector<std::string>*>(t->user_data)
            ->push_back(t->type == LIBUSB_TRANSFER_TYPE_INTERRUPT ? "interrupt" : "request");
    };
    uint8_t word[8] = {};
    libusb_transfer* irq = libusb_alloc_transfer(0);
    // Interrupt transfer on the control endpoint with timeout 0, meaning no timeout; it is
    // submitted first so it is waiting when the ack comes.
    libusb_fill_interrupt_transfer(irq, m_handle, m_ci.endpoint, word, sizeof word, record, &order, 0);
    ASSERT_EQ(libusb_submit_transfer(irq), 0);

    // The ack is sent 50 ms before the request transfer completes.
    arvo->ackBeforeRequestCompletes(50ms);
    std::vector<uint8_t> buf(8 + 16, 0);
    // Built by hand: an 8-byte setup for class OUT request 2 with 16 data bytes, then the opcode
    // in the first header word.
    libusb_fill_control_setup(buf.data(), 0x21, 2, 0, uint16_t(m_ci.number), 16);
    sim::le::put32(&buf[8], rawdcp::opcode(0, 2));
    libusb_transfer* req = libusb_alloc_transfer(0);
    libusb_fill_control_transfer(req, m_handle, buf.data(), record, &order, 500);
    ASSERT_EQ(libusb_submit_transfer(req), 0);

    ASSERT_TRUE(pump([&] { return order.size() == 2; }, 2s));
    EXPECT_EQ(order[0], "interrupt");
    EXPECT_EQ(order[1], "request");
    // The interrupt word is the ack, 1.
    EXPECT_EQ(sim::le::get32(word), 1u);
    EXPECT_EQ(req->status, LIBUSB_TRANSFER_COMPLETED);
    // Both transfers have completed, so they can be freed.
    libusb_free_transfer(irq);
    libusb_free_transfer(req);
}

TEST_F(UsbEmulation, NotificationThenUnplugCompletesTheHeldInterruptTransfer)
{
    auto arvo = m_bus->plug({}, m_dcp);
    startLibusb();
    Hotplug hp;
    // Counts departures of any device with this vendor id.
    ASSERT_EQ(libusb_hotplug_register_callback(m_ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                                               VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               Hotplug::cb, &hp, nullptr),
              0);
    openAndClaim();

    struct Done {
        int count = 0;
        libusb_transfer_status status = LIBUSB_TRANSFER_COMPLETED;
    } done;
    uint8_t word[8] = {};
    libusb_transfer* irq = libusb_alloc_transfer(0);
    libusb_fill_interrupt_transfer(
        irq, m_handle, m_ci.endpoint, word, sizeof word,
        [](libusb_transfer* t) {
            auto* d = static_cast<Done*>(t->user_data);
            d->count++;
            d->status = t->status;
        },
        &done, 0);

    // A notification word completes it.
    ASSERT_EQ(libusb_submit_transfer(irq), 0);
    // notify puts the word 0x00200008 on the interrupt endpoint; it is read back low byte first.
    arvo->notify(0x00200008);
    ASSERT_TRUE(pump([&] { return done.count == 1; }, 2s));
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(irq->actual_length, 8);
    EXPECT_EQ(sim::le::get32(word), 0x00200008u);

    // Held with nothing to say, then the device goes.
    ASSERT_EQ(libusb_submit_transfer(irq), 0);
    // With nothing to send the transfer stays outstanding: 100 ms of pumping does not finish it.
    EXPECT_FALSE(pump([&] { return done.count == 2; }, 100ms));
    EXPECT_EQ(arvo->counters().interruptOutstanding, 1u);
    // Unplugging with the transfer in flight completes it with LIBUSB_TRANSFER_NO_DEVICE and fires
    // the LEFT callback.
    m_bus->unplug(*arvo);
    ASSERT_TRUE(pump([&] { return done.count == 2 && hp.left == 1; }, 3s));
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_EQ(arvo->counters().interruptOutstanding, 0u);
    EXPECT_FALSE(arvo->present());

    uint8_t info[24];
    // The old handle can still be called, but every transfer on it now fails with
    // LIBUSB_ERROR_NO_DEVICE.
    EXPECT_EQ(libusb_control_transfer(m_handle, 0xA1, 0, 0, uint16_t(m_ci.number), info, sizeof info, 50),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_submit_transfer(irq), LIBUSB_ERROR_NO_DEVICE);
    libusb_free_transfer(irq);
}

TEST_F(UsbEmulation, ResetLeavesTheBusAndComesBackWithNewFirmware)
{
    auto arvo = m_bus->plug({}, m_dcp);
    // The interface comes back 100 ms after a reset, and the hook run on its return raises the
    // build to 2000.
    arvo->setReturnAfterReset(true, 100ms);
    arvo->setOnReturnAfterReset([](sim::EmulatedInterface& i) { i.dcp()->setFirmwareBuild(2000); });
    startLibusb();
    Hotplug hp;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  m_ctx, libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                  LIBUSB_HOTPLUG_NO_FLAGS, VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, Hotplug::cb,
                  &hp, nullptr),
              0);
    openAndClaim();

    // Category 0, opcode 3 resets the device: dcpResets reads 1 afterwards.
    const rawdcp::Response r = rawdcp::exchange(m_handle, m_ci, 0, 3, {}, 0, 1024);
    ASSERT_EQ(r.error, 0) << r.step; // the response is read before it goes
    EXPECT_EQ(r.status, 0u);
    ASSERT_TRUE(pump([&] { return hp.left == 1 && hp.arrived == 1; }, 3s));
    // The handle from before the reset belongs to the departed device; a fresh open and claim
    // reaches the returned one.
    closeHandle();

    openAndClaim();
    const rawdcp::Response info = rawdcp::exchange(m_handle, m_ci, 0, 2, {}, 0, 1024);
    ASSERT_EQ(info.error, 0) << info.step;
    ASSERT_EQ(info.payload.size(), 88u);
    EXPECT_EQ(sim::le::get16(&info.payload[8]), 2000u);
    // One reset, plugged twice and unplugged once.
    const sim::UsbCounters c = arvo->counters();
    EXPECT_EQ(c.dcpResets, 1u);
    EXPECT_EQ(c.plugs, 2u);
    EXPECT_EQ(c.unplugs, 1u);
}

TEST_F(UsbEmulation, ResetWithoutReturnStaysAway)
{
    auto arvo = m_bus->plug({}, m_dcp);
    arvo->setReturnAfterReset(false);
    startLibusb();
    openAndClaim();
    ASSERT_EQ(rawdcp::exchange(m_handle, m_ci, 0, 3, {}, 0, 1024).error, 0);
    ASSERT_TRUE(arvo->waitFor([](const sim::UsbCounters& c) { return c.unplugs == 1; }, 2s));
    // Waiting well past the 100 ms used for a return shows the device stays away; plugs stays at
    // the first one.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(arvo->present());
    EXPECT_EQ(arvo->counters().plugs, 1u);
}

// ---- velloran-emulator: a separate process owns the bus ----

struct EmulatorRun {
    // -1 when popen fails or the child did not exit normally.
    int status = -1;
    std::string out;
};

// Runs the emulator with these arguments; each line of the child's output
// goes to onLine as it comes.
EmulatorRun runEmulator(const std::string& args, const std::function<void(const std::string&)>& onLine = {})
{
    EmulatorRun r;
    // stderr is discarded, so out holds only what the child printed on stdout.
    const std::string cmd = std::string(EMULATOR_PATH) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[256];
    // fgets reads up to 255 characters, so a longer line reaches onLine in pieces; every piece is
    // still appended to out.
    while (fgets(buf, sizeof buf, p)) {
        r.out += buf;
        if (onLine)
            onLine(buf);
    }
    const int ws = pclose(p);
    // Only a normal exit gives a status; a child ended by a signal leaves -1.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return r;
}

TEST(VelloranEmulator, ChildSeesTheEmulatedInterfaceAndItsExitStatusIsForwarded)
{
    ASSERT_TRUE(requirePreload());
    const std::string probe = std::string(" -- ") + PROBE_PATH;
    // The probe is given vendor and product in hex; finding the device it prints its build and
    // product and exits 0.
    EmulatorRun present = runEmulator("--product-id 0x0102 --firmware-build 4321" + probe + " 2e5a 0102 3000");
    EXPECT_EQ(present.status, 0);
    EXPECT_EQ(present.out, "build=4321 product=0x0102\n");

    EmulatorRun absent = runEmulator("--absent" + probe + " 2e5a 0101 300");
    EXPECT_EQ(absent.status, 3); // the probe's "not found"
}

TEST(VelloranEmulator, PlugAndUnplugCommandsOnTheControlFifoReachTheChild)
{
    ASSERT_TRUE(requirePreload());
    const char* tmp = std::getenv("TMPDIR");
    // A per-process name under TMPDIR keeps parallel runs apart; any leftover FIFO of that name is
    // removed first.
    const std::string fifo = std::string(tmp ? tmp : "/tmp") + "/emulator-control-" + std::to_string(getpid());
    unlink(fifo.c_str());

    EmulatorRun result;
    std::mutex m;
    std::condition_variable cv;
    bool asked = false;
    // The emulator runs on its own thread while this one drives the FIFO; asked turns true once
    // the probe prints a build= line.
    std::thread runner([&] {
        result = runEmulator("--absent --control " + fifo + " -- " + PROBE_PATH + " 2e5a 0101 5000 gone",
                             [&](const std::string& line) {
                                 std::lock_guard<std::mutex> lock(m);
                                 // rfind at position 0 tests for the prefix only.
                                 asked = asked || line.rfind("build=", 0) == 0;
                                 cv.notify_all();
                             });
    });
    // The emulator makes the FIFO and keeps it open for reading.
    int fd = -1;
    const auto deadline = Clock::now() + 5s;
    while (fd < 0 && Clock::now() < deadline) {
        // Opening a FIFO write-only and non-blocking fails until a reader has it open, so this
        // retries every 20 ms for up to 5 s.
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(fd, 0) << "no control FIFO";
    std::this_thread::sleep_for(200ms); // the probe is looking by now
    const char plug[] = "plug\n";
    // After plug, waiting for the build= line shows the child saw the device before it is
    // unplugged.
    EXPECT_EQ(write(fd, plug, sizeof plug - 1), ssize_t(sizeof plug - 1));
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return asked; }));
    }
    const char unplug[] = "unplug\n";
    // After the unplug the probe prints gone and the emulator exits with status 0.
    EXPECT_EQ(write(fd, unplug, sizeof unplug - 1), ssize_t(sizeof unplug - 1));
    close(fd);
    runner.join();
    unlink(fifo.c_str());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "build=1000 product=0x0101\ngone\n");
}

} // namespace
