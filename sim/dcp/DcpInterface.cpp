#include "sim/dcp/DcpInterface.h"

#include "sim/LittleEndian.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {

namespace {

// Wire categories and the request/response record sizes the interface expects.
constexpr uint16_t CAT_SYSTEM = 0;
constexpr uint16_t CAT_PEAK = 1;
constexpr uint16_t CAT_MIXER = 2;
constexpr uint16_t CAT_ROUTER = 3;
constexpr uint16_t CAT_NVM = 4;
constexpr uint16_t CAT_CLOCK = 6;
constexpr uint16_t CAT_APP_SPACE = 0x800;

constexpr size_t SYSTEM_INFO_SIZE = 88;
constexpr size_t PEAK_INFO_SIZE = 4;
constexpr size_t MIXER_INFO_SIZE = 8;
constexpr size_t ROUTER_INFO_SIZE = 12;
constexpr size_t NVM_INFO_SIZE = 16;
constexpr size_t SEGMENT_INFO_SIZE = 24;
constexpr size_t SEGMENT_NAME_SIZE = 16;
constexpr uint8_t ERASE_DONE = 255;

const std::array<uint32_t, 256>& crcTable()
{
    static const std::array<uint32_t, 256> TABLE = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return TABLE;
}

// True when [offset, offset + length) lies within `size`, without overflow.
bool fits(uint64_t offset, uint64_t length, uint64_t size)
{
    return offset <= size && length <= size - offset;
}

} // namespace

DcpInterface::DcpInterface() : m_categories{1, 2, 3, 4, 6, CAT_APP_SPACE}
{
    setNvm(1u << 20, {{"App_Upgrade", 256u * 1024, {}}, {"App_Env", 4u * 1024, {}}, {"Boot", 64u * 1024, {}}});
    m_router[0] = {true, std::vector<uint32_t>(64, 0)};
    m_coefficients.assign(size_t(m_mixer.outputs) * m_mixer.inputs, 0);
    m_peaks.assign(m_peakCount, 0);
}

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
    const size_t capacity = (response && responseSize) ? *responseSize : 0;
    std::vector<uint8_t> reply;
    // A null payload with a length is a transport fault; answer it as a bad length
    // instead of reading through the pointer.
    std::vector<uint8_t> payload;
    int status;
    if (!request && requestSize) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exchanges.push_back({category, command, {}, capacity, DCP_BAD_REQUEST_LENGTH, {}});
        status = DCP_BAD_REQUEST_LENGTH;
    } else {
        payload.assign(request, request + requestSize);
        status = handle(category, command, payload, capacity, reply);
    }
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
        std::lock_guard<std::mutex> lock(m_mutex);
        const Key key{category, command};
        bool failed = false;
        auto fail = m_failFaults.find(key);
        if (fail != m_failFaults.end()) {
            ++fail->second.seen;
            if (fail->second.nth == 0 || fail->second.nth == fail->second.seen) {
                reply.status = fail->second.status;
                failed = true;
            }
        }
        bool reset = false;
        if (!failed) {
            reply = dispatch(category, command, request.data(), request.size(), capacity, reset);
            if (reply.bytes.size() > capacity)
                reply.bytes.resize(capacity);
        }
        auto cut = m_shortFaults.find(key);
        if (cut != m_shortFaults.end() && reply.bytes.size() > cut->second)
            reply.bytes.resize(cut->second);
        auto over = m_overlongFaults.find(key);
        if (over != m_overlongFaults.end())
            reply.bytes.insert(reply.bytes.end(), over->second, OVERLONG_FILL);

        m_exchanges.push_back({category, command, request, capacity, reply.status, reply.bytes});
        if (reset)
            resetCallback = m_onReset;
    }
    response = std::move(reply.bytes);
    if (resetCallback)
        resetCallback();
    return reply.status;
}

