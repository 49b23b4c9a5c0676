/*
 * Opens the trace file for appending and gives the card a callback that writes each command's
 * first five bytes in hex, flushing every line.
 */
#include "virtualkey/card/CommandTrace.h"

#include <cstdio>
#include <memory>

bool TraceCommands(CVirtualCard& card, const std::string& path) {
    std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "a"), [](std::FILE* opened) {
        if (opened) std::fclose(opened);
    });
    if (!file) return false;
    card.SetCommandTrace([file](const std::uint8_t* apdu, std::size_t length) {
        for (std::size_t i = 0; i < length && i < 5; ++i)
            std::fprintf(file.get(), i ? " %02X" : "%02X", apdu[i]);
        std::fputc('\n', file.get());
        std::fflush(file.get());
    });
    return true;
}
