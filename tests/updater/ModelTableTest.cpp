/*
 * Reads the model table file directly and checks the program's built-in tables, helper classes,
 * firmware versions and embedded images against each row. The file is parsed once into rows that
 * also parameterise one test per model. A separate hash over resource names is checked against the
 * binary resource lookup, which matches by that hash alone. A fake application space checks how a
 * helper reads a four-byte version word. Product ids are checked both against the model table and
 * against the USB transport's list of accepted ids.
 */
#include "updater/ModelTable.h"
#include "BinaryData.h"
#include "updater/DeviceHelper.h"
#include "updater/FirmwareVersions.h"
#include "updater/Version.h"
#include "updater/tools/PlaceholderImage.h"

#include "pal/mac/USBManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace {

// One row of updater/resources/models.tsv, read here on its own so that the
// program's tables are checked against the file, not against what the build
// generated from it.
struct ModelRow {
    std::string name;
    std::string helper;
    unsigned productId = 0; // 0: none
    bool currentSwitching = false;
    std::string latest;
    std::string resource;
    int bytes = 0;
};

std::ostream& operator<<(std::ostream& os, const ModelRow& r)
{
    return os << r.name;
}

// Skips empty lines and lines starting with '#', splits on tabs and requires exactly seven fields.
// A "-" means no product id (0) or no latest version (""). Product ids are hexadecimal, and only
// "yes" turns on current switching.
std::vector<ModelRow> readModelTable()
{
    std::ifstream file(MODEL_TABLE_PATH);
    if (!file)
        throw std::runtime_error("cannot read " + std::string(MODEL_TABLE_PATH));
    std::vector<ModelRow> rows;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, '\t');)
            fields.push_back(field);
        if (fields.size() != 7)
            throw std::runtime_error("not seven fields: " + line);
        ModelRow row;
        row.name = fields[0];
        row.helper = fields[1];
        row.productId = fields[2] == "-" ? 0 : static_cast<unsigned>(std::stoul(fields[2], nullptr, 16));
        row.currentSwitching = fields[3] == "yes";
        row.latest = fields[4] == "-" ? "" : fields[4];
        row.resource = fields[5];
        row.bytes = std::stoi(fields[6]);
        rows.push_back(row);
    }
    return rows;
}

const std::vector<ModelRow>& modelRows()
{
    // Read on first use and kept, so the tests and the parameter list share one parse of the file.
    static const std::vector<ModelRow> rows = readModelTable();
    return rows;
}

TEST(ModelTableFile, HoldsTheSixModels)
{
    std::vector<std::string> names;
    for (const auto& row : modelRows())
        names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Velloran Arvo S", "Velloran BexaS", "Velloran CirnS", "Velloran DuloS",
                                               "Velloran EmryS", "Velloran FaldS"}));
}

// Each helper class the table may name, and whether it reads the version
// from the application space: properties of the classes, not of the table.
struct HelperClass {
    std::type_index type;
    bool usesAppSpaceVersion;
};
// Maps each helper name the table may use to its expected dynamic type. DuloS, EmryS and FaldS are
// the ones expected to read the version from application space.
const std::map<std::string, HelperClass> HELPER_CLASSES = {
    {"VelloranArvoS", {typeid(VelloranArvoS), false}}, {"VelloranBexaS", {typeid(VelloranBexaS), false}},
    {"VelloranCirnS", {typeid(VelloranCirnS), false}}, {"VelloranDuloS", {typeid(VelloranDuloS), true}},
    {"VelloranEmryS", {typeid(VelloranEmryS), true}},  {"VelloranFaldS", {typeid(VelloranFaldS), true}},
};

class ModelTable : public ::testing::TestWithParam<ModelRow> { };