DcpInterface::Reply DcpInterface::dispatch(uint16_t category, uint16_t command, const uint8_t* req, size_t size,
                                           size_t capacity, bool& reset)
{
    if (category == CAT_SYSTEM)
        return system(command, req, size, reset);
    if (!m_categories.count(category))
        return {DCP_UNSUPPORTED_CATEGORY, {}};
    switch (category) {
    case CAT_PEAK:
        return peak(command, req, size);
    case CAT_MIXER:
        return mixer(command, req, size);
    case CAT_ROUTER:
        return router(command, req, size);
    case CAT_NVM:
        return nvm(command, req, size, capacity);
    case CAT_CLOCK:
        return clock(command, size);
    case CAT_APP_SPACE:
        return appSpace(command, req, size, capacity);
    default:
        return {DCP_UNKNOWN_COMMAND, {}};
    }
}

DcpInterface::Reply DcpInterface::system(uint16_t command, const uint8_t* req, size_t size, bool& reset)
{
    switch (command) {
    case 0: // flush
        if (size != 0)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        return {};
    case 1: { // supports category: uint16 in, uint8 out
        if (size != 2)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint16_t asked = le::get16(req);
        return {DCP_OK, {uint8_t(asked == CAT_SYSTEM || m_categories.count(asked) ? 1 : 0)}};
    }
    case 2: { // system information
        if (size != 0)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(SYSTEM_INFO_SIZE, 0)};
        le::put16(&r.bytes[8], m_firmwareBuild);
        le::put32(&r.bytes[48], m_vendorId);
        le::put32(&r.bytes[52], m_productId);
        le::put32(&r.bytes[72], m_serial);
        return r;
    }
    case 3: // reset: the interface restarts, dropping a running erase
        if (size != 0)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        ++m_resetCount;
        m_erasing.reset();
        reset = true;
        return {};
    default:
        return {DCP_UNKNOWN_COMMAND, {}};
    }
}

DcpInterface::Reply DcpInterface::peak(uint16_t command, const uint8_t* req, size_t size)
{
    switch (command) {
    case 0: {
        if (size != 0)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(PEAK_INFO_SIZE, 0)};
        le::put16(&r.bytes[0], m_peakCount);
        r.bytes[2] = m_peakBits;
        return r;
    }
    case 1: { // {first u16, count u16, reset u32} -> count x u32
        if (size != 8)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint16_t first = le::get16(req), count = le::get16(req + 2);
        const uint32_t resetFlag = le::get32(req + 4);
        if (!fits(first, count, m_peaks.size()))
            return {DCP_OUT_OF_RANGE, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(size_t(count) * 4)};
        for (size_t i = 0; i < count; ++i)
            le::put32(&r.bytes[i * 4], m_peaks[first + i]);
        // The reset asks for all meters to restart once they have been read.
        if (resetFlag)
            std::fill(m_peaks.begin(), m_peaks.end(), 0);
        return r;
    }
    default:
        return {DCP_UNKNOWN_COMMAND, {}};
    }
}

DcpInterface::Reply DcpInterface::mixer(uint16_t command, const uint8_t* req, size_t size)
{
    const size_t inputs = m_mixer.inputs, outputs = m_mixer.outputs;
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
            return {DCP_BAD_REQUEST_LENGTH, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(MIXER_INFO_SIZE, 0)};
        r.bytes[0] = m_mixer.outputs;
        r.bytes[1] = m_mixer.inputs;
        r.bytes[2] = m_mixer.bitResolution;
        r.bytes[3] = m_mixer.unityShift;
        r.bytes[4] = m_mixer.flags;
        return r;
    }
    case 1: { // {output u8, input u8, count u16} -> count x int16
        if (size != 4)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint8_t out = req[0], in = req[1];
        const uint16_t count = le::get16(req + 2);
        if (!inRange(out, in, count))
            return {DCP_OUT_OF_RANGE, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(size_t(count) * 2)};
        const size_t base = size_t(out) * inputs + in;
        for (size_t i = 0; i < count; ++i)
            le::put16(&r.bytes[i * 2], uint16_t(m_coefficients[base + i]));
        return r;
    }
    case 2: { // {output u8, input u8} + count x int16, count from the length
        if (size < 2 || (size - 2) % 2)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint8_t out = req[0], in = req[1];
        const size_t count = (size - 2) / 2;
        if (!inRange(out, in, count))
            return {DCP_OUT_OF_RANGE, {}};
        const size_t base = size_t(out) * inputs + in;
        for (size_t i = 0; i < count; ++i)
            m_coefficients[base + i] = int16_t(le::get16(req + 2 + i * 2));
        return {};
    }
    default:
        return {DCP_UNKNOWN_COMMAND, {}};
    }
}

