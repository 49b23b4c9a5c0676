// A virtual key in this process, formatted with plain file commands, and a device that
// reaches it: the file and identity operations the token layer uses go to the card as
// commands, and every command is kept.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "token/MockDevice.h"
#include "token/token/FormatInfo.h"
#include "virtualkey/card/VirtualCard.h"

using Bytes = std::vector<std::uint8_t>;

// The words of the status of an answer, as the device layer reports them.
inline QXR AnswerStatus(const Bytes& answer) {
    // An answer ends with two status bytes; anything shorter carries no status and counts as a
    // device error.
    if (answer.size() < 2) return QXR_DEVICE_ERROR;
    return CardStatusToQXR(answer[answer.size() - 2], answer.back());
}

// Header, then one length byte and the data, only when there is data; the size is cut to one byte.
// Example: Command({0x00,0xA4,0,0}, FileId(0x3F00)) gives 00 A4 00 00 02 3F 00, seven bytes.
inline Bytes Command(std::initializer_list<std::uint8_t> header, const Bytes& data = {}) {
    Bytes command(header);
    if (!data.empty()) command.push_back(static_cast<std::uint8_t>(data.size()));
    command.insert(command.end(), data.begin(), data.end());
    return command;
}

// High byte first: 0x3F00 gives {0x3F, 0x00}.
inline Bytes FileId(std::uint16_t id) {
    return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

class VirtualKeyDevice : public MockDevice {
public:
    // The card is not owned and must outlive the device; each default sends real commands, so
    // every call shows up in sent.
    explicit VirtualKeyDevice(CVirtualCard* card) : m_pCard(card) {
        using testing::_;
        ON_CALL(*this, SelectFile).WillByDefault([this](std::uint16_t id) { return _Select(id); });
        ON_CALL(*this, ReadFile)
            .WillByDefault([this](std::uint16_t id, std::uint32_t offset, std::uint8_t* out,
                                  std::uint32_t* length,
                                  std::uint32_t) { return _Read(id, offset, out, length); });
        ON_CALL(*this, GetCurrentDFFid).WillByDefault([this](std::uint16_t* id) {
            // A header-only command asking for two bytes; the answer must be exactly two id bytes
            // plus the two status bytes, read high byte first.
            const Bytes answer = Transmit(Command({0x80, 0xA6, 0x00, 0x00, 0x02}));
            if (AnswerStatus(answer) != QXR_OK) return AnswerStatus(answer);
            if (answer.size() != 4) return QXR_INVALID_DATA;
            *id = static_cast<std::uint16_t>(answer[0] << 8 | answer[1]);
            return QXR_OK;
        });
        ON_CALL(*this, GetSNAndCustomerID).WillByDefault([this](char* serial, std::uint16_t* id) {
            return _Identity(serial, id);
        });
    }

    // The command is recorded before it is sent, so commands the card rejects are kept too.
    Bytes Transmit(const Bytes& command) {
        sent.push_back(command);
        return m_pCard->Transmit(command.data(), command.size());
    }

    // The file ids of the SELECT commands sent so far.
    std::vector<std::uint16_t> Selections() const {
        // Only seven-byte commands with instruction byte 0xA4 count, the shape _Select builds; the
        // id is taken from bytes 5 and 6.
        std::vector<std::uint16_t> ids;
        for (const Bytes& command : sent)
            if (command.size() == 7 && command[1] == 0xA4)
                ids.push_back(static_cast<std::uint16_t>(command[5] << 8 | command[6]));
        return ids;
    }

    std::vector<Bytes> sent;

private:
    QXR _Select(std::uint16_t id) {
        return AnswerStatus(Transmit(Command({0x00, 0xA4, 0x00, 0x00}, FileId(id))));
    }

    // Selects the file, then reads in pieces of at most 240 bytes, with the offset in the two
    // parameter bytes. Example: length 500 at offset 0 asks 240 at 0, 240 at 240 and 20 at 480. A
    // short answer or a wrong-parameters status ends the loop, and *length becomes the bytes read.
    QXR _Read(std::uint16_t id, std::uint32_t offset, std::uint8_t* out, std::uint32_t* length) {
        QXR status = _Select(id);
        if (status != QXR_OK) return status;
        std::uint32_t done = 0;
        while (done < *length) {
            const std::uint32_t at = offset + done;
            const auto ask =
                static_cast<std::uint8_t>(std::min<std::uint32_t>(*length - done, 240));
            const Bytes answer = Transmit(Command({0x00, 0xB0, static_cast<std::uint8_t>(at >> 8),
                                                   static_cast<std::uint8_t>(at), ask}));
            status = AnswerStatus(answer);
            if (status == QXR_SW_WRONG_PARAMETERS) break;  // the end of the file
            if (status != QXR_OK) return status;
            const std::uint32_t got = static_cast<std::uint32_t>(answer.size() - 2);
            std::copy_n(answer.begin(), std::min(got, *length - done), out + done);
            done += got;
            if (got < ask) break;
        }
        *length = done;
        return QXR_OK;
    }

    // 80 32 00 00: 03 len serial 05 len identity text; the customer identifier is the
    // hexadecimal number after the text's '#'.
    QXR _Identity(char* serial, std::uint16_t* customerId) {
        const Bytes answer = Transmit(Command({0x80, 0x32, 0x00, 0x00, 0x00}));
        if (AnswerStatus(answer) != QXR_OK) return AnswerStatus(answer);
        // end is the data length without the status; the check needs the 0x03 tag, the serial and
        // two more bytes before the text.
        const std::size_t end = answer.size() - 2;
        if (end < 2 || answer[0] != 0x03 || 2u + answer[1] + 2 > end) return QXR_INVALID_DATA;
        std::string text;
        char digits[3];
        // Each serial byte becomes two uppercase hex digits, so the caller's buffer needs twice
        // the serial length plus one.
        for (std::size_t i = 0; i < answer[1]; ++i) {
            std::snprintf(digits, sizeof digits, "%02X", answer[2 + i]);
            text += digits;
        }
        std::strcpy(serial, text.c_str());
        // Skips the two bytes after the serial without checking them; the text runs up to the
        // status.
        const std::size_t textAt = 2 + answer[1] + 2;
        const std::string identity(answer.begin() + textAt, answer.begin() + end);
        // Without '#' the customer id is 0; with "...#1A2B" it is 0x1A2B.
        const std::size_t mark = identity.find('#');
        *customerId =
            mark == std::string::npos
                ? 0
                : static_cast<std::uint16_t>(std::stoul(identity.substr(mark + 1), nullptr, 16));
        return QXR_OK;
    }

    CVirtualCard* m_pCard;
};

// What a formatted key holds in its MF: the two records and the application DFs.
struct KeyFormat {
    // The record and directory are zeroed unless given, so unnamed fields write as zero bytes.
    FormatInfo record{};
    AppInfo directory{};
    std::vector<std::uint16_t> dfs;
};

// A name field: the name NUL-padded, without terminator when it fills the field.
inline void PutAppName(const char* name, char (&field)[kAppNameSize]) {
    // Copies at most kAppNameSize bytes and adds no terminator; the padding comes from the field
    // being zeroed beforehand, as FormatRecord and NamedApp do.
    std::memcpy(field, name, std::min(std::strlen(name), kAppNameSize));
}

inline FormatInfo FormatRecord(std::uint8_t formatted, std::uint8_t unformatted,
                               std::uint8_t interfaces, std::uint8_t model, std::uint8_t classicApp,
                               const char* appName = "") {
    FormatInfo record{};
    record.formatted = formatted;
    record.unformatted = unformatted;
    record.interfaces = interfaces;
    record.commonAppModel = model;
    record.classicApp = classicApp;
    PutAppName(appName, record.appName);
    // Reserved byte i holds i + 1, so the first three read 1, 2, 3.
    for (std::size_t i = 0; i < sizeof record.reserved40; ++i)
        record.reserved40[i] = static_cast<std::uint8_t>(i + 1);
    return record;
}

inline AppInfoEntry NamedApp(const char* name) {
    AppInfoEntry entry{};
    PutAppName(name, entry.name);
    entry.size[1] = 0x10;
    std::fill(std::begin(entry.marker), std::end(entry.marker), 0xFF);
    return entry;
}

// Every byte of the entry, name included, takes the fill value.
inline AppInfoEntry FreeApp(std::uint8_t fill) {
    AppInfoEntry entry;
    std::memset(&entry, fill, sizeof entry);
    return entry;
}

// Writes the format with the second-generation creation commands of a G2 or G3 key; the
// MF is current afterwards.
inline void FormatVirtualKey(CVirtualCard* card, const KeyFormat& format) {
    // A failed command is reported with its bytes printed, but formatting goes on.
    auto send = [card](const Bytes& command) {
        const Bytes answer = card->Transmit(command.data(), command.size());
        EXPECT_EQ(AnswerStatus(answer), QXR_OK) << testing::PrintToString(command);
    };
    const Bytes mfName = {'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};
    Bytes mf = {0x3F, 0x00, 0xF1, 0xF1, 0x01, 0x00, 0x00, 0x00};
    mf.insert(mf.end(), mfName.begin(), mfName.end());
    send(Command({0x80, 0xE0, 0x00, 0x00}, mf));
    // Creates the EF with its two-byte size, selects it and writes the content in 128-byte pieces
    // at their offsets; 300 bytes go as 128 at 0, 128 at 128 and 44 at 256.
    auto writeEf = [&](std::uint16_t id, std::uint16_t size, const void* content,
                       std::size_t length) {
        Bytes ef = {0x00};
        const Bytes fid = FileId(id);
        ef.insert(ef.end(), fid.begin(), fid.end());
        ef.insert(ef.end(), {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size),
                             0xF0, 0xF0, 0x00, 0x00, 0x00, 0x00});
        send(Command({0x80, 0xE0, 0x02, 0x00}, ef));
        send(Command({0x00, 0xA4, 0x00, 0x00}, fid));
        const auto* bytes = static_cast<const std::uint8_t*>(content);
        for (std::size_t at = 0; at < length; at += 128) {
            const std::size_t chunk = std::min<std::size_t>(128, length - at);
            send(Command(
                {0x00, 0xD6, static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at)},
                Bytes(bytes + at, bytes + at + chunk)));
        }
    };
    // The record file is created 256 bytes long whatever the record's size, so the record must fit
    // in 256 bytes.
    writeEf(FID_FORMAT_INFO, 256, &format.record, sizeof format.record);
    writeEf(FID_APP_INFO, sizeof(AppInfo), &format.directory, sizeof format.directory);
    // Every application DF is created with the same body apart from its id; none is selected here.
    for (std::uint16_t df : format.dfs) {
        Bytes data = FileId(df);
        data.insert(data.end(),
                    {0x00, 0x00, 0xF0, 0xF0, 0x00, 0x81, 0x00, 'Q', 'X', 'A', 'P', 'P'});
        send(Command({0x80, 0xE0, 0x01, 0x00}, data));
    }
    // Selecting the MF last leaves it current, whichever file the writes left selected.
    send(Command({0x00, 0xA4, 0x00, 0x00}, FileId(FID_MF)));
}
