// Throughput and operation rates of the software cryptography next to OpenSSL's, with the
// ratios at the end.
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "RatioReporter.h"

int main(int argc, char** argv) {
#ifndef __OPTIMIZE__
    std::fprintf(stderr,
                 "warning: built without optimisation; configure with "
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo (scripts/build.sh normal)\n");
#endif
    RegisterHashBenchmarks();
    RegisterCipherBenchmarks();
    RegisterRsaBenchmarks();
    // Defaults that keep the ratios steady on a shared machine: repetitions interleaved at
    // random, each throughput taken from the fastest. Options given on the command line
    // come later and win.
    std::vector<char*> arguments{argv[0]};
    char repetitions[] = "--benchmark_repetitions=10";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    char minTime[] = "--benchmark_min_time=0.05";
    arguments.insert(arguments.end(), {repetitions, interleaving, aggregatesOnly, minTime});
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
