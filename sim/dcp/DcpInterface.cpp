/*
 * Simulates a device's DCP command interface for tests. handle takes a category, a command and a
 * request payload, then applies any injected failure, short-reply or overlong-reply fault.
 * Otherwise it dispatches to one handler per category, each reading or changing the simulated
 * state: system information, peak meters, mixer coefficients, router tables, NVM segments with a
 * polled erase, clock replies and an application space. Every exchange is recorded and a status is
 * returned with the reply bytes. All state sits behind one mutex that both command handling and
 * the test setters take, and the reset callback runs only after that mutex is released.
 */
#include "sim/dcp/DcpInterface.h"

#include "sim/WireBytes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {

namespace {

// Wire categories and the request/response record sizes the interface expects.
constexpr uint16_t kCatSystem = 0;
constexpr uint16_t kCatPeak = 1;
constexpr uint16_t kCatMixer = 2;
constexpr uint16_t kCatRouter = 3;
constexpr uint16_t kCatNvm = 4;
constexpr uint16_t kCatClock = 6;
constexpr uint16_t kCatAppSpace = 0x800;

// Reply records are zero-filled to these sizes and only some offsets are written, so every unset
// byte reads as zero.
constexpr size_t kSystemInfoSize = 88;
constexpr size_t kPeakInfoSize = 4;
constexpr size_t kMixerInfoSize = 8;
constexpr size_t kRouterInfoSize = 12;
constexpr size_t kNvmInfoSize = 16;
constexpr size_t kSegmentInfoSize = 24;
constexpr size_t kSegmentNameSize = 16;
// Progress byte of a finished erase; polls before completion report at most 254.
constexpr uint8_t kEraseDone = 255;

const std::array<uint32_t, 256>& crcTable()
{
    // Built once on first use, which C++ static initialisation makes thread-safe: the
    // byte-at-a-time table of the reflected CRC-32, one entry per byte value.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// True when [offset, offset + length) lies within `size`, without overflow.
bool fits(uint64_t offset, uint64_t length, uint64_t size)
{
    // Comparing length with size - offset avoids the wrap-around that offset + length could
    // suffer. Example: offset 10, length 2^64 - 6 and size 20 would wrap to 4 and pass a naive
    // check; here 2^64 - 6 > 10, so it fails. offset == size with length 0 fits.
    return offset <= size && length <= size - offset;
}

} // namespace

// Defaults: categories 1, 2, 3, 4 and 6 plus the application space, and a 1 MiB NVM of three
// segments. Router table 0 is present with 64 zero routes, and tables 1 and 2 are absent. A zeroed
// coefficient matrix and zeroed meters are sized from the members' own defaults.
DcpInterface::DcpInterface() : categories_{1, 2, 3, 4, 6, kCatAppSpace}
{
    setNvm(1u << 20, {{"App_Upgrade", 256u * 1024, {}}, {"App_Env", 4u * 1024, {}}, {"Boot", 64u * 1024, {}}});
    router_[0] = {true, std::vector<uint32_t>(64, 0)};
    coefficients_.assign(size_t(mixer_.outputs) * mixer_.inputs, 0);
    peaks_.assign(peakCount_, 0);
}

// crc is taken and returned without inversion, so a long checksum can be computed in pieces by
// passing each result into the next call, as NVM command 6 replies allow.
uint32_t DcpInterface::crc32(const uint8_t* data, size_t size, uint32_t crc)
{
    const auto& table = crcTable();
    for (size_t i = 0; i < size; ++i)
        crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFF];
    return crc;
}

// ---------------------------------------------------------------- handling

