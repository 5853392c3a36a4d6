// Baselines of the file benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace benchfiles {

// Reads the whole file with plain sequential 64 KiB freads, once per
// iteration: the baseline a reader's path is measured against.
inline void plainFread64K(benchmark::State& state, const std::string& path) {
    std::vector<char> buffer(65536);
    uint64_t bytes = 0;
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "rb");
        size_t n;
        while ((n = fread(buffer.data(), 1, buffer.size(), f)) > 0) bytes += n;
        fclose(f);
    }
    state.SetBytesProcessed((int64_t)bytes);
}

}  // namespace benchfiles
