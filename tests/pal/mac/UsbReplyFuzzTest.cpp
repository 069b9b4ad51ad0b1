// A bounded fuzz run of what the USB transport itself reads from an
// interface: the global information, the header of every DCP response (class
// request 3) and the words on the interrupt endpoint. The real USBDevice and
// libusb talk to the emulated interface, which answers correctly and then has
// some of its replies changed on the way out (cut, lengthened, bits flipped,
// header fields set to edge values, replaced by noise or by the previous
// reply, stalled) and some of its interrupt packets changed (notification
// bits added, cut, lengthened), with packets of any length and content sent
// between exchanges. Every call must end in a result or a std::exception with
// a message: no crash, no sanitizer report, no hang.
//
// Each case has its own seed, printed on failure; VELLORAN_FUZZ_SEED=<seed>
// runs that case alone.
#include "tests/pal/mac/UsbDeviceFixture.h"
#include "tests/support/FuzzRng.h"

#include <climits>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace usbtest;

namespace {

constexpr uint64_t BASE_SEED = 0x05BF022u;
constexpr unsigned CASES = 40;
constexpr unsigned STEPS_PER_CASE = 12;

using fuzz::Rng;

void put(std::vector<uint8_t>& bytes, size_t offset, size_t width, uint32_t value)
{
    for (size_t i = 0; i < width && offset + i < bytes.size(); ++i)
        bytes[offset + i] = uint8_t(value >> (8 * i));
}

uint32_t get(const std::vector<uint8_t>& bytes, size_t offset, size_t width)
{
    uint32_t value = 0;
    for (size_t i = 0; i < width && offset + i < bytes.size(); ++i)
        value |= uint32_t(bytes[offset + i]) << (8 * i);
    return value;
}

// The words an interrupt packet's first four bytes are read as (missing
// bytes zero).
uint32_t wordOf(const std::vector<uint8_t>& packet)
{
    return get(packet, 0, 4);
}

uint32_t edgeWord(Rng& rng)
{
    return rng.pick<uint32_t>({0u, 1u, DCP_NOTIFY_CLOCK_LOCK, DCP_NOTIFY_CLOCK_LOCK | 1u, 0x200000u, 0x200001u,
                               DCP_NOTIFY_USER_MASK, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, uint32_t(rng.next())});
}

// Changes the interface's replies and interrupt packets, each from a stream
// of its own: what the emulation's worker thread draws does not depend on how
// the test thread's draws fell, so a case replays alone as it ran.
struct Mutator {
    Rng rng{0};
    unsigned percent = 0;
    std::vector<uint8_t> previous;

    // A global-information reply or a DCP response.
    void reply(uint8_t request, std::vector<uint8_t>& bytes)
    {
        if (percent != 0 && rng.chance(percent)) {
            for (unsigned steps = 1 + unsigned(rng.below(3)); steps > 0; --steps)
                mutate(request, bytes);
        }
        previous = bytes;
    }

    void mutate(uint8_t request, std::vector<uint8_t>& bytes)
    {
        switch (rng.below(9)) {
        case 0: // cut short, often inside the header
            bytes.resize(rng.chance(50) ? rng.below(std::min<size_t>(bytes.size(), 20) + 1)
                                        : rng.below(bytes.size() + 1));
            break;
        case 1: // lengthened
            fuzz::lengthen(rng, bytes, 24);
            break;
        case 2: // bits flipped
            fuzz::flipBits(rng, bytes);
            break;
        case 3:
        case 4:
        case 5: // a field the host reads set to an edge value
            if (request == 0)
                put(bytes, 16, 4,
                    rng.pick<uint32_t>(
                        {0u, 1u, 11u, 12u, 13u, 0xFFEFu, 0xFFF0u, 0x10000u, 0xFFFFFFFFu, uint32_t(rng.next())}));
            else
                header(bytes);
            break;
        case 6: // noise of any length
            bytes.resize(rng.below(bytes.size() + 40));
            for (auto& b : bytes)
                b = uint8_t(rng.next());
            break;
        case 7: // the previous reply again
            bytes = previous;
            break;
        default: // nothing at all
            bytes.clear();
            break;
        }
    }

    // One field of a DCP response header.
    void header(std::vector<uint8_t>& bytes)
    {
        const size_t carried = bytes.size() > 16 ? bytes.size() - 16 : 0;
        switch (rng.below(4)) {
        case 0: { // opcode
            const uint32_t opcode = get(bytes, 0, 4);
            put(bytes, 0, 4,
                rng.pick<uint32_t>({opcode + 1, opcode - 1, opcode ^ 0x1000u, opcode | 0x1000000u, 0u, 0xFFFFFFFFu,
                                    uint32_t(rng.next())}));
            break;
        }
        case 1: // payload length
            put(bytes, 4, 2,
                rng.pick<uint32_t>({0u, uint32_t(carried), uint32_t(carried + 1), uint32_t(carried - 1),
                                    uint32_t(carried + 16), 0xFFFFu, uint32_t(rng.next())}));
            break;
        case 2: { // sequence
            const uint32_t sequence = get(bytes, 6, 2);
            put(bytes, 6, 2, rng.pick<uint32_t>({sequence + 1, sequence - 1, 0u, 0xFFFFu, uint32_t(rng.next())}));
            break;
        }
        default: // status, or the reserved word
            put(bytes, rng.chance(75) ? 8 : 12, 4,
                rng.pick<uint32_t>({0u, 1u, 5u, 6u, 10u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, uint32_t(rng.next())}));
            break;
        }
    }

