// libFuzzer target: every answer reader of the card protocols (CAN, DoCAN,
// PROP, Ethernet and the common header check) on arbitrary answer bytes.
//
// Input: byte 0 picks the protocol version (1 + b % 3, or an unknown version
// for b % 8 == 7 where only the base reader exists); when bit 3 of byte 0 is
// set, each reader gets the answer with bytes 0 and 1 replaced by its own
// family and command, so that the mutator reaches the payloads. The rest is
// the answer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "canframeevent.h"
#include "cardanswer.h"
#include "fieldcodec.h"
#include "fuzz_support.h"
#include "protocolclient.h"
#include "protocolclientcan.h"
#include "protocolclientdocan.h"
#include "protocolclienteth.h"
#include "protocolclientprop.h"

using namespace zirvofuzz;
using Kalvento::ByteArray;

namespace {

// The answer as one reader sees it.
struct Answers {
    Bytes raw;
    bool patch = false;

    ByteArray operator()(uint8_t family, uint8_t command) const
    {
        Bytes b = raw;
        if (patch) {
            if (b.size() > 0) {
                b[0] = family;
            }
            if (b.size() > 1) {
                b[1] = command;
            }
        }
        return toArray(b);
    }
};

void canReaders(const zirvo::protocolClientCan& p, const Answers& a)
{
    using namespace zirvo;
    constexpr uint8_t f = canFamily;
    uint8_t u8 = 0;
    uint16_t w[4] = {};
    uint32_t u32 = 0;
    CanSpeedLimitValues limit;
    std::vector<uint32_t> list;
    std::vector<CanFilterEntry> filters;
    // Every command of the table, with its own output and with none (null
    // outputs are skipped).
    for (const CanCommandLayout& row : protocolClientCan::commandTable()) {
        const ByteArray answer = a(f, row.command);
        if (row.answer == CanAnswerKind::List) {
            if (row.entry[1] == 0) {
                (void)p.parseList(row.command, answer, list);
            } else {
                (void)p.parseList(row.command, answer, filters, &w[0]);
                (void)p.parseList(row.command, answer, filters);
            }
            continue;
        }
        (void)p.parse(row.command, answer);
        switch (fieldsLength(row.answerFields, row.delivered)) {
        case 1: (void)p.parse(row.command, answer, &u8); break;
        case 2: (void)p.parse(row.command, answer, &w[0]); break;
        case 4: (void)p.parse(row.command, answer, &u32); break;
        case 8: (void)p.parse(row.command, answer, &w); break;
        case 20: (void)p.parse(row.command, answer, &limit); break;
        default: break;
        }
    }
    // A frame record read on its own, with and without data.
    const Bytes& raw = a.raw;
    for (bool withoutData : {false, true}) {
        if (auto event = p.parseFrameEvent(toArray(raw), withoutData)) {
            readCanEvent(event.get(), nullptr);
        }
    }
}

void doCanReaders(const zirvo::protocolClientDoCan& p, const Answers& a)
{
    using namespace zirvo;
    constexpr uint8_t f = CardFamily::DoCan;
    uint8_t u8 = 0;
    uint16_t w[4] = {};
    (void)p.readLogicalChannelCount(a(f, DoCanLogicalChannelCount), &u8);
    (void)p.readActivateBus(a(f, DoCanActivateBus));
    (void)p.readDeactivateBus(a(f, DoCanDeactivateBus));
    (void)p.readBusState(a(f, DoCanBusState), &u8);
    (void)p.readSend(a(f, DoCanSend));
    (void)p.readConfigureLogicalChannel(a(f, DoCanConfigureLogicalChannel));
    (void)p.readLogicalChannelState(a(f, DoCanLogicalChannelState), &u8);
    (void)p.readSetTiming(a(f, DoCanSetTiming));
    (void)p.readTiming(a(f, DoCanTiming), &w[0], &w[1], &w[2], &w[3]);
    (void)p.readSetParameter(a(f, DoCanSetParameter));
    (void)p.readParameter(a(f, DoCanParameterQuery), &u8);
    (void)p.readClearChannels(a(f, DoCanClearChannels));
}

void propReaders(const zirvo::protocolClientProp& p, const Answers& a)
{
    using namespace zirvo;
    uint8_t u8 = 0;
    (void)p.parseBusCount(a(propFamily, PropBusCount), &u8);
    (void)p.parseActivate(a(propFamily, PropActivate));
    (void)p.parseDeactivate(a(propFamily, PropDeactivate));
    (void)p.parseState(a(propFamily, PropState), &u8);
    const ByteArray data = p.parseCommand(a(propFamily, PropCommandData));
    touch(data.constData(), static_cast<size_t>(std::max<int32_t>(data.size(), 0)));
    // The reader with a reason gives the same bytes, and bytes only on 0.
    ByteArray reply;
    const int32_t code = p.parseCommand(a(propFamily, PropCommandData), &reply);
    const bool same = reply.size() == data.size() &&
        (data.size() <= 0 || std::memcmp(reply.constData(), data.constData(), data.size()) == 0);
    if (code == 0 ? !same : (!reply.isEmpty() || !data.isEmpty())) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const uint16_t version = (data[0] % 8 == 7) ? static_cast<uint16_t>(data[0]) : static_cast<uint16_t>(1 + data[0] % 3);
    Answers answers;
    answers.raw.assign(data + 1, data + size);
    answers.patch = (data[0] & 0x08) != 0;

    const zirvo::ProtocolClient base(version);
    (void)base.checkResponse(answers(4, 0), 0, 4);
    static constexpr uint8_t sizes[] = {1, 2, 4, 4, 1};
    uint8_t host[12];
    (void)zirvo::ProtocolClient::readPayload(answers(4, 0), sizes, 5, host);
    (void)base.decodeEventHeader(toArray(answers.raw));
    (void)base.decodeEventHeaderV3(toArray(answers.raw));
    // Where the card client would end this answer: never inside the header,
    // never past the bytes when it says complete, and always asking for more
    // than it has when it says it needs more.
    const zirvo::CardAnswerFrame frame = zirvo::frameCardAnswer(answers.raw.data(), answers.raw.size());
    if ((frame.kind == zirvo::CardAnswerFrame::Complete && (frame.length < 4 || frame.length > answers.raw.size())) ||
        (frame.kind == zirvo::CardAnswerFrame::NeedMore && frame.length <= answers.raw.size())) {
        std::abort();
    }

    if (auto can = zirvo::createCanProtocol(version)) {
        canReaders(*can, answers);
    }
    if (auto docan = zirvo::createDoCanProtocol(version)) {
        doCanReaders(*docan, answers);
        if (docan->canProtocol() != nullptr) {
            canReaders(*docan->canProtocol(), answers);
        }
    }
    if (auto prop = zirvo::createPropProtocol(version)) {
        propReaders(*prop, answers);
    }
    if (auto eth = zirvo::createEthProtocol(version)) {
        (void)eth->parseEthernetDiagLineState(answers(zirvo::ethFamily, zirvo::EthDiagLineState));
    }
    return 0;
}