int DcpInterface::handle(uint16_t category, uint16_t command, const uint8_t* request, size_t requestSize,
                         uint8_t* response, size_t* responseSize)
{
    // Without both a buffer and a size pointer the capacity is 0, so every reply is cut to nothing
    // except bytes an overlong fault appends.
    const size_t capacity = (response && responseSize) ? *responseSize : 0;
    std::vector<uint8_t> reply;
    // A null payload with a length is a transport fault; answer it as a bad length
    // instead of reading through the pointer.
    std::vector<uint8_t> payload;
    int status;
    // This path records the exchange itself and bypasses the injected faults and dispatch, so no
    // simulated state changes.
    if (!request && requestSize) {
        std::lock_guard<std::mutex> lock(mutex_);
        exchanges_.push_back({category, command, {}, capacity, kDcpBadRequestLength, {}});
        status = kDcpBadRequestLength;
    } else {
        payload.assign(request, request + requestSize);
        status = handle(category, command, payload, capacity, reply);
    }
    // *responseSize gets the full reply length. That length exceeds what was copied when an
    // overlong fault appended bytes past the capacity, so the caller can see the overrun.
    const size_t copied = std::min(reply.size(), capacity);
    if (response && responseSize && copied != 0)
        std::memcpy(response, reply.data(), copied);
    if (responseSize)
        *responseSize = reply.size();
    return status;
}

int DcpInterface::handle(uint16_t category, uint16_t command, const std::vector<uint8_t>& request, size_t capacity,
                         std::vector<uint8_t>& response)
{
    std::function<void()> resetCallback;
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Key key{category, command};
        bool failed = false;
        // With nth 0 every call fails. Otherwise only the call whose count equals nth fails,
        // counted since failStatus: with nth 2 the first call runs, the second fails and later
        // calls run again. A failed call never reaches dispatch, so it changes no state and its
        // reply starts empty.
        auto fail = failFaults_.find(key);
        if (fail != failFaults_.end()) {
            ++fail->second.seen;
            if (fail->second.nth == 0 || fail->second.nth == fail->second.seen) {
                reply.status = fail->second.status;
                failed = true;
            }
        }
        bool reset = false;
        if (!failed) {
            reply = dispatch(category, command, request.data(), request.size(), capacity, reset);
            // Handlers that bound their data by capacity already fit; this cut covers fixed-size
            // records, such as the 88-byte system information offered a smaller buffer.
            if (reply.bytes.size() > capacity)
                reply.bytes.resize(capacity);
        }
        // Short and overlong faults apply after the capacity cut and to failed calls too; an
        // overlong fault is the only way a reply exceeds capacity.
        auto cut = shortFaults_.find(key);
        if (cut != shortFaults_.end() && reply.bytes.size() > cut->second)
            reply.bytes.resize(cut->second);
        auto over = overlongFaults_.find(key);
        if (over != overlongFaults_.end())
            reply.bytes.insert(reply.bytes.end(), over->second, kOverlongFill);

        // The record holds the status and bytes after faults, which is what the caller is told.
        exchanges_.push_back({category, command, request, capacity, reply.status, reply.bytes});
        if (reset)
            resetCallback = onReset_;
    }
    response = std::move(reply.bytes);
    // Called outside the lock so the callback can call back into this interface without
    // deadlocking on the non-recursive mutex.
    if (resetCallback)
        resetCallback();
    return reply.status;
}

DcpInterface::Reply DcpInterface::dispatch(uint16_t category, uint16_t command, const uint8_t* req, size_t size,
                                           size_t capacity, bool& reset)
{
    // The system category is answered whether or not it is listed. Other categories must be in
    // categories_, and a listed category with no case below gets kDcpUnknownCommand.
    if (category == kCatSystem)
        return system(command, req, size, reset);
    if (!categories_.count(category))
        return {kDcpUnsupportedCategory, {}};
    switch (category) {
    case kCatPeak:
        return peak(command, req, size);
    case kCatMixer:
        return mixer(command, req, size);
    case kCatRouter:
        return router(command, req, size);
    case kCatNvm:
        return nvm(command, req, size, capacity);
    case kCatClock:
        return clock(command, size);
    case kCatAppSpace:
        return appSpace(command, req, size, capacity);
    default:
        return {kDcpUnknownCommand, {}};
    }
}

