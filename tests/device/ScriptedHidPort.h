// A HID port that plays a script: the report descriptor it reports, what each feature
// write and read answers, and a record of every report written and read. A waiter that
// records the waits instead of sleeping.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <numeric>
#include <vector>

#include "Hex.h"
#include "device/transports/DevHID.h"

using Bytes = std::vector<std::uint8_t>;

struct HidPortScript {
    struct Read {
        int error = 0;
        Bytes data;         // the report's data after the id byte, zero-padded
        int received = -1;  // what hidraw answers; -1: the report's length with its id
    };

    Bytes descriptor;
    int descriptorError = 0;
    int openError = 0;
    std::deque<int> writes;  // the result of each write in turn; 0 once used up
    std::deque<Read> reads;  // each read in turn; a report of zeros once used up
    std::vector<Bytes> written;
    std::vector<Bytes> readRequests;  // id byte and length of each read
    bool bOpen = false;

    void AnswerWith(const Bytes& frame) { reads.push_back({0, frame}); }
};

class CScriptedHidPort : public IHidPort {
public:
    explicit CScriptedHidPort(std::shared_ptr<HidPortScript> script) : m_script(script) {}

    int Open(const char*) override {
        m_script->bOpen = m_script->openError == 0;
        return m_script->openError;
    }
    void Close() override { m_script->bOpen = false; }
    bool IsOpen() const override { return m_script->bOpen; }
    int ReadReportDescriptor(Bytes* descriptor) override {
        *descriptor = m_script->descriptor;
        return m_script->descriptorError;
    }
    int SetFeature(const std::uint8_t* report, std::size_t length) override {
        m_script->written.emplace_back(report, report + length);
        if (m_script->writes.empty()) return 0;
        const int result = m_script->writes.front();
        m_script->writes.pop_front();
        return result;
    }
    int GetFeature(std::uint8_t* report, std::size_t length, std::size_t* received) override {
        m_script->readRequests.push_back(
            {report[0], static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        HidPortScript::Read read;
        if (!m_script->reads.empty()) {
            read = m_script->reads.front();
            m_script->reads.pop_front();
        }
        *received = 0;
        if (read.error) return read.error;
        std::fill(report + 1, report + length, 0);
        std::copy_n(read.data.begin(), std::min(read.data.size(), length - 1), report + 1);
        *received = read.received < 0 ? length : static_cast<std::size_t>(read.received);
        return 0;
    }

private:
    std::shared_ptr<HidPortScript> m_script;
};

struct CRecordingWaiter : IHidWaiter {
    std::vector<std::uint32_t> waits;  // microseconds
    void Wait(std::uint32_t microseconds) override { waits.push_back(microseconds); }
    std::uint64_t TotalMs() const {
        return std::accumulate(waits.begin(), waits.end(), std::uint64_t{0}) / 1000;
    }
};

// The transport's operations within reach of the test.
class CTestDevHID : public CDevHID {
public:
    using CDevHID::__Close;
    using CDevHID::__Open;
    using CDevHID::__SendAPDU;
    using CDevHID::CDevHID;
    using CDevHID::GetMaxAPDUDataLen;
};

// A vendor collection with one feature report of count bytes per {id, count}.
inline Bytes FeatureDescriptor(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& reports) {
    Bytes descriptor = Hex("06 00 FF 09 01 A1 01 15 00 26 FF 00 75 08");
    for (const auto& [id, count] : reports) {
        const Bytes item = {0x85,
                            id,
                            0x09,
                            0x01,
                            0x96,
                            static_cast<std::uint8_t>(count),
                            static_cast<std::uint8_t>(count >> 8),
                            0xB1,
                            0x02};
        descriptor.insert(descriptor.end(), item.begin(), item.end());
    }
    descriptor.push_back(0xC0);
    return descriptor;
}

// 'R', L, data, SW1 SW2.
inline Bytes ResponseFrame(const Bytes& data, std::uint16_t sw) {
    const std::size_t length = data.size() + 2;
    Bytes frame = {'R', static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(static_cast<std::uint8_t>(sw >> 8));
    frame.push_back(static_cast<std::uint8_t>(sw));
    return frame;
}