TEST_P(ModelTable, HelperVersionAndEmbeddedImage)
{
    const ModelRow& row = GetParam();
    // Stops before at() would throw if the table names an unknown helper.
    ASSERT_EQ(HELPER_CLASSES.count(row.helper), 1u) << row.helper;
    const HelperClass& helperClass = HELPER_CLASSES.at(row.helper);
    const DeviceHelper& helper = *DeviceHelper::getHelper(row.name);
    EXPECT_EQ(std::type_index(typeid(helper)), helperClass.type);
    EXPECT_EQ(helper.usesAppSpaceVersion(), helperClass.usesAppSpaceVersion);
    EXPECT_EQ(helper.getExpectedFirmwareVersion(), "");
    EXPECT_EQ(FirmwareVersions().getLatestVersion(row.name), row.latest);
    EXPECT_EQ(FirmwareVersions::getResourceName(row.name), row.resource);
    EXPECT_EQ(FirmwareVersions::getImageSize(row.name), static_cast<unsigned>(row.bytes));

    // Starts at -1, so a lookup that leaves size untouched cannot match the row's byte count.
    int size = -1;
    const char* data = BinaryData::getNamedResource(row.resource.c_str(), size);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(size, row.bytes);
    // Every byte is the placeholder pattern the build was asked for.
    const auto expected = placeholderImage(row.resource, static_cast<size_t>(row.bytes));
    EXPECT_EQ(std::memcmp(data, expected.data(), expected.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, ModelTable, ::testing::ValuesIn(modelRows()));

TEST(ModelTable, ProductIdsNameThreeModels)
{
    std::map<unsigned, std::string> expected;
    std::vector<unsigned> switching;
    std::vector<std::string> switchingNames;
    for (const auto& row : modelRows()) {
        // Only rows with a product id take part. Ids that share a value keep the first row's name.
        if (row.productId != 0)
            expected.emplace(row.productId, row.name);
        if (row.productId != 0 && row.currentSwitching) {
            switching.push_back(row.productId);
            switchingNames.push_back(row.name);
        }
    }
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(MODEL_PRODUCT_IDS, expected);
    for (const auto& [id, name] : expected)
        EXPECT_EQ(modelNameForProductId(id), name) << id;
    EXPECT_EQ(switchingNames, (std::vector<std::string>{"Velloran BexaS", "Velloran CirnS"}));
    EXPECT_EQ(currentSwitchingDevices, switching);

    // Ids the USB transport accepts but the table does not name, and ids
    // nobody knows.
    std::vector<unsigned> unnamed = {0x0000u, 0xFFFFFFFFu};
    for (unsigned short id : Pal::SUPPORTED_PRODUCT_IDS)
        if (expected.count(id) == 0)
            unnamed.push_back(id);
    EXPECT_GE(unnamed.size(), 3u);
    for (unsigned id : unnamed)
        EXPECT_EQ(modelNameForProductId(id), "Unsupported") << id;
}

// The transport keeps its own, longer list of the ids it accepts; an id of
// the model table missing from it would never mount.
TEST(ModelTable, EveryProductIdIsAcceptedByTheUsbTransport)
{
    for (const auto& [id, name] : MODEL_PRODUCT_IDS) {
        EXPECT_NE(std::find(Pal::SUPPORTED_PRODUCT_IDS.begin(), Pal::SUPPORTED_PRODUCT_IDS.end(), id),
                  Pal::SUPPORTED_PRODUCT_IDS.end())
            << name << " (0x" << std::hex << id << ")";
    }
}

TEST(ModelTable, NamesWithoutAModel)
{
    const FirmwareVersions versions;
    // The test expects an empty latest version for DuloS, just as for unknown and empty names.
    for (const char* name : {"Unsupported", "", "Velloran DuloS"})
        EXPECT_EQ(versions.getLatestVersion(name), "") << name;
    // Each space becomes an underscore and "_bin" is appended, so "a b  c" gives "a_b__c_bin".
    EXPECT_EQ(FirmwareVersions::getResourceName("a b  c"), "a_b__c_bin");
    EXPECT_EQ(FirmwareVersions::getImageSize("Unsupported"), 0u);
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
    // Worked example: "abc" gives 97*961 + 98*31 + 99 = 96354. The byte 0xFF counts as -1, so
    // "ab\xFF" gives 100 less, that is 'c' + 1.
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
        // Near-miss spellings and the empty name are not found, and size is set to 0.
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
    // The first eight bytes must be the PNG file signature.
    EXPECT_EQ(std::memcmp(icon, "\x89PNG\r\n\x1a\n", 8), 0);
}

// Returns the same bytes whatever offset and size are asked for, and records each request. This
// lets a test check both where the helper reads and how it parses.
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
    // Two bytes cannot form the four-byte word, so the helper throws.
    FixedAppSpace shortRead({0x1B, 0x04});
    EXPECT_THROW(helper->getFirmwareVersion(shortRead), std::runtime_error);
}

TEST(VersionText, IsTheApplicationVersion)
{
    EXPECT_EQ(Version::appVersionString, "1.0.1.165");
}

} // namespace
