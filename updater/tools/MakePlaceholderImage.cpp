// Writes a placeholder firmware image: MakePlaceholderImage <resource name> <size> <output file>.
// Leaves the file untouched when it already holds those bytes.
#include "updater/tools/PlaceholderImage.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

int main(int argc, char** argv)
{
    // Exit status 2 means bad arguments and 1 means the output could not be written.
    if (argc != 4) {
        std::cerr << "usage: MakePlaceholderImage <resource name> <size> <output file>\n";
        return 2;
    }
    char* end = nullptr;
    // strtoul leaves end at the first character it could not parse. An empty or partly numeric
    // argument, a zero size, or a size above 1 << 24 (16777216 bytes) is refused.
    const unsigned long size = std::strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != 0 || size == 0 || size > (1ul << 24)) {
        std::cerr << "bad size: " << argv[2] << "\n";
        return 2;
    }
    const std::vector<unsigned char> bytes = placeholderImage(argv[1], size);
    {
        // Reads the whole existing file. Identical bytes return at once, so the file is not
        // rewritten and its modification time stays as it was.
        std::ifstream existing(argv[3], std::ios::binary);
        if (existing) {
            const std::vector<unsigned char> old((std::istreambuf_iterator<char>(existing)),
                                                 std::istreambuf_iterator<char>());
            if (old == bytes)
                return 0;
        }
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream's state covers both a failed open and a failed write.
    if (!out) {
        std::cerr << "cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