DcpInterface::Reply DcpInterface::router(uint16_t command, const uint8_t* req, size_t size)
{
    auto table = [&](uint8_t t) -> RouterTable* { return t < 3 && m_router[t].present ? &m_router[t] : nullptr; };
    switch (command) {
    case 0: {
        if (size != 0)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(ROUTER_INFO_SIZE, 0)};
        for (int t = 0; t < 3; ++t)
            le::put16(&r.bytes[t * 2], uint16_t(m_router[t].routes.size()));
        r.bytes[8] = uint8_t((m_router[1].present ? 0x02 : 0) | (m_router[2].present ? 0x04 : 0));
        return r;
    }
    case 1: { // {first u16, count u8, table u8} -> count x u32
        if (size != 4)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint16_t first = le::get16(req);
        const uint8_t count = req[2];
        RouterTable* t = table(req[3]);
        if (!t || !fits(first, count, t->routes.size()))
            return {DCP_OUT_OF_RANGE, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(size_t(count) * 4)};
        for (size_t i = 0; i < count; ++i)
            le::put32(&r.bytes[i * 4], t->routes[first + i]);
        return r;
    }
    case 2: { // {first u16, table u8, 0 u8} + count x u32, count from the length
        if (size < 4 || (size - 4) % 4)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint16_t first = le::get16(req);
        RouterTable* t = table(req[2]);
        const size_t count = (size - 4) / 4;
        if (!t || !fits(first, count, t->routes.size()))
            return {DCP_OUT_OF_RANGE, {}};
        for (size_t i = 0; i < count; ++i)
            t->routes[first + i] = le::get32(req + 4 + i * 4);
        return {};
    }
    default:
        return {DCP_UNKNOWN_COMMAND, {}};
    }
}

