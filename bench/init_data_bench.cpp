// Time to read the init data fixture (a complete init_data.xml: every
// record, three coprocessor kinds, venues, project preferences), side by side
// with the floor set by reading its bytes through the same stdio stream.
//
//   build/bench/init_data_bench [fixture path] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/init_data.h"

namespace {

std::string fixture_path() {
    std::string here = __FILE__;  // .../bench/init_data_bench.cpp
    return here.substr(0, here.rfind('/')) + "/../tests/fixtures/init_data.xml";
}

std::string path = fixture_path();
std::vector<char> contents;

bool load() {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    int c;
    while ((c = fgetc(f)) != EOF) contents.push_back(static_cast<char>(c));
    fclose(f);
    return true;
}

// The peer: open, read every byte with fgetc as the reader does, close.
void BM_ReadBytesOnly(benchmark::State& state) {
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "r");
        long n = 0;
        while (fgetc(f) != EOF) n++;
        fclose(f);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * contents.size());
}
BENCHMARK(BM_ReadBytesOnly);

// What the runtime does at start-up: open, parse_init_data_file, close.
void BM_ParseInitDataFile(benchmark::State& state) {
    APP_INIT_DATA ai;
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "r");
        int rc = parse_init_data_file(f, ai);
        fclose(f);
        if (rc) state.SkipWithError("the fixture did not parse");
        benchmark::DoNotOptimize(ai.slot);
    }
    state.SetBytesProcessed(state.iterations() * contents.size());
}
BENCHMARK(BM_ParseInitDataFile);

// The parse alone, from memory.
void BM_ParseFromMemory(benchmark::State& state) {
    APP_INIT_DATA ai;
    for (auto _ : state) {
        FILE* f = fmemopen(contents.data(), contents.size(), "r");
        int rc = parse_init_data_file(f, ai);
        fclose(f);
        if (rc) state.SkipWithError("the fixture did not parse");
        benchmark::DoNotOptimize(ai.slot);
    }
    state.SetBytesProcessed(state.iterations() * contents.size());
}
BENCHMARK(BM_ParseFromMemory);

// A copy as the runtime hands one to the driver.
void BM_CopyRecord(benchmark::State& state) {
    APP_INIT_DATA ai;
    FILE* f = fopen(path.c_str(), "r");
    parse_init_data_file(f, ai);
    fclose(f);
    for (auto _ : state) {
        APP_INIT_DATA copy(ai);
        benchmark::DoNotOptimize(copy.project_preferences);
    }
}
BENCHMARK(BM_CopyRecord);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1][0] != '-') {
        path = argv[1];
        argv[1] = argv[0];
        argc--;
        argv++;
    }
    if (!load()) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
