/*
 * Implements the Pal::Device operations on top of the transport's dcpCommand and maxTransferSize.
 * initialise may run only once from the New state: it probes which categories the device supports,
 * then caches the system, router, mixer, peak and NVM info that the later queries simply read.
 * Bulk router, mixer, peak and NVM operations split their work into exchanges no larger than
 * maxTransferSize, each a fixed header from pal/Dcp.h followed by data. NVM operations check every
 * status and byte count, throw on any mismatch, and report 0 to 100 percent through the delegate.
 * shutdown may run any number of times and unmounts only on the first.
 */
#include "pal/DeviceBase.h"

#include "pal/Trace.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <zlib.h>

namespace {

// Trace point ids passed to Pal::trace with TRACE_FILE_DEVICE_BASE; they count up from 1 in
// declaration order.
enum TracePoint : unsigned {
    TP_INITIALISE_ENTRY = 1,
    TP_INITIALISE_EXIT,
    TP_SHUTDOWN_ENTRY,
    TP_SHUTDOWN_EXIT,
    TP_FLUSH_ENTRY,
    TP_PROBE_FAILED,
    TP_NVM_INFO_REFUSED,
    TP_INITIALISE_FAILED,
    TP_NVM_SEGMENTS_REFUSED,
};

// The value getSegmentIndex returns when no name matches.
constexpr unsigned NO_SEGMENT = 0xFFFFFFFFu;

// Builds the byte-at-a-time lookup table: each entry is its index shifted right eight times,
// folding in the polynomial constant whenever the low bit is 1. Being constexpr, it can be filled
// at compile time.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
        table[n] = c;
    }
    return table;
}

// Integer percentage that cannot overflow for segments of any size.
unsigned percentOf(uint64_t done, uint64_t total)
{
    // The 64-bit product keeps the multiply from wrapping: 50,000,000 of 100,000,000 gives
    // 5,000,000,000 / 100,000,000 = 50, where 32 bits would wrap. A total of 0 counts as 100.
    return total == 0 ? 100u : static_cast<unsigned>(done * 100u / total);
}

std::string withStatus(const char* prefix, int status)
{
    return std::string(prefix) + std::to_string(status);
}

// Fails an NVM exchange that the device refused or answered with the wrong
// number of bytes: a flash write that did not happen must never be reported
// as finished.
void checkNvmExchange(const char* what, int status, size_t received = 0, size_t expected = 0)
{
    // With only a status given, received and expected both default to 0, so the length test always
    // passes; writes and the erase request use this form.
    if (status != 0)
        throw std::runtime_error(std::string(what) + " failed with status " + std::to_string(status));
    if (received != expected)
        throw std::runtime_error(std::string(what) + " returned " + std::to_string(received) + " bytes, expected " +
                                 std::to_string(expected));
}

} // namespace

// The table computed by makeCrcTable, kept as a static member of DeviceBase.
const std::array<uint32_t, 256> DeviceBase::crc32Lookup = makeCrcTable();

// zlib runs the same steps over the same table, only with the register
// inverted before and after: inverting around its call leaves the device's
// function, chained from `crc`. zlib answers a null buffer with its own
// initial value, so no bytes leave `crc` as it is without calling it.
uint32_t DeviceBase::crc32(const unsigned char* data, size_t size, uint32_t crc)
{
    if (size == 0)
        return crc;
    return ~static_cast<uint32_t>(::crc32_z(~crc, data, size));
}

// ---- life cycle ------------------------------------------------------------

void DeviceBase::initialise()
{
    // Traces entry and exit around the whole start-up, so an entry with no exit marks a start-up
    // that threw.
    Pal::trace(Pal::TRACE_FUNCTION, Pal::TRACE_FILE_DEVICE_BASE, TP_INITIALISE_ENTRY, Pal::traceArg(this));
    uint32_t expected = New;
    // Only a device still in New moves on. A start-up that throws part-way leaves the state at
    // Initialising, so calling initialise again also throws.
    if (!m_state.compare_exchange_strong(expected, Initialising))
        throw std::runtime_error("Trying to re-initialise a device");

    // Every chunk loop needs room for data behind its header.
    const unsigned transferSize = maxTransferSize();
    // Checked before any exchange, since every cache call below sends a DCP request.
    if (transferSize < MIN_TRANSFER_SIZE) {
        Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_DEVICE_BASE, TP_INITIALISE_FAILED, transferSize);
        throw std::runtime_error("Device reports a maximum transfer size of " + std::to_string(transferSize) +
                                 " bytes, too small for DCP (at least " + std::to_string(MIN_TRANSFER_SIZE) +
                                 " needed)");
    }

    // Must run first: the router, mixer, peak and NVM caches each ask supportsDcpCategory and skip
    // the category when the answer is no.
    cacheDcpSupport();
    cacheSystemInfo();
    cacheRouterInfo();
    cacheMixerInfo();
    cachePeakInfo();
    cacheNvmInfo();

    // The delegate is mounted only after every cache is filled, so its callbacks can already query
    // the device.
    if (Pal::DeviceDelegate* d = delegate()) {
        m_mountSent = true;
        d->mount();
    }
    m_state = Initialised;
    Pal::trace(Pal::TRACE_FUNCTION, Pal::TRACE_FILE_DEVICE_BASE, TP_INITIALISE_EXIT, Pal::traceArg(this));
}