DcpInterface::Reply DcpInterface::nvm(uint16_t command, const uint8_t* req, size_t size, size_t capacity)
{
    auto segment = [&](uint32_t index) -> NvmSegment* {
        return index < m_segments.size() ? &m_segments[index] : nullptr;
    };
    switch (command) {
    case 0: { // global information
        if (size != 0)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(NVM_INFO_SIZE, 0)};
        le::put32(&r.bytes[0], m_nvmSize);
        le::put32(&r.bytes[4], m_reportedSegments ? *m_reportedSegments : uint32_t(m_segments.size()));
        return r;
    }
    case 1: { // segment information: {size u32, u32, char name[16]}
        if (size != 4)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const NvmSegment* s = segment(le::get32(req));
        if (!s)
            return {DCP_OUT_OF_RANGE, {}};
        Reply r{DCP_OK, std::vector<uint8_t>(SEGMENT_INFO_SIZE, 0)};
        le::put32(&r.bytes[0], s->size);
        std::memcpy(r.bytes.data() + 8, s->name.data(), std::min(s->name.size(), SEGMENT_NAME_SIZE));
        return r;
    }
    case 2: { // erase: {segment u32, 0 u32}
        if (size != 8)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint32_t index = le::get32(req);
        if (!segment(index))
            return {DCP_OUT_OF_RANGE, {}};
        if (m_erasing)
            return {DCP_BUSY, {}};
        m_erasing = index;
        m_erasePollsDone = 0;
        return {};
    }
    case 3: { // erase progress: one byte, 255 once the segment is erased
        if (size != 8)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint32_t index = le::get32(req);
        NvmSegment* s = segment(index);
        if (!s)
            return {DCP_OUT_OF_RANGE, {}};
        if (!m_erasing || *m_erasing != index)
            return {DCP_OK, {ERASE_DONE}}; // nothing pending here
        const unsigned polls = std::max(m_erasePolls, 1u);
        unsigned poll = ++m_erasePollsDone;
        if (poll >= polls && !m_eraseNeverFinishes) {
            std::fill(s->bytes.begin(), s->bytes.end(), 0xFF);
            m_erasing.reset();
            return {DCP_OK, {ERASE_DONE}};
        }
        // Polls before the last rise evenly from 0 and stay below 255; a stuck
        // erase repeats the value of the last poll before completion.
        if (polls <= 1)
            return {DCP_OK, {0}};
        poll = std::min(poll, polls - 1);
        return {DCP_OK, {uint8_t(std::min(254u, (poll - 1) * 256 / (polls - 1)))}};
    }
    case 4: { // write: {segment u32, offset u32, 0 u32} + data
        if (size < 12)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        NvmSegment* s = segment(le::get32(req));
        const uint32_t offset = le::get32(req + 4);
        const size_t n = size - 12;
        if (!s || !fits(offset, n, s->bytes.size()))
            return {DCP_OUT_OF_RANGE, {}};
        if (m_erasing)
            return {DCP_BUSY, {}};
        std::copy(req + 12, req + size, s->bytes.begin() + offset);
        if (m_wrongByte && *m_wrongByte >= offset && *m_wrongByte - offset < n)
            s->bytes[*m_wrongByte] = uint8_t(~s->bytes[*m_wrongByte]);
        return {};
    }
    case 5: { // read: {segment u32, offset u32, length u32} -> bytes
        if (size != 12)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const uint32_t index = le::get32(req), offset = le::get32(req + 4);
        // Bounded by the buffer offered as well as by the segment.
        const uint32_t length = uint32_t(std::min<uint64_t>(le::get32(req + 8), capacity));
        if (index == WHOLE_NVM) {
            if (offset > m_nvmSize)
                return {DCP_OUT_OF_RANGE, {}};
            return {DCP_OK, wholeNvm(offset, std::min(length, m_nvmSize - offset))};
        }
        const NvmSegment* s = segment(index);
        if (!s || offset > s->bytes.size())
            return {DCP_OUT_OF_RANGE, {}};
        const size_t n = std::min<size_t>(length, s->bytes.size() - offset);
        return {DCP_OK, std::vector<uint8_t>(s->bytes.begin() + offset, s->bytes.begin() + offset + n)};
    }
    case 6: { // CRC-32: {segment, offset, crc so far, remaining} -> {crc, processed}
        if (size != 16)
            return {DCP_BAD_REQUEST_LENGTH, {}};
        const NvmSegment* s = segment(le::get32(req));
        const uint32_t offset = le::get32(req + 4), crcIn = le::get32(req + 8), remaining = le::get32(req + 12);
        if (!s || !fits(offset, remaining, s->bytes.size()))
            return {DCP_OUT_OF_RANGE, {}};
        const uint32_t n = m_crcNothing ? 0 : std::min(remaining, std::max(m_crcChunk, 1u));
        Reply r{DCP_OK, std::vector<uint8_t>(8, 0)};
        le::put32(&r.bytes[0], crc32(s->bytes.data() + offset, n, crcIn));
        le::put32(&r.bytes[4], n);
        return r;
    }
    default:
        return {DCP_UNKNOWN_COMMAND, {}};
    }
}

