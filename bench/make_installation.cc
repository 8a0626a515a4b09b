// vextrel_make_installation DIR N [exact|lower|unselected] [DATA-FILE-BYTES]
//
// Writes a synthetic Squish installation into DIR: a Squish.cfg with N
// selected area lines mixed with comments, unselected areas and other
// keywords, and N data files (8 KiB each unless given) under DIR/msgs.
// With "lower", the data files are stored in lower case (area0.sqd) while
// the configuration names them AREA0, as on a base moved to Linux. With
// "unselected", the configuration has the same shape but no selected area
// and no data files are written.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "installation.h"

namespace {

bool write_file(const std::filesystem::path& name, const std::string& bytes) {
    std::FILE* file = std::fopen(name.string().c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: vextrel_make_installation DIR N [exact|lower|unselected] [BYTES]\n",
                   stderr);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const long count = std::atol(argv[2]);
    const std::string mode = argc > 3 ? argv[3] : "exact";
    const std::size_t data_size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8192;
    const bool lower = mode == "lower";
    const bool unselected = mode == "unselected";
    std::filesystem::create_directories(dir / "msgs");

    // A base's header that the message-base library would open: its
    // length, a few messages, and frames that end at the end of the file.
    std::string data(data_size < 256 ? 256 : data_size, '\0');
    for (std::size_t i = 256; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    const auto store_le32 = [&data](std::size_t offset, std::size_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            data[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    };
    data[1] = 1;  // length 256
    store_le32(4, 20);  // messages
    store_le32(8, 20);  // highest message
    store_le32(20, 21);  // next uid
    store_le32(104, 256);  // first frame
    store_le32(108, data.size() / 2);  // last frame
    store_le32(120, data.size());  // end of the frames

    std::string cfg =
        "; Squish.cfg generated for benchmarks\n"
        "Address 2:250/99\n"
        "Origin  Benchmark system\n";
    for (long i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        const std::string path = lower ? "msgs/AREA" + n : "msgs/area" + n;
        const std::string limits = "-$m" + std::to_string(100 + i % 900) + " -$s" +
                                   std::to_string(i % 20) + " -$d" + std::to_string(i % 90);
        cfg += "; area " + n + " of the benchmark, moderated, keep it short\n";
        cfg += "EchoArea\tBENCH.ECHO." + n + "\t" + path + "\t" + (unselected ? "-0 " : "") +
               limits + " -p2:250/99\n";
        cfg += "EchoArea LOCAL." + n + " msgs/local" + n + " -f -p2:250/99\n";
        if (i % 10 == 0)
            cfg += "Compress compress.cfg\n";
        if (unselected)
            continue;
        const std::string stored = vextrel::bench::data_file_name(i, lower);
        if (!write_file(dir / stored, data)) {
            std::perror(stored.c_str());
            return 1;
        }
    }
    if (!write_file(dir / "Squish.cfg", cfg)) {
        std::perror("Squish.cfg");
        return 1;
    }
    return 0;
}
