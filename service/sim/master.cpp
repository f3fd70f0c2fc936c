/*
 * Works out what to write on the master pipes from the bytes received, without doing any I/O
 * itself. MasterSession::feed takes one connection through magic, version choice and requests, and
 * passes each complete request with the agreed version to answerMasterRequest, which looks the
 * data up in the directory. The results go into an output list that the caller writes.
 * MasterEventsSession checks the registration on the events pipe, and encodeMasterDeviceEvent
 * builds an event in the layout of a given version.
 */
#include "master.h"

#include <cstdio>

namespace velmora {

namespace {

const DeviceConfig* findDevice(const MasterDirectory& dir, const std::string& product, const std::string& serial)
{
    // Both strings must match exactly, and the first match in list order wins. The pointer
    // returned is the directory's own, so the caller must not delete it.
    for (const DeviceConfig* d : dir.devices) {
        if (d->product() == product && d->serial() == serial) {
            return d;
        }
    }
    return nullptr;
}

// Reads the product and serial strings of commands 2, 5 and 11.
const DeviceConfig* deviceOf(const MasterMessage& req, const MasterDirectory& dir)
{
    Reader r(req.payload);
    std::string product, serial;
    if (!r.masterString(product) || !r.masterString(serial)) {
        // A payload that cannot be read gives the same null as a device that is not listed, so
        // callers answer both alike.
        return nullptr;
    }
    return findDevice(dir, product, serial);
}

} // namespace

Bytes answerMasterRequest(const MasterMessage& req, uint16_t version, const MasterDirectory& dir)
{
    Bytes payload;
    Writer w(payload);
    switch (req.command) {
    case MasterCommand::DeviceCount:
        w.u16(static_cast<uint16_t>(dir.devices.size()));
        break;
    case MasterCommand::DeviceInfo:
        if (const DeviceConfig* d = deviceOf(req, dir)) {
            writeDeviceRecord(w, d->record, version);
        }
        break;
    case MasterCommand::DeviceList:
        w.u16(static_cast<uint16_t>(dir.devices.size()));
        for (const DeviceConfig* d : dir.devices) {
            writeDeviceRecord(w, d->record, version);
        }
        break;
    case MasterCommand::UsbInfo:
        if (const DeviceConfig* d = deviceOf(req, dir)) {
            w.u16(d->usbVendor);
            w.u16(d->usbProduct);
            w.u16(d->usbRevision);
        }
        break;
    case MasterCommand::ServiceVersion:
        w.u32(dir.serviceVersion);
        break;
    case MasterCommand::Refresh:
        break;
    case MasterCommand::FriendlyName: {
        const DeviceConfig* d = deviceOf(req, dir);
        // An unknown device still gets a string written here, an empty one, whereas DeviceInfo and
        // UsbInfo then write no field at all.
        w.masterString(d ? d->friendlyName : std::string());
        break;
    }
    case MasterCommand::DeviceByHardId:
        if (version >= 2) {
            Reader r(req.payload);
            std::string hardId;
            if (r.masterString(hardId)) {
                for (const DeviceConfig* d : dir.devices) {
                    if (d->hardwareId == hardId) {
                        writeDeviceRecord(w, d->record, version);
                        // Leaves only the loop over the devices, so at most one record is written.
                        break;
                    }
                }
            }
        }
        break;
    default:
        break;
    }
    return encodeMasterMessage(version, req.command, payload);
}

Bytes encodeMasterDeviceEvent(uint16_t command, uint16_t version, const DeviceRecord& record)
{
    Bytes payload;
    Writer w(payload);
    w.masterString(record.productNumber);
    w.masterString(record.serialNumber);
    if (version >= 2) {
        w.masterString(record.text5);
    }
    return encodeMasterMessage(version, command, payload);
}

MasterSession::Result MasterSession::feed(Bytes& in, const MasterDirectory& dir, std::vector<Output>& out)
{
    size_t used = 0;
    Result result = Result::Continue;
    // One call may take several steps. With the magic, the choice and 3 bytes of an incomplete
    // request waiting, `used` goes to 2, then 6, and those 3 bytes stay in `in` for the next call.
    while (result == Result::Continue) {
        // The span points into `in`, so `in` must stay unchanged until the erase after the loop.
        std::span<const uint8_t> rest(in.data() + used, in.size() - used);
        if (m_stage == Stage::Magic) {
            if (rest.size() < 2) {
                break;
            }
            if (loadU16(rest.data()) != kMasterMagic) {
                result = Result::Close;
                break;
            }
            used += 2;
            Output o;
            Writer w(o.bytes);
            w.u16(kMasterMagic);
            w.u16(m_lowest);
            w.u16(m_highest);
            out.push_back(std::move(o));
            m_stage = Stage::Choice;
        } else if (m_stage == Stage::Choice) {
            if (rest.size() < 4) {
                break;
            }
            if (loadU16(rest.data()) != kMasterMagic) {
                result = Result::Close;
                break;
            }
            const uint16_t chosen = loadU16(rest.data() + 2);
            used += 4;
            // The choice must lie in the offered range and also be 1 or 2: if 1 to 3 were offered,
            // a choice of 3 would still be refused.
            const bool agreed = chosen >= m_lowest && chosen <= m_highest && (chosen == 1 || chosen == 2);
            Output o;
            Writer w(o.bytes);
            w.u16(kMasterMagic);
            w.u16(agreed ? chosen : 0);
            out.push_back(std::move(o));
            if (!agreed) {
                // The reply with version 0 is already in `out`, so the caller has to write it
                // before closing.
                result = Result::CloseAfterWrite;
                break;
            }
            m_version = chosen;
            m_stage = Stage::Requests;
        } else {
            size_t length = 0;
            const Cut cut = cutMasterMessage(rest, length);
            if (cut == Cut::Incomplete) {
                break;
            }
            if (cut != Cut::Complete) {
                result = Result::Close;
                break;
            }
            Output o;
            o.request = decodeMasterMessage(rest.first(length));
            o.bytes = answerMasterRequest(o.request, m_version, dir);
            o.isAnswer = true;
            out.push_back(std::move(o));
            used += length;
        }
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    return result;
}

bool MasterEventsSession::feed(Bytes& in)
{
    if (m_version != 0) {
        in.clear();
        return true;
    }
    if (in.size() < 4) {
        // With 2 or 3 bytes the magic can already be judged, so a wrong start fails early; with
        // fewer, true means wait for more. The bytes stay in `in`, because the next call reads the
        // registration from its front.
        return in.size() < 2 || loadU16(in.data()) == kMasterMagic;
    }
    const uint16_t magic = loadU16(in.data());
    const uint16_t version = loadU16(in.data() + 2);
    in.clear();
    if (magic != kMasterMagic || (version != 1 && version != 2)) {
        return false;
    }
    // A version other than 0 also marks the connection as registered, which makes later calls
    // discard their input.
    m_version = version;
    return true;
}

std::string describeMasterMessage(std::span<const uint8_t> m)
{
    // The fields below are read at offsets 0, 2 and 4, so the size must be checked first.
    if (m.size() < kMasterHeaderSize) {
        return "short master message";
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "master %s (cmd %u) v%u len=%u", masterCommandName(loadU16(m.data() + 4)),
                  loadU16(m.data() + 4), loadU16(m.data() + 2), loadU16(m.data()));
    return buf;
}

} // namespace velmora