DcpInterface::Reply DcpInterface::clock(uint16_t command, size_t size)
{
    if (size != 0 && (command == 2 || command == 4 || command == 5))
        return {DCP_BAD_REQUEST_LENGTH, {}};
    Reply r{DCP_OK, {}};
    switch (command) {
    case 2:
        r.bytes.assign(8, 0);
        le::put32(&r.bytes[0], m_clock2A);
        le::put16(&r.bytes[4], m_clock2B);
        le::put16(&r.bytes[6], m_clock2C);
        return r;
    case 4:
        r.bytes.assign(4, 0);
        le::put32(&r.bytes[0], m_clockStatus);
        return r;
    case 5:
        r.bytes.assign(4, 0);
        le::put32(&r.bytes[0], m_clock5);
        return r;
    default:
        return {DCP_UNKNOWN_COMMAND, {}};
    }
}

DcpInterface::Reply DcpInterface::appSpace(uint16_t command, const uint8_t* req, size_t size, size_t capacity)
{
    if (command != 0)
        return {DCP_UNKNOWN_COMMAND, {}};
    if (size != 8)
        return {DCP_BAD_REQUEST_LENGTH, {}}; // {first byte u32, count u32}
    const uint32_t offset = le::get32(req), count = le::get32(req + 4);
    if (offset > m_appSpace.size())
        return {DCP_OUT_OF_RANGE, {}};
    const size_t n = std::min<size_t>({count, m_appSpace.size() - offset, capacity});
    return {DCP_OK, std::vector<uint8_t>(m_appSpace.begin() + offset, m_appSpace.begin() + offset + n)};
}

std::vector<uint8_t> DcpInterface::wholeNvm(uint32_t offset, uint32_t length) const
{
    // Segments lie back to back from address 0; what they leave free reads erased.
    std::vector<uint8_t> out(length, 0xFF);
    uint64_t base = 0;
    for (const auto& s : m_segments) {
        const uint64_t from = std::max<uint64_t>(base, offset);
        const uint64_t to = std::min<uint64_t>(base + s.bytes.size(), uint64_t(offset) + length);
        if (from < to)
            std::copy(s.bytes.begin() + (from - base), s.bytes.begin() + (to - base), out.begin() + (from - offset));
        base += s.bytes.size();
    }
    return out;
}

NvmSegment* DcpInterface::findSegment(const std::string& name)
{
    for (auto& s : m_segments)
        if (s.name == name)
            return &s;
    return nullptr;
}

const NvmSegment* DcpInterface::findSegment(const std::string& name) const
{
    for (const auto& s : m_segments)
        if (s.name == name)
            return &s;
    return nullptr;
}

// ---------------------------------------------------------------- state

void DcpInterface::setFirmwareBuild(uint16_t build)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_firmwareBuild = build;
}
void DcpInterface::setVendorId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vendorId = id;
}
void DcpInterface::setProductId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_productId = id;
}
void DcpInterface::setSerialNumber(uint32_t serial)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serial = serial;
}
uint32_t DcpInterface::vendorId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vendorId;
}
uint32_t DcpInterface::productId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_productId;
}
void DcpInterface::setSupportedCategories(std::set<uint16_t> categories)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_categories = std::move(categories);
}
void DcpInterface::setCategorySupported(uint16_t category, bool supported)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (supported)
        m_categories.insert(category);
    else
        m_categories.erase(category);
}
std::set<uint16_t> DcpInterface::supportedCategories() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_categories;
}
void DcpInterface::setOnReset(std::function<void()> onReset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onReset = std::move(onReset);
}
unsigned DcpInterface::resetCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resetCount;
}
void DcpInterface::setMaxTransferSize(uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxTransferSize = size;
}
uint32_t DcpInterface::maxTransferSize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxTransferSize;
}

