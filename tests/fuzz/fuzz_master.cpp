// libFuzzer target: the master channel's side of the library. The same
// bytes go to
//  - MasterMessage: every reader, at the positions the bytes name, and the
//    device record readers of both versions chained along the message;
//  - the answer decoders of ProtocolMaster (version 1) and ProtocolMasterV2;
//  - the events pipe of a LocalMasterClient without a core: its stream
//    cutter and event decoder (device arrival, removal, event 10), fed in
//    chunks of 1 to 1024 bytes.
//
// Input: byte 0 seeds the chunk sizes; when its bit 0 is set, each answer
// decoder gets the bytes with the command field (offset 4) set to its own
// command, so that the mutator reaches the payloads. The rest is the
// message (or the events stream).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "localmasterclient.h"
#include "mastermessage.h"
#include "protocolmaster.h"

using namespace zirvofuzz;
using Kalvento::ByteArray;

namespace {

// Reaches the events side of LocalMasterClient without a pipe: an explicit
// instantiation may name private members, and hands out pointers to them.
template <class Tag, typename Tag::type Member>
struct Reach {
    friend typename Tag::type get(Tag) { return Member; }
};
struct EventBufferTag {
    using type = ByteArray zirvo::LocalMasterClient::*;
    friend type get(EventBufferTag);
};
struct ReadEventsTag {
    using type = void (zirvo::LocalMasterClient::*)();
    friend type get(ReadEventsTag);
};
template struct Reach<EventBufferTag, &zirvo::LocalMasterClient::m_eventBuffer>;
template struct Reach<ReadEventsTag, &zirvo::LocalMasterClient::readEvents>;

void messageReaders(const Bytes& bytes)
{
    const zirvo::MasterMessage message(bytes.data(), static_cast<uint32_t>(bytes.size()));
    touch(message.data(), message.size());
    (void)message.length();
    (void)message.version();
    (void)message.command();
    // Strings chained from the start, as the event decoder reads them.
    std::string text;
    uint16_t position = 0;
    for (int i = 0; i < 8; ++i) {
        position = message.readString(text, position);
        touch(text.data(), text.size());
        if (position == 0) {
            break;
        }
    }
    // Numbers at positions named by the bytes themselves, including ones
    // near and past the end.
    for (size_t i = 0; i + 1 < bytes.size() && i < 64; i += 2) {
        const uint16_t p = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        (void)message.readU32(p);
        (void)message.readU16(p);
        (void)message.readU8(p);
        (void)message.readString(text, p);
    }
    for (uint32_t p = message.size() > 12 ? message.size() - 12 : 0; p < message.size() + 2; ++p) {
        (void)message.readU32(static_cast<uint16_t>(p));
        (void)message.readU16(static_cast<uint16_t>(p));
        (void)message.readU8(static_cast<uint16_t>(p));
    }
    // Device records one after another, both forms.
    for (bool v2 : {false, true}) {
        int32_t next = 0;
        for (int i = 0; i < 4 && next >= 0 && next <= 0xFFFF; ++i) {
            zirvo::DeviceRecord record;
            next = v2 ? message.readDeviceRecordV2(record, static_cast<uint16_t>(next))
                      : message.readDeviceRecord(record, static_cast<uint16_t>(next));
            touch(record.productNumber.data(), record.productNumber.size());
            touch(record.text5.data(), record.text5.size());
        }
    }
}

ByteArray withCommand(const Bytes& bytes, bool patch, uint16_t command)
{
    Bytes b = bytes;
    if (patch && b.size() >= 6) {
        b[4] = static_cast<uint8_t>(command);
        b[5] = static_cast<uint8_t>(command >> 8);
    }
    return toArray(b);
}

void answerDecoders(const Bytes& bytes, bool patch)
{
    namespace cmd = zirvo::MasterCommand;
    for (uint16_t version : {1, 2}) {
        const auto protocol = zirvo::createMasterProtocol(version);
        // A list into room for a few records, then into too little room.
        for (uint32_t room : {0u, 1u, 4u}) {
            std::vector<ZIRVO_DeviceInfo> records(room + 1);
            uint32_t count = room;
            (void)protocol->decodeDeviceList(withCommand(bytes, patch, cmd::DeviceList),
                                             room == 0 ? nullptr : records.data(), &count);
            touch(records.data(), records.size() * sizeof(ZIRVO_DeviceInfo));
        }
        zirvo::DeviceRecord record;
        (void)protocol->decodeDeviceInfo(withCommand(bytes, patch, cmd::DeviceInfo), record);
        ZIRVO_DeviceInfo info;
        zirvo::ProtocolMaster::fillDeviceInfo(record, info);
        touch(&info, sizeof info);
        (void)protocol->decodeDeviceCount(withCommand(bytes, patch, cmd::DeviceCount));
        uint16_t v[3];
        (void)protocol->decodeUsbInfo(withCommand(bytes, patch, cmd::UsbInfo), &v[0], &v[1], &v[2]);
        (void)protocol->decodeServiceVersion(withCommand(bytes, patch, cmd::ServiceVersion));
        (void)protocol->decodeDeviceRefresh(withCommand(bytes, patch, cmd::DeviceRefresh));
        const std::string name = protocol->decodeFriendlyName(withCommand(bytes, patch, cmd::FriendlyName));
        touch(name.data(), name.size());
        if (version == 2) {
            const auto& v2 = static_cast<const zirvo::ProtocolMasterV2&>(*protocol);
            (void)v2.decodeDeviceByHardId(withCommand(bytes, patch, cmd::DeviceByHardId), record);
        }
    }
}

void eventsStream(const uint8_t* data, size_t size, uint32_t seed)
{
    // One client for the whole run (its sockets hold 1 MiB rings); only its
    // events buffer is state between inputs.
    static zirvo::LocalMasterClient* client = new zirvo::LocalMasterClient(nullptr);
    ByteArray& buffer = client->*get(EventBufferTag());
    const auto readEvents = get(ReadEventsTag());
    buffer = ByteArray();
    size_t pos = 0;
    while (pos < size) {
        const size_t chunk = nextChunk(seed, size - pos);
        // What the pipe reader would have buffered, then the events handler.
        buffer.append(reinterpret_cast<const char*>(data + pos), static_cast<int64_t>(chunk));
        (client->*readEvents)();
        pos += chunk;
    }
    buffer = ByteArray();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const Bytes bytes(data + 1, data + size);
    messageReaders(bytes);
    answerDecoders(bytes, (data[0] & 1) != 0);
    eventsStream(data + 1, size - 1, data[0] | 1u);
    return 0;
}