DcpInterface::Reply DcpInterface::system(uint16_t command, const uint8_t* req, size_t size, bool& reset)
{
    switch (command) {
    case 0: // flush
        if (size != 0)
            return {kDcpBadRequestLength, {}};
        return {};
    case 1: { // supports category: uint16 in, uint8 out
        if (size != 2)
            return {kDcpBadRequestLength, {}};
        const uint16_t asked = rd16(req);
        // Answers 1 for the system category or any category in categories_, and 0 otherwise.
        return {kDcpOk, {uint8_t(asked == kCatSystem || categories_.count(asked) ? 1 : 0)}};
    }
    case 2: { // system information
        if (size != 0)
            return {kDcpBadRequestLength, {}};
        // Only offsets 8, 48, 52 and 72 are filled; every other byte stays zero.
        Reply r{kDcpOk, std::vector<uint8_t>(kSystemInfoSize, 0)};
        wr16(r.bytes, 8, firmwareBuild_);
        wr32(r.bytes, 48, vendorId_);
        wr32(r.bytes, 52, productId_);
        wr32(r.bytes, 72, serial_);
        return r;
    }
    case 3: // reset: the interface restarts, dropping a running erase
        if (size != 0)
            return {kDcpBadRequestLength, {}};
        ++resetCount_;
        // A dropped erase leaves the segment's bytes as they were, because only the completing
        // progress poll fills them with 0xFF.
        erasing_.reset();
        reset = true;
        return {};
    default:
        return {kDcpUnknownCommand, {}};
    }
}

DcpInterface::Reply DcpInterface::peak(uint16_t command, const uint8_t* req, size_t size)
{
    switch (command) {
    case 0: {
        if (size != 0)
            return {kDcpBadRequestLength, {}};
        Reply r{kDcpOk, std::vector<uint8_t>(kPeakInfoSize, 0)};
        wr16(r.bytes, 0, peakCount_);
        r.bytes[2] = peakBits_;
        return r;
    }
    case 1: { // {first u16, count u16, reset u32} -> count x u32
        if (size != 8)
            return {kDcpBadRequestLength, {}};
        const uint16_t first = rd16(req), count = rd16(req + 2);
        const uint32_t resetFlag = rd32(req + 4);
        // count 0 gives an empty reply for any first up to the meter count.
        if (!fits(first, count, peaks_.size()))
            return {kDcpOutOfRange, {}};
        Reply r{kDcpOk, std::vector<uint8_t>(size_t(count) * 4)};
        for (size_t i = 0; i < count; ++i)
            wr32(r.bytes, i * 4, peaks_[first + i]);
        // The reset asks for all meters to restart once they have been read.
        if (resetFlag)
            std::fill(peaks_.begin(), peaks_.end(), 0);
        // The reset flag zeroes every meter, including those outside the range just read.
        return r;
    }
    default:
        return {kDcpUnknownCommand, {}};
    }
}