void DeviceBase::shutdown()
{
    Pal::trace(Pal::TRACE_FUNCTION, Pal::TRACE_FILE_DEVICE_BASE, TP_SHUTDOWN_ENTRY, Pal::traceArg(this));
    // exchange returns the previous state, so only the first shutdown unmounts; later calls change
    // nothing.
    if (m_state.exchange(ShutDown) != ShutDown) {
        if (Pal::DeviceDelegate* d = delegate())
            d->unmount();
    }
    Pal::trace(Pal::TRACE_FUNCTION, Pal::TRACE_FILE_DEVICE_BASE, TP_SHUTDOWN_EXIT, Pal::traceArg(this));
}

void DeviceBase::cacheDcpSupport()
{
    // Probes categories 1 to 8 one request at a time; the system category and any category outside
    // 1–8 are never put in m_support.
    for (unsigned short category = DCP_CAT_PEAK; category <= DCP_CAT_DD2_MIDI; ++category) {
        bool supported = false;
        try {
            uint8_t answer = 0;
            size_t answerSize = sizeof(answer);
            const uint16_t request = category;
            const int status = dcpCommand(DCP_CAT_SYSTEM, DCP_SYSTEM_SUPPORTS_CATEGORY, &request, sizeof(request),
                                          &answer, &answerSize);
            // A category counts as supported only if the status is 0, at least one byte came back
            // and that byte is non-zero; a thrown probe leaves it unsupported, and the loop goes
            // on to the next category.
            supported = status == 0 && answerSize >= 1 && answer != 0;
        } catch (const std::exception& e) {
            Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_DEVICE_BASE, TP_PROBE_FAILED, category);
            std::cerr << "Error requesting whether device supports " << dcp_category_name[category] << ": " << e.what()
                      << std::endl;
        }
        m_support[category] = supported;
    }
}

void DeviceBase::cacheSystemInfo()
{
    size_t size = sizeof(m_systemInfo);
    // Unlike the other caches, a failure here stops initialise, since the firmware build, ids and
    // serial number all come from this record.
    const int status = dcpCommand(DCP_CAT_SYSTEM, DCP_SYSTEM_GET_INFO, nullptr, 0, &m_systemInfo, &size);
    if (status != 0)
        throw std::runtime_error(withStatus("Error getting system info: ", status));
}

void DeviceBase::cacheRouterInfo()
{
    if (!routerIsSupported())
        return;
    size_t size = sizeof(m_routerInfo);
    const int status = dcpCommand(DCP_CAT_ROUTER, DCP_ROUTER_GET_INFO, nullptr, 0, &m_routerInfo, &size);
    if (status != 0)
        throw std::runtime_error(withStatus("Error getting router capabilities: ", status));
}

void DeviceBase::cacheMixerInfo()
{
    if (!mixerIsSupported())
        return;
    size_t size = sizeof(m_mixerInfo);
    dcpCommand(DCP_CAT_MIXER, DCP_MIXER_GET_INFO, nullptr, 0, &m_mixerInfo, &size);
}

void DeviceBase::cachePeakInfo()
{
    if (!peakIsSupported())
        return;
    size_t size = sizeof(m_peakInfo);
    dcpCommand(DCP_CAT_PEAK, DCP_PEAK_GET_INFO, nullptr, 0, &m_peakInfo, &size);
}

