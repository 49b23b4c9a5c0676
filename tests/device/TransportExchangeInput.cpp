#include "device/TransportExchangeInput.h"

#include <scsi/scsi.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <numeric>
#include <vector>

#include "Hex.h"
#include "device/ByteScript.h"
#include "device/ScriptedHidPort.h"
#include "device/transports/DevCCID.h"
#include "device/transports/DevSD.h"
#include "device/transports/DevUdk.h"
#include "device/transports/SdCommBlock.h"
#include "device/transports/SdEnumeration.h"
#include "device/transports/TransportFrame.h"
#include "support/TempFolder.h"

namespace {

constexpr std::uint8_t kOrdinaryApdu[] = {0x80, 0x32, 0x00, 0x04, 0x00};
constexpr std::uint8_t kAtrRequest[] = {0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::uint32_t kApduLength = 5;
// The most reads a scripted HID port answers, and the longest answer a scripted PC/SC
// service gives.
constexpr std::size_t kMaxScriptedReads = 64;
constexpr std::uint32_t kMaxScriptedAnswer = 2 * kMaxFrameLength;

// What a port's call answered: done, timed out, the device gone, or another failure.
int PortError(std::uint8_t choice) {
    static constexpr int kErrors[] = {0, 0, 0, 0, ETIMEDOUT, ENODEV, EIO, EPIPE};
    return kErrors[choice % std::size(kErrors)];
}

// The reply of one exchange, and the checks every transport's answer must pass.
struct Exchange {
    explicit Exchange(CByteScript& script)
        : atrRequest(script.Byte() & 1),
          capacity(script.Word() % (kMaxFrameLength + 1)),
          reply(capacity),
          replyLength(capacity) {}

    const std::uint8_t* Apdu() const { return atrRequest ? kAtrRequest : kOrdinaryApdu; }
    // A card's answer, a status word among them, fits the room it was given and what
    // the transport can carry; anything else leaves the reply length as it was.
    bool Holds(QXR status, std::uint32_t carried) const {
        if (status == QXR_OK || IsCardStatus(status))
            return replyLength <= capacity && replyLength <= carried;
        return replyLength == capacity;
    }

    bool atrRequest;
    std::uint32_t capacity;
    std::vector<std::uint8_t> reply;
    std::uint32_t replyLength;
};

}  // namespace

// Feature reports of ids 1 to 3 and of any size a table holds; a time mode; the results
// of the writes; then what each read of a report brings.
bool ReadHidExchangeInput(const std::uint8_t* data, std::size_t size) {
    CByteScript script(data, size);
    auto port = std::make_shared<HidPortScript>();
    std::vector<std::pair<std::uint8_t, std::uint16_t>> reports;
    for (std::uint8_t id = 1, count = 1 + script.Byte() % 3; id <= count; ++id)
        reports.push_back({id, static_cast<std::uint16_t>(1 + script.Word() % kMaxHidReportCount)});
    port->descriptor = FeatureDescriptor(reports);
    const std::uint32_t timeLimit = script.Byte();
    const std::uint32_t timeMode = timeLimit | std::uint32_t{script.Byte()} << 24;
    Exchange exchange(script);
    for (int writes = script.Byte() % 4; writes > 0; --writes)
        port->writes.push_back(PortError(script.Byte()));
    while (!script.Done() && port->reads.size() < kMaxScriptedReads) {
        HidPortScript::Read read;
        read.error = PortError(script.Byte());
        const std::uint16_t received = script.Word();
        read.received = received == 0 ? -1 : (received - 1) % (kMaxHidReportCount + 2);
        read.data = script.Bytes(script.Word() % (kMaxHidReportCount + 1));
        port->reads.push_back(std::move(read));
    }
    // Past the script the key is gone, rather than polled until the time limit: the polls
    // of a key generation come every 2 ms for up to 50 s.
    port->reads.push_back({ENODEV, {}, -1});

    auto waiter = std::make_shared<CRecordingWaiter>();
    CTestDevHID device(std::make_unique<CScriptedHidPort>(port), waiter);
    if (device.__Open("hidraw") != QXR_OK) return true;
    const QXR status = device.__SendAPDU(exchange.Apdu(), kApduLength, exchange.reply.data(),
                                         &exchange.replyLength, timeMode);
    // The polling gives up at its limit; before it, ten writes that timed out wait for a
    // read-back each, and the key gets its time to work.
    const std::uint64_t preReadMs =
        PreReadWaitUnits(timeMode, kApduLength) * std::uint64_t{kPreReadUnitMicroseconds} / 1000;
    const std::uint64_t waitLimitMs =
        PollTimeLimitMs(timeMode) + 10 * kWriteTimeoutWaitMs + preReadMs + 1;
    return exchange.Holds(status, kMaxFrameLength - kFrameHeaderLength - 2) &&
           waiter->TotalMs() <= waitLimitMs;
}

namespace {

// A PC/SC service whose every answer the script gives: statuses, the ATR, and the answers
// of the transmits, whose length it may claim beyond what it wrote.
class CScriptedPcscApi : public IPcscApi {
public:
    explicit CScriptedPcscApi(CByteScript& script) : m_script(script) {}

