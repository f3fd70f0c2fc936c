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
    (void)p.parseBusCount(a(f, CanBusCount), &u8);
    (void)p.parseActivate(a(f, CanActivate));
    (void)p.parseDeactivate(a(f, CanDeactivate));
    (void)p.parseIsActivated(a(f, CanIsActivated), &u8);
    (void)p.parseSetSpeed(a(f, CanSetSpeed));
    (void)p.parseSpeed(a(f, CanSpeed), &u32);
    (void)p.parseSetDataSpeed(a(f, CanSetDataSpeed));
    (void)p.parseDataSpeed(a(f, CanDataSpeed), &u32);
    (void)p.parseSetSpeedExpert(a(f, CanSetSpeedExpert));
    (void)p.parseSpeedExpert(a(f, CanSpeedExpert), &w[0], &w[1], &w[2], &w[3]);
    (void)p.parseSetDataSpeedExpert(a(f, CanSetDataSpeedExpert));
    (void)p.parseDataSpeedExpert(a(f, CanDataSpeedExpert), &w[0], &w[1], &w[2], &w[3]);
    (void)p.parseSpeedLimit(a(f, CanSpeedLimit), &limit);
    (void)p.parseSpeedDataLimit(a(f, CanSpeedDataLimit), &limit);
    (void)p.parseSupportedClock(a(f, CanSupportedClock), list);
    touch(list.data(), list.size() * sizeof(uint32_t));
    (void)p.parseSetClock(a(f, CanSetClock));
    (void)p.parseClock(a(f, CanClock), &u32);
    (void)p.parseSupportedFilters(a(f, CanSupportedFilters), &w[0], filters);
    touch(filters.data(), filters.size() * sizeof(CanFilterEntry));
    (void)p.parseSetFilterCount(a(f, CanSetFilterCount));
    (void)p.parseFiltersCount(a(f, CanFiltersCount), &w[0]);
    (void)p.parseSetFilter(a(f, CanSetFilter));
    (void)p.parseReject(a(f, CanReject));
    (void)p.parseSetAckEnabled(a(f, CanSetAckEnabled));
    (void)p.parseAckEnabled(a(f, CanAckEnabled), &u8);
    (void)p.parseSupportedModes(a(f, CanSupportedModes), &u8);
    (void)p.parseSetMode(a(f, CanSetMode));
    (void)p.parseMode(a(f, CanMode), &u8);
    (void)p.parseSupportedTermination(a(f, CanSupportedTermination), list);
    touch(list.data(), list.size() * sizeof(uint32_t));
    (void)p.parseSetTermination(a(f, CanSetTermination));
    (void)p.parseTermination(a(f, CanTermination), &u32);
    (void)p.parseState(a(f, CanState), &u8);
    (void)p.parseBusOn(a(f, CanBusOn));
    (void)p.parseSendFrame(a(f, CanSendFrame));
    (void)p.parsePeriodicCount(a(f, CanPeriodicCount), &u8);
    (void)p.parseSendPeriodic(a(f, CanSendPeriodic));
    // Null outputs are skipped.
    (void)p.parseSpeedExpert(a(f, CanSpeedExpert), nullptr, nullptr, nullptr, nullptr);
    (void)p.parseSpeedLimit(a(f, CanSpeedLimit), nullptr);
    (void)p.parseSupportedFilters(a(f, CanSupportedFilters), nullptr, filters);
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