void DeviceBase::cacheNvmInfo()
{
    // Zeroed first, so an NVM that is unsupported, refused or whose info request fails leaves a
    // size and count of 0.
    m_nvmInfo = DCP_NVM_GLOBAL_INFO_OUT{};
    if (!isNvmSupported())
        return;

    DCP_NVM_GLOBAL_INFO_OUT info{};
    size_t size = sizeof(info);
    if (dcpCommand(DCP_CAT_NVM, DCP_NVM_GET_INFO, nullptr, 0, &info, &size) != 0)
        return;

    // The count comes from the device: a table larger than any real flash
    // could hold, or with more segments than bytes, is refused rather than
    // read, and the device then has no segments.
    if (info.numSegments > MAX_NVM_SEGMENTS || info.numSegments > info.size) {
        Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_DEVICE_BASE, TP_NVM_INFO_REFUSED, info.numSegments, info.size);
        std::cerr << "Device reports " << info.numSegments << " NVM segments in " << info.size
                  << " bytes; ignoring its segment table" << std::endl;
        m_segments.clear();
        return;
    }
    // Filled as a local and moved into m_segments only after both checks pass, so a refused table
    // never becomes visible.
    std::vector<tcat::DCP_NVM_INFO_OUT> segments(info.numSegments, tcat::DCP_NVM_INFO_OUT{});
    uint64_t largestSegment = 0;
    for (uint32_t index = 0; index < info.numSegments; ++index) {
        size_t entrySize = sizeof(tcat::DCP_NVM_INFO_OUT);
        // The segment index goes out as a bare 32-bit word, not as a DCP_NVM_SEGMENT_IN.
        dcpCommand(DCP_CAT_NVM, DCP_NVM_GET_SEGMENT_INFO, &index, sizeof(index), &segments[index], &entrySize);
        segments[index].name[15] = 0;
        largestSegment = std::max<uint64_t>(largestSegment, segments[index].size);
    }
    // A segment larger than the whole flash is refused the same way, before
    // any read or CRC trusts its size. (Segments may overlap, so their sizes
    // are not added up.)
    if (largestSegment > info.size) {
        Pal::trace(Pal::TRACE_ERROR, Pal::TRACE_FILE_DEVICE_BASE, TP_NVM_SEGMENTS_REFUSED, largestSegment, info.size);
        std::cerr << "Device reports an NVM segment of " << largestSegment << " bytes in " << info.size
                  << " bytes; ignoring its segment table" << std::endl;
        m_segments.clear();
        return;
    }
    m_nvmInfo = info;
    m_segments = std::move(segments);
}

// ---- simple queries --------------------------------------------------------

void DeviceBase::setDelegate(Pal::DeviceDelegate* d)
{
    // Stored with release ordering, since the delegate pointer is atomic and may be read from
    // another thread.
    m_delegate.store(d, std::memory_order_release);
}

bool DeviceBase::supportsDcpCategory(unsigned short category) const
{
    // find does not insert, so a category that was never probed simply reads as unsupported.
    auto it = m_support.find(category);
    return it != m_support.end() && it->second;
}

void DeviceBase::resetDevice()
{
    dcpCommand(DCP_CAT_SYSTEM, DCP_SYSTEM_RESET, nullptr, 0, nullptr, nullptr);
}

void DeviceBase::flushDcp()
{
    Pal::trace(Pal::TRACE_FUNCTION, Pal::TRACE_FILE_DEVICE_BASE, TP_FLUSH_ENTRY, Pal::traceArg(this));
    dcpCommand(DCP_CAT_SYSTEM, DCP_SYSTEM_FLUSH, nullptr, 0, nullptr, nullptr);
}

unsigned DeviceBase::getFirmwareBuild()
{
    return m_systemInfo.firmwareBuild;
}

unsigned DeviceBase::getProductId() const
{
    return m_systemInfo.productId;
}

unsigned DeviceBase::getVendorId() const
{
    return m_systemInfo.vendorId;
}

std::string DeviceBase::getSerialNumber() const
{
    // The serial number is a 32-bit integer, returned in decimal.
    return std::to_string(m_systemInfo.serialNumber);
}

int DeviceBase::vendorDcpCommand(unsigned short category, unsigned short command, const void* data, size_t size,
                                 void* response, size_t* responseSize)
{
    // Only this entry point checks the caller's request size; the internal operations build
    // requests that already fit.
    checkRequestSize(size);
    return dcpCommand(category, command, data, size, response, responseSize);
}

void DeviceBase::checkRequestSize(size_t size) const
{
    const unsigned limit = maxTransferSize();
    if (size > limit)
        throw std::invalid_argument("DCP request of " + std::to_string(size) + " bytes exceeds the device's limit of " +
                                    std::to_string(limit) + " bytes");
}

// Sample rate, clock source and clock lock have no DCP exchange here: each of these six methods
// throws std::runtime_error.
bool DeviceBase::isSampleRateSupported(unsigned)
{
    throw std::runtime_error("Sample rate not implemented");
}

void DeviceBase::setSampleRate(unsigned)
{
    throw std::runtime_error("Sample rate not implemented");
}

unsigned DeviceBase::getSampleRate() const
{
    throw std::runtime_error("Sample rate not implemented");
}

void DeviceBase::setClockSource(unsigned)
{
    throw std::runtime_error("Clock source not supported");
}