void DcpInterface::setNvm(uint32_t totalSize, std::vector<NvmSegment> segments)
{
    for (auto& s : segments)
        s.bytes.resize(s.size, 0xFF);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nvmSize = totalSize;
    m_segments = std::move(segments);
    m_erasing.reset();
}
uint32_t DcpInterface::nvmSize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nvmSize;
}
std::vector<NvmSegment> DcpInterface::segments() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_segments;
}
std::vector<uint8_t> DcpInterface::segmentData(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const NvmSegment* s = findSegment(name);
    return s ? s->bytes : std::vector<uint8_t>{};
}
bool DcpInterface::setSegmentData(const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    NvmSegment* s = findSegment(name);
    if (!s || !fits(offset, bytes.size(), s->bytes.size()))
        return false;
    std::copy(bytes.begin(), bytes.end(), s->bytes.begin() + offset);
    return true;
}
void DcpInterface::setErasePolls(unsigned polls)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_erasePolls = polls;
}
bool DcpInterface::eraseRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_erasing.has_value();
}
void DcpInterface::setCrcChunk(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_crcChunk = bytes;
}

void DcpInterface::setRouterTable(uint8_t table, std::vector<uint32_t> routes, bool present)
{
    if (table > 2)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_router[table] = {table == 0 || present, std::move(routes)};
}
std::vector<uint32_t> DcpInterface::routerTable(uint8_t table) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return table < 3 ? m_router[table].routes : std::vector<uint32_t>{};
}

void DcpInterface::setMixer(const MixerConfig& config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mixer = config;
    m_coefficients.assign(size_t(config.outputs) * config.inputs, 0);
}
std::vector<int16_t> DcpInterface::mixerCoefficients() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_coefficients;
}
void DcpInterface::setMixerCoefficients(std::vector<int16_t> coefficients)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    coefficients.resize(size_t(m_mixer.outputs) * m_mixer.inputs, 0);
    m_coefficients = std::move(coefficients);
}

void DcpInterface::setPeaks(uint16_t count, uint8_t bitResolution)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peakCount = count;
    m_peakBits = bitResolution;
    m_peaks.assign(count, 0);
}
void DcpInterface::setPeakValues(std::vector<uint32_t> values)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    values.resize(m_peakCount, 0);
    m_peaks = std::move(values);
}
std::vector<uint32_t> DcpInterface::peakValues() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peaks;
}

void DcpInterface::setClockStatus(uint32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clockStatus = status;
}
void DcpInterface::setClockCommand2Reply(uint32_t a, uint16_t b, uint16_t c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock2A = a;
    m_clock2B = b;
    m_clock2C = c;
}
void DcpInterface::setClockCommand5Reply(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock5 = value;
}

void DcpInterface::setAppSpace(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_appSpace = std::move(bytes);
}

// ---------------------------------------------------------------- faults

void DcpInterface::failStatus(uint16_t category, uint16_t command, int status, unsigned nth)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failFaults[{category, command}] = {status, nth, 0};
}
void DcpInterface::shortReply(uint16_t category, uint16_t command, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shortFaults[{category, command}] = bytes;
}
void DcpInterface::overlongReply(uint16_t category, uint16_t command, size_t extraBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_overlongFaults[{category, command}] = extraBytes;
}
void DcpInterface::reportSegmentCount(std::optional<uint32_t> count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reportedSegments = count;
}
void DcpInterface::eraseNeverFinishes(bool never)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eraseNeverFinishes = never;
}
void DcpInterface::crcProcessesNothing(bool nothing)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_crcNothing = nothing;
}
void DcpInterface::storeByteWrongly(std::optional<uint32_t> offset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongByte = offset;
}
void DcpInterface::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wrongByte.reset();
    m_failFaults.clear();
    m_shortFaults.clear();
    m_overlongFaults.clear();
    m_reportedSegments.reset();
    m_eraseNeverFinishes = false;
    m_crcNothing = false;
}

// ---------------------------------------------------------------- record

std::vector<DcpExchange> DcpInterface::exchanges() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exchanges;
}
void DcpInterface::clearExchanges()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_exchanges.clear();
}

} // namespace sim
