// The application exports' fixture with what the container and file tests add: new
// applications with given create-file rights, logins, containers, raw card commands and the
// commands traced.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "skf/application/ServedApplications.h"

class OpenedSKFApplication : public ServedApplications {
protected:
    // A new application whose files need createRights to be made, and a handle on it.
    HAPPLICATION CreateApp(const char* name, ULONG createRights) {
        HAPPLICATION hApp = nullptr;
        EXPECT_EQ(SKF_EXPORT(SKF_CreateApplication)(
                      m_hDev, const_cast<LPSTR>(name), const_cast<LPSTR>(kSoPin), 8,
                      const_cast<LPSTR>(kUserPin), 8, createRights, &hApp),
                  SAR_OK)
            << name;
        return hApp;
    }

    ULONG Login(HAPPLICATION hApp, ULONG pinType = USER_TYPE) {
        ULONG remaining = 0;
        return SKF_EXPORT(SKF_VerifyPIN)(
            hApp, pinType, const_cast<LPSTR>(pinType == USER_TYPE ? kUserPin : kSoPin), &remaining);
    }

    HCONTAINER CreateContainer(HAPPLICATION hApp, const std::string& name) {
        HCONTAINER hContainer = nullptr;
        EXPECT_EQ(
            SKF_EXPORT(SKF_CreateContainer)(hApp, const_cast<LPSTR>(name.c_str()), &hContainer),
            SAR_OK)
            << name;
        return hContainer;
    }

    // The names of the application's containers, as listed.
    std::vector<std::string> Containers(HAPPLICATION hApp) {
        ULONG size = 0;
        EXPECT_EQ(SKF_EXPORT(SKF_EnumContainer)(hApp, nullptr, &size), SAR_OK);
        std::vector<char> list(size);
        EXPECT_EQ(SKF_EXPORT(SKF_EnumContainer)(hApp, list.data(), &size), SAR_OK);
        return SplitMultiString(list);
    }

    static std::vector<std::string> SplitMultiString(const std::vector<char>& list) {
        std::vector<std::string> names;
        for (std::size_t at = 0; at < list.size() && list[at] != '\0';) {
            names.emplace_back(&list[at]);
            at += names.back().size() + 1;
        }
        return names;
    }

    // The status word the card answers to a command sent through SKF_Transmit.
    unsigned Transmit(const std::vector<BYTE>& command, std::vector<BYTE>* data = nullptr) {
        std::vector<BYTE> reply(300);
        ULONG length = static_cast<ULONG>(reply.size());
        std::vector<BYTE> sent(command);
        EXPECT_EQ(SKF_EXPORT(SKF_Transmit)(m_hDev, sent.data(), static_cast<ULONG>(sent.size()),
                                           reply.data(), &length),
                  SAR_OK);
        if (length < 2) return 0;
        if (data) data->assign(reply.begin(), reply.begin() + length - 2);
        return static_cast<unsigned>(reply[length - 2]) << 8 | reply[length - 1];
    }

    // 0x9000 when the card finds the file in the current DF.
    unsigned SelectFile(std::uint16_t fileId) {
        return Transmit({0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<BYTE>(fileId >> 8),
                         static_cast<BYTE>(fileId)});
    }

    // The traced commands of key 0 from line `from` on whose header begins with prefix.
    std::size_t TracedCommands(std::size_t from, const std::string& prefix) const {
        std::ifstream trace(TraceFile(0));
        std::size_t count = 0;
        std::size_t line = 0;
        for (std::string text; std::getline(trace, text); ++line)
            if (line >= from && text.rfind(prefix, 0) == 0) ++count;
        return count;
    }
};