unsigned DeviceBase::getClockSource() const
{
    throw std::runtime_error("Clock source not supported");
}

bool DeviceBase::isClockLocked() const
{
    throw std::runtime_error("Clock lock not supported");
}

unsigned DeviceBase::getMinBufferSize()
{
    // Fixed buffer-size bounds of 32 and 2048; getBufferSize returns 0 and setBufferSize ignores
    // its argument.
    return 32;
}

unsigned DeviceBase::getMaxBufferSize()
{
    return 2048;
}

unsigned DeviceBase::getBufferSize()
{
    return 0;
}

void DeviceBase::setBufferSize(unsigned)
{
}

bool DeviceBase::notifyUpdates()
{
    // No notifications are handled here: notifyUpdates answers false and onDcpNotification ignores
    // its mask.
    return false;
}

void DeviceBase::onDcpNotification(unsigned)
{
}

// ---- NVM -------------------------------------------------------------------

void DeviceBase::requireNvm() const
{
    if (!isNvmSupported())
        throw std::runtime_error("NVM not supported for this device");
}

// Progress goes nowhere when no delegate is set; the NVM operations call this without checking.
void DeviceBase::reportProgress(unsigned percent, Pal::DeviceDelegate::FirmwareOperation operation)
{
    if (Pal::DeviceDelegate* d = delegate())
        d->firmwareProgress(percent, operation);
}

bool DeviceBase::isNvmSupported() const
{
    return supportsDcpCategory(DCP_CAT_NVM);
}

unsigned DeviceBase::nvmSize() const
{
    requireNvm();
    return m_nvmInfo.size;
}

unsigned DeviceBase::numNvmSegments() const
{
    requireNvm();
    // Takes the smaller of the reported count and the table actually kept, so after a failed info
    // request the count is 0 and never exceeds what segmentEntry can index.
    return static_cast<unsigned>(std::min<size_t>(m_nvmInfo.numSegments, m_segments.size()));
}

const tcat::DCP_NVM_INFO_OUT& DeviceBase::segmentEntry(unsigned index) const
{
    requireNvm();
    if (index >= m_segments.size())
        throw std::invalid_argument("No NVM segment with index " + std::to_string(index));
    return m_segments[index];
}

std::string DeviceBase::getSegmentName(unsigned index) const
{
    const auto& entry = segmentEntry(index);
    // strnlen is bounded to the 16-byte field, so a name with no terminator stops at the field's
    // end.
    return std::string(entry.name, strnlen(entry.name, sizeof(entry.name)));
}

unsigned DeviceBase::getSegmentSize(unsigned index)
{
    return segmentEntry(index).size;
}

unsigned DeviceBase::getSegmentIndex(const std::string& name) const
{
    // A linear search in index order, so with duplicate names the lowest index wins.
    for (unsigned index = 0; index < numNvmSegments(); ++index) {
        if (getSegmentName(index) == name)
            return index;
    }
    return NO_SEGMENT;
}