    LONG EstablishContext(DWORD, SCARDCONTEXT* context) override {
        *context = 1;
        return SCARD_S_SUCCESS;
    }
    LONG ReleaseContext(SCARDCONTEXT) override { return SCARD_S_SUCCESS; }
    LONG ListReaders(SCARDCONTEXT, std::vector<std::string>*) override {
        return SCARD_E_NO_READERS_AVAILABLE;
    }
    LONG Connect(SCARDCONTEXT, const char*, SCARDHANDLE* card, DWORD* protocol) override {
        *card = 1;
        *protocol = SCARD_PROTOCOL_T1;
        return SCARD_S_SUCCESS;
    }
    LONG Reconnect(SCARDHANDLE, DWORD, DWORD* protocol) override {
        *protocol = SCARD_PROTOCOL_T1;
        return Status();
    }
    LONG Disconnect(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }
    LONG GetAtr(SCARDHANDLE, std::uint8_t* atr, DWORD* length) override {
        return Answer(atr, length);
    }
    LONG Transmit(SCARDHANDLE, DWORD, const std::uint8_t*, DWORD, std::uint8_t* answer,
                  DWORD* answerLength) override {
        return Answer(answer, answerLength);
    }
    LONG BeginTransaction(SCARDHANDLE) override { return SCARD_S_SUCCESS; }
    LONG EndTransaction(SCARDHANDLE, DWORD) override { return SCARD_S_SUCCESS; }

private:
    LONG Status() {
        static constexpr LONG kStatuses[] = {SCARD_S_SUCCESS,
                                             SCARD_S_SUCCESS,
                                             SCARD_S_SUCCESS,
                                             SCARD_W_RESET_CARD,
                                             SCARD_E_INSUFFICIENT_BUFFER,
                                             SCARD_E_NO_SMARTCARD};
        return kStatuses[m_script.Byte() % std::size(kStatuses)];
    }
    // Writes what fits of the scripted bytes and claims their whole length.
    LONG Answer(std::uint8_t* out, DWORD* length) {
        const LONG status = Status();
        const std::vector<std::uint8_t> bytes =
            m_script.Bytes(m_script.Word() % kMaxScriptedAnswer);
        std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), *length), out);
        *length = static_cast<DWORD>(bytes.size());
        return status;
    }

    CByteScript& m_script;
};

class CTestDevCCID : public CDevCCID {
public:
    using CDevCCID::__Open;
    using CDevCCID::__SendAPDU;
    using CDevCCID::CDevCCID;
};

}  // namespace

bool ReadCcidExchangeInput(const std::uint8_t* data, std::size_t size) {
    CByteScript script(data, size);
    Exchange exchange(script);
    CScriptedPcscApi api(script);
    CPcscContext context(api);
    CTestDevCCID device(context);
    if (device.__Open("reader") != QXR_OK) return true;
    const QXR status = device.__SendAPDU(exchange.Apdu(), kApduLength, exchange.reply.data(),
                                         &exchange.replyLength, 1);
    return exchange.Holds(status, kMaxScriptedAnswer);
}

namespace {

// A pass-through whose every command comes back with the status fields the script gives,
// run through the port's own reading of them; a read brings the scripted bytes.
class CScriptedScsiPort : public IScsiPort {
public:
    explicit CScriptedScsiPort(CByteScript& script) : m_script(script) {}

    int Open(const char*) override { return 0; }
    void Close() override {}
    bool IsOpen() const override { return true; }
    int Execute(const std::uint8_t*, std::size_t, ScsiDirection direction, std::uint8_t* data,
                std::uint32_t length, std::uint32_t, bool* bSense) override {
        const std::uint8_t outcome = m_script.Byte();
        sg_io_hdr_t command{};
        command.host_status = outcome & 0x01 ? m_script.Byte() : 0;
        command.masked_status = outcome & 0x02 ? m_script.Byte() : GOOD;
        command.sb_len_wr = outcome & 0x04 ? m_script.Byte() : 0;
        if (direction == ScsiDirection::FromDevice) {
            const std::vector<std::uint8_t> bytes = m_script.Bytes(m_script.Word() % (length + 1));
            std::copy(bytes.begin(), bytes.end(), data);
        }
        if (outcome & 0x08) return PortError(m_script.Byte() | 0x04);
        return SgIoOutcome(command, bSense);
    }

private:
    CByteScript& m_script;
};

class CTestDevUdk : public CDevUdk {
public:
    using CDevUdk::__Open;
    using CDevUdk::__SendAPDU;
    using CDevUdk::CDevUdk;
};

}  // namespace

