/*
 * Tests the CoreFoundation string and bundle calls. UTF-8 text must round-trip through CFString
 * with the expected UTF-16 length. Malformed bytes and too-small buffers are refused, and
 * comparison follows its case flag. The main bundle's resources folder is the executable's folder
 * unless a test path is set. liveObjectCount is read before and after the string cases, so each
 * created string must have been released.
 */
#include "platform/corefoundation/CoreFoundationTest.h"
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The buffer holds the worst-case UTF-8 byte count plus one for the terminating zero, so room is
// never why conversion fails. A failed conversion returns "<failed>", which no case's text equals,
// so the comparison then fails visibly.
std::string toStdString(CFStringRef s)
{
    std::vector<char> buffer(
        static_cast<size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1));
    if (!CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        return "<failed>";
    return buffer.data();
}

TEST(CoreFoundationStandin, StringsRoundTripThroughUtf8)
{
    struct Case {
        const char* text;
        // Counted in UTF-16 units, as CFStringGetLength counts them. Ten ASCII characters give 10,
        // and a four-byte sequence gives 2.
        CFIndex utf16Length;
    };
    const Case cases[] = {
        {"", 0},
        {"Velloran 8", 10},
        {"\xC3\x9C"
         "ber \xE2\x82\xAC",
         6},                     // two- and three-byte forms
        {"\xF0\x9F\x8E\xB9", 2}, // outside the basic plane: a surrogate pair
    };
    // Taken before any string is made, so the final check proves each CFRelease in the loop
    // brought the count back.
    const long before = CoreFoundationTest::liveObjectCount();
    for (const auto& c : cases) {
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, c.text, kCFStringEncodingUTF8);
        // ASSERT ends the test on a null result, before CFRelease could be handed null.
        ASSERT_NE(s, nullptr) << c.text;
        EXPECT_EQ(CFStringGetLength(s), c.utf16Length) << c.text;
        EXPECT_EQ(toStdString(s), c.text);
        CFRelease(s);
    }
    EXPECT_EQ(CoreFoundationTest::liveObjectCount(), before);
}

TEST(CoreFoundationStandin, RejectsBadBytesAndShortBuffers)
{
    // Each of these byte strings must be refused as a whole, returning null rather than a partial
    // string. Nothing is released because nothing is created.
    for (const char* bad : {"\xFF", "ab\xC3", "\xC0\xAF", "\xED\xA0\x80"})
        EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, bad, kCFStringEncodingUTF8), nullptr);
    // A null C string also yields null rather than an empty CFString.
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8), nullptr);

    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "abcd", kCFStringEncodingUTF8);
    // Pre-filled with non-zero bytes, so the next check can see that a failed call still writes an
    // empty string.
    char buffer[8] = "xxxxxxx";
    // A room of 4 fits the four characters but not the zero. The call must fail and leave ""
    // rather than the old contents or a truncated "abc".
    EXPECT_FALSE(CFStringGetCString(s, buffer, 4, kCFStringEncodingUTF8)) << "no room for the terminating zero";
    EXPECT_STREQ(buffer, "");
    // A room of 5 (four bytes plus the terminator) is the exact minimum that succeeds.
    EXPECT_TRUE(CFStringGetCString(s, buffer, 5, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "abcd");

    CFStringRef upper = CFStringCreateWithCString(kCFAllocatorDefault, "ABCD", kCFStringEncodingUTF8);
    // Without flags the lower-case "abcd" is expected to order after "ABCD". With
    // kCFCompareCaseInsensitive the two are equal.
    EXPECT_EQ(CFStringCompare(s, upper, 0), kCFCompareGreaterThan);
    EXPECT_EQ(CFStringCompare(s, upper, kCFCompareCaseInsensitive), kCFCompareEqualTo);
    CFStringRef longer = CFStringCreateWithCString(kCFAllocatorDefault, "abcde", kCFStringEncodingUTF8);
    // A proper prefix orders before the longer string.
    EXPECT_EQ(CFStringCompare(s, longer, 0), kCFCompareLessThan);
    for (CFTypeRef o : {CFTypeRef(s), CFTypeRef(upper), CFTypeRef(longer)})
        CFRelease(o);
}

TEST(CoreFoundationStandin, ResourcesFolderIsTheExecutablesFolder)
{
    char exe[4096] = {};
    // readlink writes no terminating zero. The buffer is zero-filled and one byte is held back, so
    // the path always stays terminated.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string folder(exe);
    // Cuts at the last '/', leaving the folder with no trailing slash, the form the resources path
    // is compared in.
    folder.erase(folder.rfind('/'));

    auto resources = [] {
        CFURLRef url = CFBundleCopyResourcesDirectoryURL(CFBundleGetMainBundle());
        UInt8 path[1024] = {};
        // A null URL or a failed conversion yields "<failed>", which never equals a folder path.
        // The URL is released either way.
        const bool ok = url != nullptr && CFURLGetFileSystemRepresentation(url, true, path, sizeof path);
        if (url != nullptr)
            CFRelease(url);
        return ok ? std::string(reinterpret_cast<const char*>(path)) : std::string("<failed>");
    };
    EXPECT_EQ(resources(), folder);

    CoreFoundationTest::setResourcesPathForTest("/tmp/some/resources");
    EXPECT_EQ(resources(), "/tmp/some/resources");
    // Setting the empty string restores the default, so the test leaves no override behind for
    // later tests.
    CoreFoundationTest::setResourcesPathForTest("");
    EXPECT_EQ(resources(), folder);

    CFURLRef url = CFBundleCopyResourcesDirectoryURL(CFBundleGetMainBundle());
    UInt8 small[4];
    // A four-byte buffer is expected to make the conversion fail rather than truncate the path.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, true, small, sizeof small));
    CFRelease(url);
}

} // namespace