DcpInterface::Reply DcpInterface::mixer(uint16_t command, const uint8_t* req, size_t size)
{
    const size_t inputs = mixer_.inputs, outputs = mixer_.outputs;
    // Coefficients of a transfer walk the inputs of one output, then the next output.
    auto inRange = [&](uint8_t out, uint8_t in, size_t count) {
        if (count == 0)
            return true;
        if (out >= outputs || in >= inputs)
            return false;
        return fits(size_t(out) * inputs + in, count, outputs * inputs);
    };
    switch (command) {
    case 0: {
        if (size != 0)
            return {kDcpBadRequestLength, {}};
        Reply r{kDcpOk, std::vector<uint8_t>(kMixerInfoSize, 0)};
        r.bytes[0] = mixer_.outputs;
        r.bytes[1] = mixer_.inputs;
        r.bytes[2] = mixer_.bitResolution;
        r.bytes[3] = mixer_.unityShift;
        r.bytes[4] = mixer_.flags;
        return r;
    }
    case 1: { // {output u8, input u8, count u16} -> count x int16
        if (size != 4)
            return {kDcpBadRequestLength, {}};
        const uint8_t out = req[0], in = req[1];
        const uint16_t count = rd16(req + 2);
        if (!inRange(out, in, count))
            return {kDcpOutOfRange, {}};
        Reply r{kDcpOk, std::vector<uint8_t>(size_t(count) * 2)};
        const size_t base = size_t(out) * inputs + in;
        for (size_t i = 0; i < count; ++i)
            wr16(r.bytes, i * 2, uint16_t(coefficients_[base + i]));
        return r;
    }
    case 2: { // {output u8, input u8} + count x int16, count from the length
        // A 2-byte request carries zero coefficients; it is accepted and changes nothing.
        if (size < 2 || (size - 2) % 2)
            return {kDcpBadRequestLength, {}};
        const uint8_t out = req[0], in = req[1];
        const size_t count = (size - 2) / 2;
        if (!inRange(out, in, count))
            return {kDcpOutOfRange, {}};
        const size_t base = size_t(out) * inputs + in;
        for (size_t i = 0; i < count; ++i)
            coefficients_[base + i] = int16_t(rd16(req + 2 + i * 2));
        return {};
    }
    default:
        return {kDcpUnknownCommand, {}};
    }
}

DcpInterface::Reply DcpInterface::router(uint16_t command, const uint8_t* req, size_t size)
{
    // A table index above 2 or an absent table yields null, which the commands answer as out of
    // range.
    auto table = [&](uint8_t t) -> RouterTable* { return t < 3 && router_[t].present ? &router_[t] : nullptr; };
    switch (command) {
    case 0: {
        if (size != 0)
            return {kDcpBadRequestLength, {}};
        Reply r{kDcpOk, std::vector<uint8_t>(kRouterInfoSize, 0)};
        for (int t = 0; t < 3; ++t)
            wr16(r.bytes, t * 2, uint16_t(router_[t].routes.size()));
        // Route counts of all three tables are reported, even for absent tables. Presence of
        // tables 1 and 2 is flagged as 0x02 and 0x04 in byte 8, and table 0 has no flag.
        r.bytes[8] = uint8_t((router_[1].present ? 0x02 : 0) | (router_[2].present ? 0x04 : 0));
        return r;
    }
    case 1: { // {first u16, count u8, table u8} -> count x u32
        if (size != 4)
            return {kDcpBadRequestLength, {}};
        const uint16_t first = rd16(req);
        const uint8_t count = req[2];
        RouterTable* t = table(req[3]);
        if (!t || !fits(first, count, t->routes.size()))
            return {kDcpOutOfRange, {}};
        Reply r{kDcpOk, std::vector<uint8_t>(size_t(count) * 4)};
        for (size_t i = 0; i < count; ++i)
            wr32(r.bytes, i * 4, t->routes[first + i]);
        return r;
    }
    // The write layout differs from the read layout: the table byte sits at offset 2 and the count
    // comes from the length.
    case 2: { // {first u16, table u8, 0 u8} + count x u32, count from the length
        if (size < 4 || (size - 4) % 4)
            return {kDcpBadRequestLength, {}};
        const uint16_t first = rd16(req);
        RouterTable* t = table(req[2]);
        const size_t count = (size - 4) / 4;
        if (!t || !fits(first, count, t->routes.size()))
            return {kDcpOutOfRange, {}};
        for (size_t i = 0; i < count; ++i)
            t->routes[first + i] = rd32(req + 4 + i * 4);
        return {};
    }
    default:
        return {kDcpUnknownCommand, {}};
    }
}

