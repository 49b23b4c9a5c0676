// A device whose transport plays a script: each exchange must send exactly the bytes the
// script expects, with the expected time mode, and gets the scripted answer. The script
// outlives the device, so a test can check it after the device was released.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "device/CardDevice.h"

using Bytes = std::vector<std::uint8_t>;

struct ScriptedExchange {
    Bytes command;
    Bytes answer;  // data part of the answer
    std::uint16_t sw = 0x9000;
    std::uint32_t timeMode = 1;
};

struct ApduScript {
    std::deque<ScriptedExchange> expected;
    std::vector<Bytes> sent;
    QXR openStatus = QXR_OK;
    int opens = 0;
    int closes = 0;
    // Makes the transport claim more data than the room it was given.
    bool overreport = false;

    void Expect(Bytes command, Bytes answer, std::uint16_t sw = 0x9000,
                std::uint32_t timeMode = 1) {
        expected.push_back({std::move(command), std::move(answer), sw, timeMode});
    }
    bool Done() const { return expected.empty(); }
};

class CScriptedDevice : public CDevice {
public:
    explicit CScriptedDevice(std::shared_ptr<ApduScript> script) : m_script(std::move(script)) {}

    using CDevice::IsLegacyCOS;
    using CDevice::IsNewCOS;

protected:
    QXR __Open(const char*) override {
        ++m_script->opens;
        return m_script->openStatus;
    }
    QXR __Close() override {
        ++m_script->closes;
        return QXR_OK;
    }
    QXR __SendAPDU(const std::uint8_t* apdu, std::uint32_t length, std::uint8_t* reply,
                   std::uint32_t* replyLength, std::uint32_t timeMode) override {
        Bytes command(apdu, apdu + length);
        m_script->sent.push_back(command);
        if (m_script->expected.empty()) {
            ADD_FAILURE() << "unexpected command " << testing::PrintToString(command);
            *replyLength = 0;
            return QXR_DEVICE_ERROR;
        }
        ScriptedExchange next = m_script->expected.front();
        m_script->expected.pop_front();
        EXPECT_EQ(command, next.command);
        EXPECT_EQ(timeMode, next.timeMode) << testing::PrintToString(command);
        const std::uint32_t copied =
            std::min<std::uint32_t>(*replyLength, static_cast<std::uint32_t>(next.answer.size()));
        std::copy_n(next.answer.begin(), copied, reply);
        *replyLength = m_script->overreport ? *replyLength + 1 : copied;
        return CardStatusToQXR(static_cast<std::uint8_t>(next.sw >> 8),
                               static_cast<std::uint8_t>(next.sw));
    }

private:
    std::shared_ptr<ApduScript> m_script;
};

inline Bytes Filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }
