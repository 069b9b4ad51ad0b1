/*
 * Lists the USB devices under a sysfs directory. scanSysfs walks the directory and keeps each
 * entry that has a readable idVendor file. It fills the entry's text fields through readAttribute,
 * which reads a small attribute file, trims trailing line ends and spaces, and passes the rest
 * through cleanText.
 */
#include "sim/coreaudio/SysfsListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace SimCoreAudio {

namespace {

// Attribute files longer than this are cut (sysfs strings are short).
constexpr size_t MAX_ATTRIBUTE_BYTES = 256;

bool readAttribute(const std::string& path, std::string* value)
{
    // Only a failed open returns false, and then *value is left untouched, so a missing optional
    // attribute leaves its field empty; a read error after some bytes keeps those bytes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[MAX_ATTRIBUTE_BYTES];
    size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    std::string text(buffer, got);
    // Trimming comes before cleaning so the newline that ends each sysfs file is dropped rather
    // than turned into '?'.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    *value = cleanText(text);
    return true;
}

} // namespace

std::string cleanText(const std::string& in)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
        const unsigned char b = p[0];
        // n is the sequence length implied by the lead byte, and 0 for a stray continuation byte
        // or an invalid lead byte. Example: "\xC0\x80" decodes to 0, which is below SMALLEST[2],
        // so it fails.
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = n != 0 && n <= left;
        uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t i = 1; ok && i < n; ++i) {
            ok = (p[i] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static const uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < SMALLEST[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok && n == 1 && (b < 0x20 || b == 0x7F))
            ok = false;
        if (!ok) {
            out += '?';
            n = 1;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
        left -= n;
    }
    return out;
}

std::vector<SysfsEntry> scanSysfs(const std::string& root)
{
    std::vector<SysfsEntry> entries;
    if (root.empty())
        return entries;
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr)
        return entries;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos || name.rfind("usb", 0) == 0)
            continue;
        const std::string path = root + "/" + name;
        std::string vendor;
        if (!readAttribute(path + "/idVendor", &vendor))
            continue;
        SysfsEntry entry;
        entry.path = path;
        readAttribute(path + "/product", &entry.name);
        readAttribute(path + "/manufacturer", &entry.manufacturer);
        readAttribute(path + "/serial", &entry.serial);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting by path makes every scan list the devices in the same
    // order.
    std::sort(entries.begin(), entries.end(), [](const SysfsEntry& a, const SysfsEntry& b) { return a.path < b.path; });
    return entries;
}

} // namespace SimCoreAudio