DcpInterface::Reply DcpInterface::nvm(uint16_t command, const uint8_t* req, size_t size, size_t capacity)
{
    auto segment = [&](uint32_t index) -> NvmSegment* {
        return index < segments_.size() ? &segments_[index] : nullptr;
    };
    switch (command) {
    case 0: { // global information
        if (size != 0)
            return {kDcpBadRequestLength, {}};
        Reply r{kDcpOk, std::vector<uint8_t>(kNvmInfoSize, 0)};
        wr32(r.bytes, 0, nvmSize_);
        // A test override can report a segment count that differs from the real list, while
        // segment lookups still use the real list.
        wr32(r.bytes, 4, reportedSegments_ ? *reportedSegments_ : uint32_t(segments_.size()));
        return r;
    }
    case 1: { // segment information: {size u32, u32, char name[16]}
        if (size != 4)
            return {kDcpBadRequestLength, {}};
        const NvmSegment* s = segment(rd32(req));
        if (!s)
            return {kDcpOutOfRange, {}};
        Reply r{kDcpOk, std::vector<uint8_t>(kSegmentInfoSize, 0)};
        wr32(r.bytes, 0, s->size);
        // The name fills bytes 8 to 23: shorter names are zero-padded, longer ones are cut, and a
        // 16-character name has no terminator. Bytes 4 to 7 stay zero.
        std::memcpy(r.bytes.data() + 8, s->name.data(), std::min(s->name.size(), kSegmentNameSize));
        return r;
    }
    case 2: { // erase: {segment u32, 0 u32}
        if (size != 8)
            return {kDcpBadRequestLength, {}};
        const uint32_t index = rd32(req);
        if (!segment(index))
            return {kDcpOutOfRange, {}};
        // Only one erase runs at a time, so even a repeat erase of the same segment is busy.
        // Starting an erase only records the index.
        if (erasing_)
            return {kDcpBusy, {}};
        erasing_ = index;
        erasePollsDone_ = 0;
        return {};
    }
    case 3: { // erase progress: one byte, 255 once the segment is erased
        if (size != 8)
            return {kDcpBadRequestLength, {}};
        const uint32_t index = rd32(req);
        NvmSegment* s = segment(index);
        if (!s)
            return {kDcpOutOfRange, {}};
        if (!erasing_ || *erasing_ != index)
            return {kDcpOk, {kEraseDone}}; // nothing pending here
        // erasePolls_ 0 counts as 1, so the first poll completes the erase.
        const unsigned polls = std::max(erasePolls_, 1u);
        unsigned poll = ++erasePollsDone_;
        if (poll >= polls && !eraseNeverFinishes_) {
            std::fill(s->bytes.begin(), s->bytes.end(), 0xFF);
            erasing_.reset();
            return {kDcpOk, {kEraseDone}};
        }
        // Polls before the last rise evenly from 0 and stay below 255; a stuck
        // erase repeats the value of the last poll before completion.
        if (polls <= 1)
            return {kDcpOk, {0}};
        poll = std::min(poll, polls - 1);
        // Example with polls 4: polls 1, 2 and 3 give 0, 85 and 170, and poll 4 fills the segment
        // with 0xFF and gives 255. If the erase never finishes, poll 5 onward repeat 170. With
        // polls 1 and a stuck erase, every poll gives 0.
        return {kDcpOk, {uint8_t(std::min(254u, (poll - 1) * 256 / (polls - 1)))}};
    }
    case 4: { // write: {segment u32, offset u32, 0 u32} + data
        if (size < 12)
            return {kDcpBadRequestLength, {}};
        NvmSegment* s = segment(rd32(req));
        const uint32_t offset = rd32(req + 4);
        const size_t n = size - 12;
        // The range is checked before the erase state, so an out-of-range write is reported even
        // while busy. Any running erase blocks writes to every segment.
        if (!s || !fits(offset, n, s->bytes.size()))
            return {kDcpOutOfRange, {}};
        if (erasing_)
            return {kDcpBusy, {}};
        std::copy(req + 12, req + size, s->bytes.begin() + offset);
        return {};
    }
    case 5: { // read: {segment u32, offset u32, length u32} -> bytes
        if (size != 12)
            return {kDcpBadRequestLength, {}};
        const uint32_t index = rd32(req), offset = rd32(req + 4);
        // Bounded by the buffer offered as well as by the segment.
        const uint32_t length = uint32_t(std::min<uint64_t>(rd32(req + 8), capacity));
        // The whole-NVM index reads the full nvmSize_ space through wholeNvm. An offset equal to
        // the size, here or for a segment, gives an empty reply rather than an error.
        if (index == kWholeNvm) {
            if (offset > nvmSize_)
                return {kDcpOutOfRange, {}};
            return {kDcpOk, wholeNvm(offset, std::min(length, nvmSize_ - offset))};
        }
        const NvmSegment* s = segment(index);
        if (!s || offset > s->bytes.size())
            return {kDcpOutOfRange, {}};
        const size_t n = std::min<size_t>(length, s->bytes.size() - offset);
        return {kDcpOk, std::vector<uint8_t>(s->bytes.begin() + offset, s->bytes.begin() + offset + n)};
    }
    case 6: { // CRC-32: {segment, offset, crc so far, remaining} -> {crc, processed}
        if (size != 16)
            return {kDcpBadRequestLength, {}};
        const NvmSegment* s = segment(rd32(req));
        const uint32_t offset = rd32(req + 4), crcIn = rd32(req + 8), remaining = rd32(req + 12);
        if (!s || !fits(offset, remaining, s->bytes.size()))
            return {kDcpOutOfRange, {}};
        // crcChunk_ 0 counts as 1. Example: remaining 10000 with a chunk of 4096 processes 4096
        // bytes and reports that count with the running crc, so a request can continue from offset
        // + 4096. The processes-nothing fault reports 0 with the crc unchanged.
        const uint32_t n = crcNothing_ ? 0 : std::min(remaining, std::max(crcChunk_, 1u));
        Reply r{kDcpOk, std::vector<uint8_t>(8, 0)};
        wr32(r.bytes, 0, crc32(s->bytes.data() + offset, n, crcIn));
        wr32(r.bytes, 4, n);
        return r;
    }
    default:
        return {kDcpUnknownCommand, {}};
    }
}

