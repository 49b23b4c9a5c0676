// p11bench --module=NAME,LABEL,PATH ... [benchmark options]: times PKCS#11 calls of each
// module on the token with that label, and prints the medians side by side with the ratio
// of the first module to the second.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CallBench.h"
#include "MedianRatioReporter.h"
#include "P11Module.h"

namespace {

constexpr const char kModuleOption[] = "--module=";

// NAME,LABEL,PATH; the path may hold commas.
std::unique_ptr<CP11Module> ParseModule(const std::string& text) {
    const auto first = text.find(',');
    const auto second = first == std::string::npos ? first : text.find(',', first + 1);
    if (second == std::string::npos) return nullptr;
    return std::make_unique<CP11Module>(text.substr(0, first), text.substr(second + 1),
                                        text.substr(first + 1, second - first - 1));
}

}  // namespace

int main(int argc, char** argv) {
#ifndef __OPTIMIZE__
    std::fprintf(stderr,
                 "warning: built without optimisation; configure with "
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo (scripts/build.sh normal)\n");
#endif
    std::vector<std::unique_ptr<CP11Module>> modules;
    std::vector<std::string> names;
    // Defaults that keep the medians steady on a shared machine; options given on the
    // command line come later and win.
    std::vector<char*> arguments{argv[0]};
    char repetitions[] = "--benchmark_repetitions=10";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    char aggregatesOnly[] = "--benchmark_display_aggregates_only=true";
    char minTime[] = "--benchmark_min_time=0.05";
    arguments.insert(arguments.end(), {repetitions, interleaving, aggregatesOnly, minTime});
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kModuleOption, sizeof kModuleOption - 1) != 0) {
            arguments.push_back(argv[i]);
            continue;
        }
        auto module = ParseModule(argv[i] + sizeof kModuleOption - 1);
        if (!module) {
            std::fprintf(stderr, "p11bench: %s: expected --module=NAME,LABEL,PATH\n", argv[i]);
            return 2;
        }
        std::string fault;
        if (!module->Load(&fault) || !module->FindTokenSlot(&fault)) {
            std::fprintf(stderr, "p11bench: %s: %s\n", module->Name().c_str(), fault.c_str());
            return 1;
        }
        names.push_back(module->Name());
        modules.push_back(std::move(module));
    }
    if (modules.empty()) {
        std::fprintf(stderr, "usage: p11bench --module=NAME,LABEL,PATH ... [benchmark options]\n");
        return 2;
    }
    RegisterCallBenchmarks(modules);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    CMedianRatioReporter reporter(CallNames(), names);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
