// p11bench --module=NAME,LABEL,PIN,PATH ... [benchmark options]: times PKCS#11 calls of each
// module on the token with that label and user PIN, an empty token given the objects the
// calls run beside first, and prints the medians side by side with the ratio of the first
// module to the second. With --commands=TRACEFILE, the trace of the first module's key
// (virtualkey serve --trace), it prints beside each row the commands a call of the first
// module sent, then counts the commands a few calls cost that key after the login, and
// times its RSA-2048 signatures in one process and in two and four signing together, and the
// next call after another process's change; with --skf=PATH, the SKF library, also the next
// call after an SKF process's signatures. With --changes-only as well, only the table after a
// change; with --counts-only, only the commands after the login.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CallBench.h"
#include "ChangeFollowing.h"
#include "CommandCounts.h"
#include "MedianRatioReporter.h"
#include "P11Module.h"
#include "SigningProcesses.h"

namespace {

constexpr const char kModuleOption[] = "--module=";
constexpr const char kCommandsOption[] = "--commands=";
constexpr const char kChangesOnlyOption[] = "--changes-only";
constexpr const char kSkfOption[] = "--skf=";
constexpr const char kCountsOnlyOption[] = "--counts-only";

// NAME,LABEL,PIN,PATH; the path may hold commas.
std::unique_ptr<CP11Module> ParseModule(const std::string& text) {
    std::string::size_type commas[3];
    std::string::size_type from = 0;
    for (auto& comma : commas) {
        comma = text.find(',', from);
        if (comma == std::string::npos) return nullptr;
        from = comma + 1;
    }
    auto field = [&](std::size_t i) {
        const std::size_t begin = i == 0 ? 0 : commas[i - 1] + 1;
        return text.substr(begin, commas[i] - begin);
    };
    return std::make_unique<CP11Module>(field(0), text.substr(commas[2] + 1), field(1), field(2));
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
    std::string traceFile;
    std::string skfPath;
    bool bChangesOnly = false;
    bool bCountsOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], kChangesOnlyOption) == 0) {
            bChangesOnly = true;
            continue;
        }
        if (std::strcmp(argv[i], kCountsOnlyOption) == 0) {
            bCountsOnly = true;
            continue;
        }
        if (std::strncmp(argv[i], kCommandsOption, sizeof kCommandsOption - 1) == 0) {
            traceFile = argv[i] + sizeof kCommandsOption - 1;
            continue;
        }
        if (std::strncmp(argv[i], kSkfOption, sizeof kSkfOption - 1) == 0) {
            skfPath = argv[i] + sizeof kSkfOption - 1;
            continue;
        }
        if (std::strncmp(argv[i], kModuleOption, sizeof kModuleOption - 1) != 0) {
            arguments.push_back(argv[i]);
            continue;
        }
        auto module = ParseModule(argv[i] + sizeof kModuleOption - 1);
        if (!module) {
            std::fprintf(stderr, "p11bench: %s: expected --module=NAME,LABEL,PIN,PATH\n", argv[i]);
            return 2;
        }
        std::string fault;
        if (!module->Load(&fault) || !module->FindTokenSlot(&fault) ||
            !module->PrepareObjects(&fault)) {
            std::fprintf(stderr, "p11bench: %s: %s\n", module->Name().c_str(), fault.c_str());
            return 1;
        }
        names.push_back(module->Name());
        modules.push_back(std::move(module));
    }
    if (modules.empty()) {
        std::fprintf(stderr,
                     "usage: p11bench --module=NAME,LABEL,PIN,PATH ... [benchmark options]\n");
        return 2;
    }
    if (bChangesOnly || bCountsOnly) {
        if (traceFile.empty()) {
            std::fprintf(stderr, "p11bench: %s needs %sTRACEFILE\n",
                         bChangesOnly ? kChangesOnlyOption : kCountsOnlyOption, kCommandsOption);
            return 2;
        }
        const bool printed = bChangesOnly ? PrintNextCallAfterChange(*modules.front(), traceFile)
                                          : PrintCommandCounts(*modules.front(), traceFile);
        return printed ? 0 : 1;
    }
    CCommandTally commands;
    RegisterCallBenchmarks(modules, traceFile, &commands);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    CMedianRatioReporter reporter(CallNames(), names, commands);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (!traceFile.empty() && !PrintCommandCounts(*modules.front(), traceFile)) return 1;
    if (!traceFile.empty() && !PrintSigningProcesses(*modules.front(), traceFile)) return 1;
    if (!traceFile.empty() && !PrintNextCallAfterChange(*modules.front(), traceFile)) return 1;
    if (!traceFile.empty() && !skfPath.empty() &&
        !PrintNextCallAfterSkfSignatures(*modules.front(), skfPath, traceFile))
        return 1;
    return 0;
}