DcpInterface::Reply DcpInterface::clock(uint16_t command, size_t size)
{
    // Commands 2, 4 and 5 reject any payload; every other command is unknown whatever its size.
    if (size != 0 && (command == 2 || command == 4 || command == 5))
        return {kDcpBadRequestLength, {}};
    Reply r{kDcpOk, {}};
    switch (command) {
    case 2:
        r.bytes.assign(8, 0);
        wr32(r.bytes, 0, clock2A_);
        wr16(r.bytes, 4, clock2B_);
        wr16(r.bytes, 6, clock2C_);
        return r;
    case 4:
        r.bytes.assign(4, 0);
        wr32(r.bytes, 0, clockStatus_);
        return r;
    case 5:
        r.bytes.assign(4, 0);
        wr32(r.bytes, 0, clock5_);
        return r;
    default:
        return {kDcpUnknownCommand, {}};
    }
}

DcpInterface::Reply DcpInterface::appSpace(uint16_t command, const uint8_t* req, size_t size, size_t capacity)
{
    if (command != 0)
        return {kDcpUnknownCommand, {}};
    if (size != 8)
        return {kDcpBadRequestLength, {}}; // {first byte u32, count u32}
    const uint32_t offset = rd32(req), count = rd32(req + 4);
    if (offset > appSpace_.size())
        return {kDcpOutOfRange, {}};
    // Bounded by the count asked, the bytes left after offset and the buffer offered; an offset
    // equal to the size gives an empty reply.
    const size_t n = std::min<size_t>({count, appSpace_.size() - offset, capacity});
    return {kDcpOk, std::vector<uint8_t>(appSpace_.begin() + offset, appSpace_.begin() + offset + n)};
}

