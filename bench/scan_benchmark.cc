// Throughput of the scanning path alone: configuration bytes read from a
// file through the line reader and the area-line parser, as a run reads
// them, with no data file and no header update.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/config_scan.h"

namespace {

using namespace vextrel;

// A configuration of about `bytes` bytes in which no area is selected.
std::string configuration_without_selected_areas(std::size_t bytes) {
    std::string cfg;
    for (long i = 0; cfg.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        cfg += "; area " + n + " of the benchmark, moderated, keep it short\r\n";
        cfg += "EchoArea\tBENCH.ECHO." + n + "\tmsgs/area" + n + "\t-0 -$m500 -$d30 -p2:250/99\r\n";
        cfg += "EchoArea LOCAL." + n + " msgs/local" + n + " -f -p2:250/99\r\n";
        cfg += "Origin  Benchmark system\r\n";
    }
    return cfg;
}

// Scans the configuration `name` to its end, as a run does.
void scan_file(benchmark::State& state, const std::string& name) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(name));
    for (auto _ : state) {
        NameLookup names;
        ConfigScanner scanner;
        if (!scanner.open(name, names)) {
            state.SkipWithError("cannot open the configuration");
            break;
        }
        AreaSettings area;
        std::size_t selected = 0;
        while (scanner.next_area(area) == ScanStep::area)
            ++selected;
        benchmark::DoNotOptimize(selected);
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// Writes `cfg` to a file and scans it.
void scan(benchmark::State& state, const std::string& cfg) {
    const std::string name = std::filesystem::temp_directory_path() / "vextrel-scan-benchmark.cfg";
    std::FILE* file = std::fopen(name.c_str(), "wb");
    const bool written = file != nullptr &&
                         std::fwrite(cfg.data(), 1, cfg.size(), file) == cfg.size();
    if (file == nullptr || std::fclose(file) != 0 || !written) {
        state.SkipWithError("cannot write the configuration");
        return;
    }
    scan_file(state, name);
    std::remove(name.c_str());
}

void BM_ScanWithoutSelectedAreas(benchmark::State& state) {
    static const std::string cfg = configuration_without_selected_areas(64u << 20);
    scan(state, cfg);
}
BENCHMARK(BM_ScanWithoutSelectedAreas)->Unit(benchmark::kMillisecond);

void BM_ScanOneFiftyMegabyteLine(benchmark::State& state) {
    static const std::string cfg = [] {
        std::string line = "EchoArea BIG msgs/big ";
        while (line.size() < (50u << 20))
            line += "-x ";
        return line + "-$m9\n";
    }();
    scan(state, cfg);
}
BENCHMARK(BM_ScanOneFiftyMegabyteLine)->Unit(benchmark::kMillisecond);

}  // namespace

// vextrel_scan_benchmark [benchmark flags] [CONFIGURATION]
// With a configuration, such as one bench/run has made, it is scanned too,
// as BM_ScanConfiguration.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        std::fprintf(stderr, "usage: vextrel_scan_benchmark [benchmark flags] [CONFIGURATION]\n");
        return 2;
    }
    if (argc == 2) {
        const std::string name = argv[1];
        benchmark::RegisterBenchmark("BM_ScanConfiguration",
                                     [name](benchmark::State& state) { scan_file(state, name); })
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