    // An acknowledgement (or notify word) on its way out. Only a few lose
    // their acknowledgement bit: each of those costs the host its whole wait.
    void interrupt(std::vector<uint8_t>& packet)
    {
        if (percent == 0 || !rng.chance(percent))
            return;
        switch (rng.below(20)) {
        case 0: // the acknowledgement lost in the word
            put(packet, 0, 1, get(packet, 0, 1) & ~1u);
            break;
        case 1: // a packet of nothing
            packet.clear();
            break;
        case 2:
        case 3:
        case 4: // cut, bit 0 kept
            packet.resize(1 + rng.below(packet.size()));
            break;
        case 5:
        case 6: // lengthened beyond the host's buffer
            fuzz::lengthen(rng, packet, 16);
            break;
        case 7:
        case 8: // bytes the host does not read
            for (size_t i = 4; i < packet.size(); ++i)
                packet[i] = uint8_t(rng.next());
            break;
        default: // notification bits with it
            put(packet, 0, 4, wordOf(packet) | (edgeWord(rng) & ~1u));
            break;
        }
    }
};

// The requests a host reads with, well formed (the emulated interface
// answers them in full) or not; none that resets the interface or writes.
struct Request {
    uint16_t category, command;
    std::vector<uint8_t> payload;
};

Request pickRequest(Rng& rng, unsigned limit)
{
    auto bytes = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
    const uint8_t count = rng.pick<uint8_t>({0, 1, 4, 16});
    switch (rng.below(14)) {
    case 0:
        return {0, 0, {}};
    case 1:
        return {0, 1, bytes({uint8_t(rng.below(8)), 0})};
    case 2:
        return {0, 2, {}};
    case 3:
        return {1, 0, {}};
    case 4:
        return {1, 1, bytes({0, 0, count, 0, 0, 0, 0, 0})};
    case 5:
        return {2, 0, {}};
    case 6:
        return {2, 1, bytes({0, 0, count, 0})};
    case 7:
        return {3, 0, {}};
    case 8:
        return {3, 1, bytes({0, 0, count, 0})};
    case 9:
        return {4, 0, {}};
    case 10:
        return {4, 1, bytes({0, 0, 0, 0})};
    case 11:
        return {4, 5, bytes({0, 0, 0, 0, 0, 0, 0, 0, count, 0, 0, 0})};
    case 12:
        return {6, uint16_t(rng.pick<int>({2, 4, 5})), {}};
    default: { // anything, of any length up to a little beyond the limit, in a
               // category the interface does not have (the opcode keeps 12 bits)
        Request r{uint16_t(rng.pick<int>({7, 9, 0xFFF, 0x1007, int(7 + rng.below(0xFF9))})),
                  uint16_t(rng.below(0x10000)), std::vector<uint8_t>(rng.below(std::min<size_t>(limit, 64) + 3))};
        for (auto& b : r.payload)
            b = uint8_t(rng.next());
        return r;
    }
    }
}

class UsbReplyFuzz : public UsbDeviceFixture {
protected:
    // Runs one call: a result or a std::exception with a message is fine.
    template<typename Body> void call(const char* what, Body body)
    {
        try {
            body();
        } catch (const std::exception& e) {
            if (e.what() == nullptr || *e.what() == 0)
                ADD_FAILURE() << what << ": an exception without a message";
        } catch (...) {
            ADD_FAILURE() << what << ": an exception that is not a std::exception";
        }
    }

