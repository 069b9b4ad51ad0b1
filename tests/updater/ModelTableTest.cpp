#include "updater/ModelTable.h"
#include "BinaryData.h"
#include "updater/DeviceHelper.h"
#include "updater/FirmwareVersions.h"
#include "updater/Version.h"
#include "updater/tools/PlaceholderImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct ModelRow {
    std::string name;
    bool usesAppSpaceVersion;
    std::string latest;
    std::string resource;
    int bytes;
};

std::ostream& operator<<(std::ostream& os, const ModelRow& r)
{
    return os << r.name;
}

const std::vector<ModelRow> modelRows = {
    {"Velloran Arvo S", false, "1052", "Velloran_Arvo_S_bin", 64000},
    {"Velloran BexaS", false, "1051", "Velloran_BexaS_bin", 64000},
    {"Velloran CirnS", false, "1051", "Velloran_CirnS_bin", 68352},
    {"Velloran DuloS", true, "", "Velloran_DuloS_bin", 105216},
    {"Velloran EmryS", true, "", "Velloran_EmryS_bin", 103424},
    {"Velloran FaldS", true, "", "Velloran_FaldS_bin", 123904},
};

class ModelTable : public ::testing::TestWithParam<ModelRow> { };

TEST_P(ModelTable, HelperVersionAndEmbeddedImage)
{
    const ModelRow& row = GetParam();
    EXPECT_EQ(DeviceHelper::getHelper(row.name)->usesAppSpaceVersion(), row.usesAppSpaceVersion);
    EXPECT_EQ(DeviceHelper::getHelper(row.name)->getExpectedFirmwareVersion(), "");
    EXPECT_EQ(FirmwareVersions().getLatestVersion(row.name), row.latest);
    EXPECT_EQ(FirmwareVersions::getResourceName(row.name), row.resource);
    EXPECT_EQ(FirmwareVersions::getImageSize(row.name), static_cast<unsigned>(row.bytes));

    int size = -1;
    const char* data = BinaryData::getNamedResource(row.resource.c_str(), size);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(size, row.bytes);
    // Every byte is the placeholder pattern the build was asked for.
    const auto expected = placeholderImage(row.resource, static_cast<size_t>(row.bytes));
    EXPECT_EQ(std::memcmp(data, expected.data(), expected.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelTable, ::testing::ValuesIn(modelRows));

TEST(ModelTable, ProductIdsNameThreeModels)
{
    const std::map<unsigned, std::string> expected = {
        {0x0101, "Velloran Arvo S"}, {0x0102, "Velloran BexaS"}, {0x0103, "Velloran CirnS"}};
    EXPECT_EQ(MODEL_PRODUCT_IDS, expected);
    for (unsigned id : {0x0104u, 0x0106u, 0x0000u, 0xFFFFFFFFu})
        EXPECT_EQ(modelNameForProductId(id), "Unsupported") << id;
    EXPECT_EQ(currentSwitchingDevices, (std::vector<unsigned>{0x0102, 0x0103}));
}

TEST(ModelTable, NamesWithoutAModel)
{
    const FirmwareVersions versions;
    for (const char* name : {"Unsupported", "", "Velloran DuloS"})
        EXPECT_EQ(versions.getLatestVersion(name), "") << name;
    EXPECT_EQ(FirmwareVersions::getResourceName("a b  c"), "a_b__c_bin");
    try {
        DeviceHelper::getHelper("Unsupported");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Not configured to work with Unsupported");
    }
}

// The lookup's hash as the resources are indexed by: h = h * 31 + c over the
// name's bytes taken as signed, modulo 2^32.
uint32_t nameHash(const std::string& name)
{
    uint32_t h = 0;
    for (char c : name)
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h;
}

TEST(BinaryDataLookup, FindsByHashOnly)
{
    EXPECT_EQ(nameHash("abc"), 96354u);
    EXPECT_EQ(nameHash("ab\xFF"), 96354u - 'c' - 1);

    int size = -1;
    for (const char* name : {"", "Velloran_CirnS", "velloran_cirns_bin", "Updater_icon"}) {
        size = -1;
        EXPECT_EQ(BinaryData::getNamedResource(name, size), nullptr) << name;
        EXPECT_EQ(size, 0) << name;
    }
    size = -1;
    EXPECT_EQ(BinaryData::getNamedResource(nullptr, size), nullptr);
    EXPECT_EQ(size, 0);

    int cirnSize = 0;
    const char* cirn = BinaryData::getNamedResource("Velloran_CirnS_bin", cirnSize);
    ASSERT_NE(cirn, nullptr);
    EXPECT_EQ(cirnSize, 68352);
    // Other names with the same hash: the last two letters traded against
    // each other, once within ASCII and once with a byte above 0x7F, which
    // only collides when bytes count as signed.
    for (const std::string& twin : {std::string("Velloran_CirnS_bjO"), std::string("Velloran_CirnS_bm\xF2")}) {
        ASSERT_EQ(nameHash(twin), nameHash("Velloran_CirnS_bin"));
        size = 0;
        EXPECT_EQ(BinaryData::getNamedResource(twin.c_str(), size), cirn);
        EXPECT_EQ(size, 68352);
    }

    const char* icon = BinaryData::getNamedResource("Updater_icon_png", size);
    ASSERT_NE(icon, nullptr);
    ASSERT_GT(size, 8);
    EXPECT_EQ(std::memcmp(icon, "\x89PNG\r\n\x1a\n", 8), 0);
}

class FixedAppSpace : public AppSpace {
public:
    explicit FixedAppSpace(std::vector<unsigned char> bytes) : bytes(std::move(bytes)) { }
    void setAppSpaceValue(unsigned long, std::vector<unsigned char>, uint32_t) override { }
    std::vector<unsigned char> getAppSpaceData(unsigned long offset, unsigned long size) const override
    {
        reads.emplace_back(offset, size);
        return bytes;
    }
    void sendNotification(uint32_t) override { }

    std::vector<unsigned char> bytes;
    mutable std::vector<std::pair<unsigned long, unsigned long>> reads;
};

TEST(VersionWord, ReadsFourBytesAtTwelveLittleEndian)
{
    const struct {
        std::vector<unsigned char> bytes;
        std::string version;
    } cases[] = {
        {{0x1B, 0x04, 0x00, 0x00}, "1051"},
        {{0x00, 0x00, 0x00, 0x00}, "0"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
    };
    const DeviceHelper* helper = DeviceHelper::getHelper("Velloran DuloS");
    for (const auto& c : cases) {
        FixedAppSpace space(c.bytes);
        EXPECT_EQ(helper->getFirmwareVersion(space), c.version);
        EXPECT_EQ(space.reads, (std::vector<std::pair<unsigned long, unsigned long>>{{12, 4}}));
    }
    FixedAppSpace shortRead({0x1B, 0x04});
    EXPECT_THROW(helper->getFirmwareVersion(shortRead), std::runtime_error);
}

TEST(VersionText, IsTheApplicationVersion)
{
    EXPECT_EQ(Version::appVersionString, "1.0.1.165");
}

} // namespace