bool ReadUdkExchangeInput(const std::uint8_t* data, std::size_t size) {
    CByteScript script(data, size);
    Exchange exchange(script);
    CTestDevUdk device(DEVICE_TYPE_USB_DISK, std::make_unique<CScriptedScsiPort>(script));
    if (device.__Open("/dev/sdq") != QXR_OK) return true;
    const QXR status = device.__SendAPDU(exchange.Apdu(), kApduLength, exchange.reply.data(),
                                         &exchange.replyLength, 1);
    constexpr std::uint32_t kAnswerBlockData = 512 - kFrameHeaderLength;
    return exchange.Holds(status, kAnswerBlockData);
}

namespace {

// A communication file whose every block read the script gives: a failure, or an answer
// block (the answer's signature and what follows it, or any bytes); every write succeeds or
// fails as the script says.
class CScriptedSdFile : public ISdFilePort {
public:
    explicit CScriptedSdFile(CByteScript& script) : m_script(script) {}

    int Open(const char*) override { return 0; }
    void Close() override {}
    int WriteBlock(std::uint32_t, const std::uint8_t*) override {
        ++m_dwWrites;
        return PortError(m_script.Byte());
    }
    int ReadBlock(std::uint32_t, std::uint8_t* block) override {
        if (m_script.Done()) return EIO;
        const std::uint8_t kind = m_script.Byte();
        if (const int error = PortError(kind)) return error;
        static const Bytes kAnswerSignature =
            Hex("E6 80 C9 FD 18 BB 16 2B C7 0D D8 D5 B0 28 55 52");
        const std::size_t start = kind & 0x80 ? 0 : kAnswerSignature.size();
        std::copy(kAnswerSignature.begin(), kAnswerSignature.begin() + start, block);
        const Bytes rest = m_script.Bytes(m_script.Word() % (kSdBlockSize - start + 1));
        std::copy(rest.begin(), rest.end(), block + start);
        return 0;
    }

    std::uint32_t Writes() const { return m_dwWrites; }

private:
    CByteScript& m_script;
    std::uint32_t m_dwWrites = 0;
};

class CTestDevSD : public CDevSD {
public:
    using CDevSD::__Open;
    using CDevSD::__SendAPDU;
    using CDevSD::CDevSD;
};

// The transport opens a drive only once a probe of the drives ran in the process, and only
// when the drive's communication file carries the placeholder header: a folder standing for
// the drive, made once and removed when the process ends.
const TempFolder& SdDrive() {
    static const TempFolder drive = [] {
        SdDriveSources nothing;
        nothing.mountTable = "/dev/null";
        std::uint32_t length = 0;
        EnumSDDrives(nothing, nullptr, &length, nullptr);
        return TempFolder();
    }();
    static const bool written = [] {
        Bytes file(kSdHeaderOffset, 0);
        const Bytes header = Hex("7C D7 EB 3E DA 06 76 81 FD E0 18 78 03 9C 03 17 00 04 00 00");
        file.insert(file.end(), header.begin(), header.end());
        file.resize(kSdHeaderOffset + kSdBlockSize, 0);
        std::ofstream(drive.Path() / kSdPlaceholderFileName, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
        return true;
    }();
    static_cast<void>(written);
    return drive;
}

// The longest the exchange waits for an answer: the longest time limit of a time mode, and
// the longest delay between polls, which the poll that reaches the limit has waited.
constexpr std::uint32_t kSdLongestWaitMs = 80000 + 500;
// The first polls come without a delay.
constexpr std::uint32_t kSdPollsWithoutDelay = 3;
// A poll whose read finds no answer asks the key to present it again, four times at most.
constexpr std::uint32_t kSdReloadsPerPoll = 4;

}  // namespace

// A time mode, then the exchange's writes and reads in the order the transport makes them.
bool ReadSdExchangeInput(const std::uint8_t* data, std::size_t size) {
    CByteScript script(data, size);
    const std::uint32_t timeMode = script.Byte();
    Exchange exchange(script);
    auto file = std::make_unique<CScriptedSdFile>(script);
    const CScriptedSdFile& port = *file;
    std::vector<std::uint32_t> sleeps;
    CTestDevSD device(std::move(file), [&](std::uint32_t ms) { sleeps.push_back(ms); });
    if (device.__Open(SdDrive().Path().c_str()) != QXR_OK) return true;
    const QXR status = device.__SendAPDU(exchange.Apdu(), kApduLength, exchange.reply.data(),
                                         &exchange.replyLength, timeMode);
    const std::uint64_t slept = std::accumulate(sleeps.begin(), sleeps.end(), std::uint64_t{0});
    // One write of the request, and the reloads of each poll.
    const std::uint64_t polls = sleeps.size() + kSdPollsWithoutDelay;
    const std::uint64_t writeLimit = 1 + polls * kSdReloadsPerPoll;
    return exchange.Holds(status, kSdMaxAnswerDataLength) && slept <= kSdLongestWaitMs &&
           port.Writes() <= writeLimit;
}