    void runCase(uint64_t seed)
    {
        Rng rng(seed);
        m_iface->clearFaults();
        m_dcp->clearFaults();
        // The global information: mostly sizes the transport takes (0: the
        // DCP side's own), now and then a reply cut short or a size beyond
        // either end.
        if (rng.chance(20)) {
            const size_t length = rng.pick<size_t>({0, 19, 20, 24, rng.below(25)});
            m_iface->setGlobalInfo(length, rng.pick<uint32_t>({0u, 12u, 13u, 4081u, 4096u, 0xFFEFu, 0xFFF0u,
                                                               0xFFFFFFFFu, uint32_t(rng.next())}));
        } else {
            m_iface->setGlobalInfo(24, rng.pick<uint32_t>({0u, 13u, 64u, 1024u, 4080u}));
        }

        // The emulation's worker thread owns the mutator from here to
        // clearFaults.
        auto mutator = std::make_shared<Mutator>();
        mutator->rng = Rng(rng.next());
        mutator->percent = rng.pick<unsigned>({0, 5, 20, 50});
        m_iface->rewriteReplies([mutator](uint8_t request, std::vector<uint8_t>& bytes) {
            if (request == 0 && !mutator->rng.chance(30))
                return;
            mutator->reply(request, bytes);
        });
        m_iface->rewriteInterrupts([mutator](std::vector<uint8_t>& packet) { mutator->interrupt(packet); });

        m_usb = &m_harness->newDevice();
        m_usb->setDelegate(&m_delegate);
        bool started = false;
        call("initialise", [&] {
            m_usb->initialise();
            started = true;
        });
        if (started) {
            const unsigned limit = m_usb->maxTransferSize();
            EXPECT_GE(limit, DeviceBase::MIN_TRANSFER_SIZE);
            EXPECT_LE(limit, Pal::USBDevice::MAX_USB_TRANSFER_SIZE);
            for (unsigned step = 0; step < STEPS_PER_CASE; ++step)
                this->step(rng, limit);
        }
        call("shutdown", [&] { m_usb->shutdown(); });
        m_iface->clearFaults();
    }

    void step(Rng& rng, unsigned limit)
    {
        switch (rng.below(10)) {
        case 0:
            packet(rng);
            break;
        case 1:
            call("sendDeviceNotifications", [&] { notifications(); });
            break;
        case 2:
            call("flushDcp", [&] { m_usb->flushDcp(); });
            break;
        case 3: // a response stalled
            m_iface->stallNextClassRequest(3);
            exchange(rng, limit);
            break;
        default:
            exchange(rng, limit);
            break;
        }
        EXPECT_EQ(m_usb->pendingNotifications() & 1u, 0u) << "an acknowledgement taken for a notification";
    }

    // One exchange: the reply fits the buffer given (the buffer is exactly its
    // capacity, so a copy beyond it is a sanitizer report).
    void exchange(Rng& rng, unsigned limit)
    {
        const Request request = pickRequest(rng, limit);
        const size_t capacity = rng.pick<size_t>({0, 1, 4, 88, limit, size_t(limit) + 100});
        std::vector<uint8_t> buffer(capacity);
        const bool noBuffer = rng.chance(10), noSize = rng.chance(10);
        size_t size = capacity;
        call("dcpCommand", [&] {
            m_usb->dcpCommand(request.category, request.command, request.payload.data(), request.payload.size(),
                              noBuffer ? nullptr : buffer.data(), noSize ? nullptr : &size);
            if (!noSize) {
                EXPECT_LE(size, noBuffer ? 0 : capacity) << "a reply longer than the buffer it went into";
            }
        });
    }

    // A packet of any length and content on the interrupt endpoint: its
    // notification bits (the first four bytes, missing ones zero, without
    // bit 0) are collected.
    void packet(Rng& rng)
    {
        std::vector<uint8_t> bytes;
        if (rng.chance(50)) {
            bytes.resize(8);
            put(bytes, 0, 4, edgeWord(rng));
        } else {
            bytes.resize(rng.below(12));
            for (auto& b : bytes)
                b = uint8_t(rng.next());
        }
        const uint32_t expected = wordOf(bytes) & ~1u;
        m_iface->sendInterruptPacket(bytes);
        if (expected != 0) {
            EXPECT_TRUE(eventually([&] { return (m_usb->pendingNotifications() & expected) == expected; }, 1000ms))
                << "notification bits " << std::hex << expected << " not collected";
        }
    }

    // Hands the collected bits over as the manager's work thread does: a
    // user bit reaches the delegate with the whole word.
    void notifications()
    {
        const uint32_t pending = m_usb->pendingNotifications();
        const size_t before = m_delegate.masks().size();
        m_usb->sendDeviceNotifications();
        const auto masks = m_delegate.masks();
        if ((pending & DCP_NOTIFY_USER_MASK) != 0) {
            ASSERT_GT(masks.size(), before);
            EXPECT_EQ(masks.back() & pending, pending);
        }
        for (size_t i = before; i < masks.size(); ++i) {
            EXPECT_NE(masks[i] & DCP_NOTIFY_USER_MASK, 0u);
            EXPECT_EQ(masks[i] & 1u, 0u);
        }
    }
};

TEST_F(UsbReplyFuzz, EveryReplyAndInterruptWordGivesAResultOrAClearError)
{
    plug();
    const std::vector<uint64_t> seeds = fuzz::runSeeds(BASE_SEED, CASES);
    for (uint64_t seed : seeds) {
        SCOPED_TRACE("replay with VELLORAN_FUZZ_SEED=" + std::to_string(seed));
        runCase(seed);
        if (HasFailure())
            break;
    }
}

} // namespace