std::vector<uint8_t> DcpInterface::wholeNvm(uint32_t offset, uint32_t length) const
{
    // Segments lie back to back from address 0; what they leave free reads erased.
    std::vector<uint8_t> out(length, 0xFF);
    uint64_t base = 0;
    for (const auto& s : segments_) {
        const uint64_t from = std::max<uint64_t>(base, offset);
        // Example with the default segments of 256 KiB, 4 KiB and 64 KiB: App_Env covers addresses
        // 262144 to 266239. A read at 262140 of 8 bytes takes the last four bytes of App_Upgrade
        // and the first four of App_Env, and addresses from 331776 up stay 0xFF.
        const uint64_t to = std::min<uint64_t>(base + s.bytes.size(), uint64_t(offset) + length);
        if (from < to)
            std::copy(s.bytes.begin() + (from - base), s.bytes.begin() + (to - base), out.begin() + (from - offset));
        base += s.bytes.size();
    }
    return out;
}

NvmSegment* DcpInterface::findSegment(const std::string& name)
{
    // With duplicate names, the first segment in list order is returned.
    for (auto& s : segments_)
        if (s.name == name)
            return &s;
    return nullptr;
}

const NvmSegment* DcpInterface::findSegment(const std::string& name) const
{
    for (const auto& s : segments_)
        if (s.name == name)
            return &s;
    return nullptr;
}

// ---------------------------------------------------------------- state

void DcpInterface::setFirmwareBuild(uint16_t build)
{
    std::lock_guard<std::mutex> lock(mutex_);
    firmwareBuild_ = build;
}
void DcpInterface::setVendorId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    vendorId_ = id;
}
void DcpInterface::setProductId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    productId_ = id;
}
void DcpInterface::setSerialNumber(uint32_t serial)
{
    std::lock_guard<std::mutex> lock(mutex_);
    serial_ = serial;
}
uint32_t DcpInterface::vendorId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return vendorId_;
}
uint32_t DcpInterface::productId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return productId_;
}
void DcpInterface::setSupportedCategories(std::set<uint16_t> categories)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the whole set; the system category stays answered regardless.
    categories_ = std::move(categories);
}
void DcpInterface::setCategorySupported(uint16_t category, bool supported)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (supported)
        categories_.insert(category);
    else
        categories_.erase(category);
}
std::set<uint16_t> DcpInterface::supportedCategories() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return categories_;
}
void DcpInterface::setOnReset(std::function<void()> onReset)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onReset_ = std::move(onReset);
}
unsigned DcpInterface::resetCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resetCount_;
}
void DcpInterface::setMaxTransferSize(uint32_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    maxTransferSize_ = size;
}
uint32_t DcpInterface::maxTransferSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return maxTransferSize_;
}

void DcpInterface::setNvm(uint32_t totalSize, std::vector<NvmSegment> segments)
{
    // Each segment's bytes are sized to its declared size, so given contents are cut or padded
    // with erased 0xFF. This runs before locking because the vector is still local.
    for (auto& s : segments)
        s.bytes.resize(s.size, 0xFF);
    std::lock_guard<std::mutex> lock(mutex_);
    nvmSize_ = totalSize;
    segments_ = std::move(segments);
    // Replacing the segments cancels any running erase, whose index may no longer exist.
    erasing_.reset();
}
uint32_t DcpInterface::nvmSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nvmSize_;
}
std::vector<NvmSegment> DcpInterface::segments() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_;
}
std::vector<uint8_t> DcpInterface::segmentData(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const NvmSegment* s = findSegment(name);
    return s ? s->bytes : std::vector<uint8_t>{};
}
bool DcpInterface::setSegmentData(const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    NvmSegment* s = findSegment(name);
    // Returns false for an unknown name or a range past the segment's end, writing nothing.
    if (!s || !fits(offset, bytes.size(), s->bytes.size()))
        return false;
    std::copy(bytes.begin(), bytes.end(), s->bytes.begin() + offset);
    return true;
}
void DcpInterface::setErasePolls(unsigned polls)
{
    std::lock_guard<std::mutex> lock(mutex_);
    erasePolls_ = polls;
}
bool DcpInterface::eraseRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return erasing_.has_value();
}
void DcpInterface::setCrcChunk(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    crcChunk_ = bytes;
}