void DeviceBase::eraseNvmSegment(unsigned segment)
{
    requireNvm();
    reportProgress(0, Pal::DeviceDelegate::Erase);

    // The same request is used for the erase and for every progress poll below.
    const DCP_NVM_SEGMENT_IN request{segment, 0};
    checkNvmExchange("NVM erase", dcpCommand(DCP_CAT_NVM, DCP_NVM_ERASE, &request, sizeof(request), nullptr, nullptr));

    const auto deadline = std::chrono::steady_clock::now() + m_timing.eraseTimeout;
    uint8_t progress = 0;
    do {
        progress = 0;
        size_t size = sizeof(progress);
        const int status = dcpCommand(DCP_CAT_NVM, DCP_NVM_ERASE_PROGRESS, &request, sizeof(request), &progress, &size);
        checkNvmExchange("NVM erase progress", status, size, sizeof(progress));
        // The device reports 0 to 255; scaling by 99/255 keeps 100 for the end: 128 gives 12672 /
        // 255 = 49.
        reportProgress(progress * 99u / 255u, Pal::DeviceDelegate::Erase);
        std::this_thread::sleep_for(m_timing.erasePollInterval);
        // The deadline matters only while the erase is still running, so a last poll that reports
        // done after the deadline still succeeds.
        if (progress != DCP_NVM_ERASE_DONE && std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("NVM erase did not finish in time");
    } while (progress != DCP_NVM_ERASE_DONE);

    reportProgress(100, Pal::DeviceDelegate::Erase);
}

void DeviceBase::programNvmSegment(unsigned segment, const unsigned char* data, unsigned size, bool verify)
{
    requireNvm();
    if (size != 0 && data == nullptr)
        throw std::invalid_argument("No data to program");
    // The expected CRC comes from the caller's bytes before writing, so it can be compared with
    // what the device computes over the flash afterwards.
    const uint32_t expectedCrc = (verify && size != 0) ? crc32(data, size) : 0;

    const unsigned transferSize = maxTransferSize();
    // The 12-byte write header has to leave room for at least one data byte per exchange.
    if (transferSize <= sizeof(DCP_NVM_WRITE_IN))
        throw std::runtime_error("Maximum transfer size too small to program NVM");
    const unsigned chunkCapacity = transferSize - sizeof(DCP_NVM_WRITE_IN);

    std::vector<unsigned char> buffer(transferSize);
    DCP_NVM_WRITE_IN header{segment, 0, 0};

    reportProgress(0, Pal::DeviceDelegate::Program);
    unsigned offset = 0;
    while (offset < size) {
        // With a 64-byte transfer, 52 data bytes fit after the header, so 120 bytes go out as 52,
        // 52 and 16.
        const unsigned n = std::min(size - offset, chunkCapacity);
        header.offset = offset;
        std::memcpy(buffer.data(), &header, sizeof(header));
        std::memcpy(buffer.data() + sizeof(header), data + offset, n);
        checkNvmExchange("NVM write",
                         dcpCommand(DCP_CAT_NVM, DCP_NVM_WRITE, buffer.data(), n + sizeof(header), nullptr, nullptr));
        // Reported before offset advances, so each report counts the bytes written before this
        // chunk; the 100 after the loop marks the end.
        reportProgress(percentOf(offset, size), Pal::DeviceDelegate::Program);
        offset += n;
    }
    reportProgress(100, Pal::DeviceDelegate::Program);

    // The device's CRC covers the first size bytes of the segment, from offset 0.
    if (verify && calculateNvmCrc32(segment, size) != expectedCrc)
        throw std::runtime_error("Device CRC doesn't match");
}

unsigned DeviceBase::downloadNvm(std::vector<unsigned char>& out, unsigned segment, unsigned maxBytes)
{
    requireNvm();
    // With maxBytes 0 the whole segment is read; with a segment of 1000 bytes and maxBytes 300,
    // total is 300.
    unsigned total = getSegmentSize(segment); // refuses an index outside the table
    if (maxBytes != 0)
        total = std::min(total, maxBytes);

    // `out` grows with the bytes that arrive, not with the size the device
    // claims: a segment size that no read fills costs no memory.
    out.clear();
    const unsigned transferSize = maxTransferSize();
    if (transferSize == 0)
        throw std::runtime_error("Maximum transfer size too small to read NVM");
    std::vector<unsigned char> chunk(transferSize);
    DCP_NVM_READ_IN request{segment, 0, 0};

    reportProgress(0, Pal::DeviceDelegate::Download);
    uint64_t received = 0;
    unsigned offset = 0;
    while (offset < total) {
        // Both the requested length and the response capacity are n, so each read fits one
        // transfer.
        const unsigned n = std::min(total - offset, transferSize);
        request.offset = offset;
        request.length = n;
        size_t size = n;
        const int status = dcpCommand(DCP_CAT_NVM, DCP_NVM_READ, &request, sizeof(request), chunk.data(), &size);
        // Any reply shorter or longer than n throws, so only full chunks reach out.
        checkNvmExchange("NVM read", status, size, n);
        out.insert(out.end(), chunk.begin(), chunk.begin() + n);
        received += size;
        offset += n;
        reportProgress(percentOf(offset, total), Pal::DeviceDelegate::Download);
    }
    reportProgress(100, Pal::DeviceDelegate::Download);

    // After the strict per-chunk check this holds whenever the loop finishes; it catches any gap
    // between bytes counted and bytes asked for.
    if (received != total)
        throw std::runtime_error("Received incorrect amount of data");
    return total;
}

unsigned DeviceBase::calculateNvmCrc32(unsigned segment, unsigned length)
{
    const unsigned segmentSize = getSegmentSize(segment); // refuses an index outside the table
    // A length past the segment's end is refused before any exchange.
    if (length > segmentSize)
        throw std::invalid_argument("CRC of " + std::to_string(length) + " bytes asked of a segment of " +
                                    std::to_string(segmentSize) + " bytes");
    if (maxTransferSize() < sizeof(DCP_NVM_CRC32_IN))
        throw std::runtime_error("Maximum transfer size too small to check NVM");
    DCP_NVM_CRC32_IN request{segment, 0, 0, length};
    DCP_NVM_CRC32_OUT response{0, 0};

    reportProgress(0, Pal::DeviceDelegate::CrcCheck);
    const auto deadline = std::chrono::steady_clock::now() + m_timing.crcTimeout;
    // The device may cover only part of the range per exchange. With a length of 1000 and a first
    // reply covering 400, the next request asks from offset 400 for 600 bytes, chained from the
    // returned CRC. A length of 0 skips the loop and returns 0.
    while (request.remaining != 0) {
        size_t size = sizeof(response);
        dcpCommand(DCP_CAT_NVM, DCP_NVM_CRC32, &request, sizeof(request), &response, &size);
        // A short reply or a count larger than what was asked for throws before remaining is
        // reduced, so the subtraction cannot wrap.
        if (size < sizeof(response) || response.processed > request.remaining)
            throw std::runtime_error("Device returned invalid CRC32 size");
        request.remaining -= response.processed;
        request.offset += response.processed;
        request.crc = response.crc;
        reportProgress(percentOf(request.offset, length), Pal::DeviceDelegate::CrcCheck);
        // A reply that covers 0 bytes makes no progress; only this deadline ends such a loop.
        if (request.remaining != 0 && std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("Device CRC32 did not finish in time");
    }
    reportProgress(100, Pal::DeviceDelegate::CrcCheck);
    return response.crc;
}

// ---- router ----------------------------------------------------------------

void DeviceBase::requireRouter() const
{
    if (!routerIsSupported())
        throw std::runtime_error("Routing not supported by this device");
}

bool DeviceBase::routerIsSupported() const
{
    return supportsDcpCategory(DCP_CAT_ROUTER);
}

unsigned DeviceBase::numRoutes(DCP_ROUTER_BUFFER buffer) const
{
    requireRouter();
    switch (buffer) {
    case ROUTER_TABLE_0:
        return m_routerInfo.numRoutes[0];
    case ROUTER_TABLE_1:
        // Tables 1 and 2 have their own counts only when their flag bit is set; otherwise they
        // report table 0's count.
        return (m_routerInfo.flags & DCP_ROUTER_FLAG_TABLE_1) ? m_routerInfo.numRoutes[1] : m_routerInfo.numRoutes[0];
    case ROUTER_TABLE_2:
        return (m_routerInfo.flags & DCP_ROUTER_FLAG_TABLE_2) ? m_routerInfo.numRoutes[2] : m_routerInfo.numRoutes[0];
    default:
        return 0;
    }
}

namespace {
void checkRouterArguments(const DeviceBase& device, unsigned buffer, unsigned first, unsigned count, const void* routes)
{
    // buffer is checked as a plain number, because an enum parameter can still hold any value.
    if (buffer > Pal::Device::ROUTER_TABLE_2)
        throw std::invalid_argument("No router table " + std::to_string(buffer));
    if (routes == nullptr)
        throw std::invalid_argument("No routes given");
    const unsigned available = device.numRoutes(static_cast<Pal::Device::DCP_ROUTER_BUFFER>(buffer));
    // Written as count > available - first so first + count cannot wrap: with 16 routes, first 10
    // and count 7, 7 > 6 throws.
    if (first > available || count > available - first)
        throw std::invalid_argument("Routes " + std::to_string(first) + " to " +
                                    std::to_string(uint64_t(first) + count - 1) + " are outside router table " +
                                    std::to_string(buffer) + " of " + std::to_string(available) + " routes");
}
} // namespace

void DeviceBase::setRouter(DCP_ROUTER_BUFFER buffer, unsigned first, const unsigned* routes, unsigned count)
{
    requireRouter();
    if (count == 0)
        return;
    checkRouterArguments(*this, buffer, first, count, routes);

    const unsigned transferSize = maxTransferSize();
    // Each route takes 4 bytes after the 4-byte header: a 64-byte transfer carries (64 - 4) / 4 =
    // 15 routes.
    const unsigned perChunk = (transferSize - sizeof(DCP_ROUTER_SET_IN)) / 4;
    // The buffer is rounded up to a multiple of 4 bytes: 64 stays 64, and 66 becomes 68.
    std::vector<unsigned char> request((transferSize + 3) / 4 * 4);
    // first fits 16 bits because checkRouterArguments keeps it within a 16-bit route count.
    DCP_ROUTER_SET_IN header{static_cast<uint16_t>(first), static_cast<uint8_t>(buffer), 0};

    while (count > 0) {
        const unsigned n = std::min(count, perChunk);
        std::memcpy(request.data(), &header, sizeof(header));
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t route = routes[i];
            std::memcpy(request.data() + sizeof(header) + 4 * i, &route, 4);
        }
        dcpCommand(DCP_CAT_ROUTER, DCP_ROUTER_SET, request.data(), sizeof(header) + 4 * n, nullptr, nullptr);
        // The header's start advances by each chunk, so the next write continues where this one
        // ended.
        header.first = static_cast<uint16_t>(header.first + n);
        routes += n;
        count -= n;
    }
}

void DeviceBase::getRouter(DCP_ROUTER_BUFFER buffer, unsigned first, unsigned* routes, unsigned count)
{
    requireRouter();
    if (count == 0)
        return;
    checkRouterArguments(*this, buffer, first, count, routes);

    // The request's count field is one byte, so chunks stop at 255 routes: a 2048-byte transfer
    // would allow 512 but sends 255.
    const unsigned perChunk = std::min(maxTransferSize() / 4, 255u);
    DCP_ROUTER_GET_IN request{static_cast<uint16_t>(first), 0, static_cast<uint8_t>(buffer)};
    std::vector<uint32_t> chunk(perChunk);

    while (count > 0) {
        const unsigned n = std::min(count, perChunk);
        request.count = static_cast<uint8_t>(n);
        size_t size = 4 * n;
        dcpCommand(DCP_CAT_ROUTER, DCP_ROUTER_GET, &request, sizeof(request), chunk.data(), &size);
        // A reply of the wrong size throws before any routes are copied to the caller.
        if (size != 4 * n)
            throw std::runtime_error("Didn't receive correct number of routes");
        std::copy(chunk.begin(), chunk.begin() + n, routes);
        routes += n;
        request.first = static_cast<uint16_t>(request.first + n);
        count -= n;
    }
}

// ---- mixer -----------------------------------------------------------------

void DeviceBase::requireMixer() const
{
    if (!mixerIsSupported())
        throw std::runtime_error("Mixing not supported by this device");
}

bool DeviceBase::mixerIsSupported() const
{
    return supportsDcpCategory(DCP_CAT_MIXER);
}

unsigned DeviceBase::numMixerOutputs() const
{
    return m_mixerInfo.numOutputs;
}

unsigned DeviceBase::numMixerInputs() const
{
    return m_mixerInfo.numInputs;
}

unsigned DeviceBase::mixerBitResolution() const
{
    return m_mixerInfo.bitResolution;
}

bool DeviceBase::mixerIsSigned() const
{
    return (m_mixerInfo.flags & DCP_MIXER_FLAG_SIGNED) != 0;
}

unsigned DeviceBase::mixerUnityGainCoeff() const
{
    // Masking the shift to 0–31 keeps it within a 32-bit unsigned: a unityShift of 14 gives 16384.
    return 1u << (m_mixerInfo.unityShift & 31u);
}

// Coefficients run input-fastest within each output. With 8 inputs, starting at input 6 of output
// 2 and stepping 5 gives t = 11, so input 3 of output 3. Output wraps at 256 because the request
// carries it in one byte.
void DeviceBase::stepMixerAddress(unsigned& input, unsigned& output, unsigned n) const
{
    const unsigned inputs = numMixerInputs();
    const unsigned t = input + n;
    input = t % inputs;
    output = (output + t / inputs) % 256;
}

namespace {
void checkMixerArguments(const DeviceBase& device, unsigned input, unsigned output, unsigned count, const float* gains)
{
    const unsigned inputs = device.numMixerInputs();
    const unsigned outputs = device.numMixerOutputs();
    if (inputs == 0 || outputs == 0)
        throw std::runtime_error("Mixer reports no inputs or outputs");
    if (input >= inputs || output >= outputs)
        throw std::invalid_argument("Mixer coefficient (output " + std::to_string(output) + ", input " +
                                    std::to_string(input) + ") is out of range");
    // The count of coefficients from this address to the end. With 4 inputs and 2 outputs, output
    // 1 input 2 leaves 8 - (4 + 2) = 2.
    const uint64_t remaining = uint64_t(inputs) * outputs - (uint64_t(output) * inputs + input);
    if (count > remaining)
        throw std::invalid_argument(std::to_string(count) + " mixer coefficients run past the end of the mixer");
    if (gains == nullptr)
        throw std::invalid_argument("No gains given");
}
} // namespace

void DeviceBase::setMixerCoeffs(unsigned input, unsigned output, float* gains, unsigned count)
{
    requireMixer();
    if (count == 0)
        return;
    checkMixerArguments(*this, input, output, count, gains);

    const unsigned transferSize = maxTransferSize();
    // Each coefficient takes 2 bytes after the 2-byte header: a 64-byte transfer carries (64 - 2)
    // / 2 = 31.
    const unsigned perChunk = (transferSize - sizeof(DCP_MIXER_SET_IN)) / 2;
    std::vector<unsigned char> request((transferSize + 3) / 4 * 4);
    const float unity = static_cast<float>(mixerUnityGainCoeff());

    while (count > 0) {
        const unsigned n = std::min(count, perChunk);
        // Rebuilt every chunk from the current address, which stepMixerAddress advances after each
        // write.
        const DCP_MIXER_SET_IN header{static_cast<uint8_t>(output), static_cast<uint8_t>(input)};
        std::memcpy(request.data(), &header, sizeof(header));
        for (unsigned i = 0; i < n; ++i) {
            float scaled = gains[i] * unity;
            // NaN has no coefficient; silence is the safe reading of it.
            if (std::isnan(scaled))
                scaled = 0.0f;
            // Clamped to the int16 range before the cast, which truncates toward zero. With a
            // unity of 16384, a gain of 0.5 gives 8192 and a gain of 3.0 gives 49152, sent as
            // 32767.
            scaled = std::min(32767.0f, std::max(-32768.0f, scaled));
            const int16_t coefficient = static_cast<int16_t>(scaled);
            std::memcpy(request.data() + sizeof(header) + 2 * i, &coefficient, 2);
        }
        dcpCommand(DCP_CAT_MIXER, DCP_MIXER_SET_COEFFS, request.data(), sizeof(header) + 2 * n, nullptr, nullptr);
        stepMixerAddress(input, output, n);
        gains += n;
        count -= n;
    }
}

void DeviceBase::getMixerCoeffs(unsigned input, unsigned output, float* gains, unsigned count)
{
    requireMixer();
    if (count == 0)
        return;
    checkMixerArguments(*this, input, output, count, gains);

    // The request's count field is 16 bits wide, so chunks stop at 65535 coefficients.
    const unsigned perChunk = std::min(maxTransferSize() / 2, 65535u);
    std::vector<int16_t> chunk(perChunk);
    const float scale = 1.0f / static_cast<float>(mixerUnityGainCoeff());

    while (count > 0) {
        const unsigned n = std::min(count, perChunk);
        const DCP_MIXER_GET_IN request{static_cast<uint8_t>(output), static_cast<uint8_t>(input),
                                       static_cast<uint16_t>(n)};
        size_t size = 2 * n;
        dcpCommand(DCP_CAT_MIXER, DCP_MIXER_GET_COEFFS, &request, sizeof(request), chunk.data(), &size);
        if (size != 2 * n)
            throw std::runtime_error("Didn't receive correct number of mixer coefficients");
        for (unsigned i = 0; i < n; ++i)
            gains[i] = chunk[i] * scale;
        stepMixerAddress(input, output, n);
        gains += n;
        count -= n;
    }
}

// ---- peaks -----------------------------------------------------------------

bool DeviceBase::peakIsSupported() const
{
    return supportsDcpCategory(DCP_CAT_PEAK);
}

unsigned DeviceBase::numPeaks() const
{
    return m_peakInfo.numPeaks;
}

unsigned DeviceBase::peakBitResolution() const
{
    return m_peakInfo.bitResolution;
}

void DeviceBase::getPeaks(unsigned first, unsigned* peaks, unsigned count, bool reset)
{
    if (count == 0)
        return;
    if (peaks == nullptr)
        throw std::invalid_argument("No peak buffer given");
    // first must fit the 16-bit field, and the test is written so first + count cannot wrap: first
    // 65500 with count 40 exceeds the 36 left and throws.
    if (first > 0xFFFF || count > 0x10000 - first)
        throw std::invalid_argument("Peak meters " + std::to_string(first) + " to " +
                                    std::to_string(uint64_t(first) + count) + " are out of range");

    // The request's count field is 16 bits wide, so chunks stop at 65535 meters.
    const unsigned perChunk = std::min(maxTransferSize() / 4, 65535u);
    std::vector<uint32_t> chunk(perChunk);
    DCP_PEAK_GET_IN request{static_cast<uint16_t>(first), 0, 0};

    while (count > 0) {
        const unsigned n = std::min(count, perChunk);
        request.count = static_cast<uint16_t>(n);
        // Only the final exchange carries the reset flag: n equals count only on the last chunk,
        // so 300 meters read 256 at a time send reset 0 and then 1.
        request.reset = (reset && n == count) ? 1 : 0;
        size_t size = 4 * n;
        dcpCommand(DCP_CAT_PEAK, DCP_PEAK_GET, &request, sizeof(request), chunk.data(), &size);
        // A reply of the wrong size throws before any values reach the caller's buffer.
        if (size != 4 * n)
            throw std::runtime_error("Didn't receive correct number of peak values");
        std::copy(chunk.begin(), chunk.begin() + n, peaks);
        request.first = static_cast<uint16_t>(request.first + n);
        peaks += n;
        count -= n;
    }
}