void DcpInterface::setRouterTable(uint8_t table, std::vector<uint32_t> routes, bool present)
{
    if (table > 2)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Indexes above 2 are ignored, and table 0 is always marked present whatever `present` says.
    router_[table] = {table == 0 || present, std::move(routes)};
}
std::vector<uint32_t> DcpInterface::routerTable(uint8_t table) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return table < 3 ? router_[table].routes : std::vector<uint32_t>{};
}

void DcpInterface::setMixer(const MixerConfig& config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_ = config;
    // A new mixer shape resets every coefficient to zero.
    coefficients_.assign(size_t(config.outputs) * config.inputs, 0);
}
std::vector<int16_t> DcpInterface::mixerCoefficients() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return coefficients_;
}
void DcpInterface::setMixerCoefficients(std::vector<int16_t> coefficients)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Padded with zeros or cut to outputs by inputs, so the matrix keeps the size the range checks
    // assume.
    coefficients.resize(size_t(mixer_.outputs) * mixer_.inputs, 0);
    coefficients_ = std::move(coefficients);
}

void DcpInterface::setPeaks(uint16_t count, uint8_t bitResolution)
{
    std::lock_guard<std::mutex> lock(mutex_);
    peakCount_ = count;
    peakBits_ = bitResolution;
    // Changing the meter count zeroes all meters.
    peaks_.assign(count, 0);
}
void DcpInterface::setPeakValues(std::vector<uint32_t> values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Padded with zeros or cut to peakCount_ so reads stay within the meters.
    values.resize(peakCount_, 0);
    peaks_ = std::move(values);
}
std::vector<uint32_t> DcpInterface::peakValues() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return peaks_;
}

void DcpInterface::setClockStatus(uint32_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clockStatus_ = status;
}
void DcpInterface::setClockCommand2Reply(uint32_t a, uint16_t b, uint16_t c)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock2A_ = a;
    clock2B_ = b;
    clock2C_ = c;
}
void DcpInterface::setClockCommand5Reply(uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    clock5_ = value;
}

void DcpInterface::setAppSpace(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    appSpace_ = std::move(bytes);
}

// ---------------------------------------------------------------- faults

void DcpInterface::failStatus(uint16_t category, uint16_t command, int status, unsigned nth)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting a failure restarts its call count at zero, so nth counts from the next call.
    failFaults_[{category, command}] = {status, nth, 0};
}
void DcpInterface::shortReply(uint16_t category, uint16_t command, size_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replies longer than this are cut to this many bytes.
    shortFaults_[{category, command}] = bytes;
}
void DcpInterface::overlongReply(uint16_t category, uint16_t command, size_t extraBytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // These extra bytes of kOverlongFill go after the capacity cut.
    overlongFaults_[{category, command}] = extraBytes;
}
void DcpInterface::reportSegmentCount(std::optional<uint32_t> count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reportedSegments_ = count;
}
void DcpInterface::eraseNeverFinishes(bool never)
{
    std::lock_guard<std::mutex> lock(mutex_);
    eraseNeverFinishes_ = never;
}
void DcpInterface::crcProcessesNothing(bool nothing)
{
    std::lock_guard<std::mutex> lock(mutex_);
    crcNothing_ = nothing;
}
void DcpInterface::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes every injected fault but leaves the simulated state, the reset count and the
    // exchange record.
    failFaults_.clear();
    shortFaults_.clear();
    overlongFaults_.clear();
    reportedSegments_.reset();
    eraseNeverFinishes_ = false;
    crcNothing_ = false;
}

// ---------------------------------------------------------------- record

std::vector<DcpExchange> DcpInterface::exchanges() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so later exchanges do not change it.
    return exchanges_;
}
void DcpInterface::clearExchanges()
{
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_.clear();
}

} // namespace sim
