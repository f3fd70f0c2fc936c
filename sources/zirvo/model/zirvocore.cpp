/*
 * Keeps the directory of devices the service reports and answers queries about them. Most service
 * queries open a Scope, get the protocol from connection, send a built request through the master
 * client and decode the answer. Arrivals and list rebuilds create or revive Device objects, which
 * m_allDevices owns until the core is destroyed; m_directory maps keys to the listed ones and
 * m_latest to the last one made. Closing and reconnecting card clients is queued under
 * m_directoryLock and carried out by settle when the thread's outermost Scope ends.
 */
#include "zirvocore.h"

#include <algorithm>
#include <cstring>

#include "device.h"
#include "localcardclient.h"
#include "localmasterclient.h"
#include "protocolmaster.h"
#include "zirvocoevent.h"
#include "zirvolib.h"

namespace zirvo {

namespace {

// Counts the Scope objects open on this thread. When deviceEvent is the outermost call and runs
// addDevice, the depth goes 1, 2, 1, 0, so the queued work waits until the callbacks have
// returned.
thread_local int t_scopeDepth = 0;

// Decides in addDevice whether a returning device keeps its handle. One differing field is enough
// to make it count as a new device, even under the same key.
bool sameRecord(const DeviceRecord& a, const DeviceRecord& b)
{
    return a.text1 == b.text1 && a.productNumber == b.productNumber && a.serialNumber == b.serialNumber &&
        a.number1 == b.number1 && a.number2 == b.number2 && a.text4 == b.text4 &&
        a.cardProtocolVersion == b.cardProtocolVersion && a.word1 == b.word1 && a.byte1 == b.byte1 &&
        a.text5 == b.text5;
}

// A C string from a fixed 64-byte field that may lack its NUL.
std::string fieldText(const char (&field)[64])
{
    return std::string(field, ::strnlen(field, sizeof field));
}

// The destination must have room for 64 bytes. A text of 70 characters is cut to 63, with the NUL
// at index 63; a text with an embedded NUL ends there.
void copyOut(char* destination, const std::string& text)
{
    const size_t length = ::strnlen(text.c_str(), 63);
    std::memcpy(destination, text.c_str(), length);
    destination[length] = '\0';
}

// Removes every occurrence and does nothing when the value is absent. For the Device pointer lists
// only the pointer goes, not the object.
template <class T>
void eraseValue(std::vector<T>& values, const T& value)
{
    values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

} // namespace

ZirvoCore::Scope::Scope(ZirvoCore& core)
    : m_core(core)
{
    ++t_scopeDepth;
}

ZirvoCore::Scope::~Scope()
{
    // Methods that also take m_directoryLock declare the guard after their Scope, so the lock is
    // released before settle runs. Keep that order, or card clients would be closed and connected
    // with the directory locked.
    if (--t_scopeDepth == 0) {
        m_core.settle();
    }
}

ZirvoCore::ZirvoCore()
    : m_master(std::make_unique<LocalMasterClient>(this)) { }

ZirvoCore::~ZirvoCore()
{
    // The master's events thread may call into the core: stop it first.
    m_master.reset();
    std::vector<std::unique_ptr<Device>> devices;
    {
        std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
        m_directory.clear();
        m_latest.clear();
        m_toClose.clear();
        m_toConnect.clear();
        devices.swap(m_allDevices);
    }
    // The devices were swapped out under the lock and are destroyed here, after it has been
    // released, so their destructors do not run with the directory locked.
    devices.clear();
}

// Returns shared ownership, so the protocol object lives as long as the caller's pointer even if
// the master client replaces its own. On null the error has been recorded: code 7 with text, or
// the code alone when codeOnlyWithoutProtocol is set and the connection itself succeeded.
std::shared_ptr<ProtocolMaster> ZirvoCore::connection(const char* operation, bool codeOnlyWithoutProtocol)
{
    if (!m_master->ensureConnected()) {
        storeError(7, operation, " : no connection to service.");
        return nullptr;
    }
    std::shared_ptr<ProtocolMaster> protocol = m_master->protocol();
    if (!protocol) {
        if (codeOnlyWithoutProtocol) {
            ZirvoLib::instance()->setErrorCode(7);
        } else {
            storeError(7, operation, " : no connection to service.");
        }
    }
    return protocol;
}

int32_t ZirvoCore::getDeviceCount()
{
    Scope scope(*this);
    const auto protocol = connection("ZirvoCore::getDeviceCount", true);
    if (!protocol) {
        // The count is the return value itself, so a missing connection is signalled by the
        // largest int32_t instead of error code 7.
        return 0x7FFFFFFF;
    }
    return protocol->decodeDeviceCount(m_master->sendRequest(protocol->buildDeviceCount()));
}

int32_t ZirvoCore::getDeviceList(ZIRVO_DeviceInfo* list, uint32_t* count)
{
    Scope scope(*this);
    const auto protocol = connection("ZirvoCore::getDeviceList");
    if (!protocol) {
        return 7;
    }
    return protocol->decodeDeviceList(m_master->sendRequest(protocol->buildDeviceList()), list, count);
}

void ZirvoCore::writeNoDevice(ZIRVO_DeviceInfo* info) const
{
    info->number1 = 0;
    info->number2 = 0;
    info->byte1 = 0;
    info->text1[0] = '0';
    info->productNumber[0] = '0';
    info->serialNumber[0] = '0';
    info->text4[0] = '0';
}

void ZirvoCore::fillFromCursor(ZIRVO_DeviceInfo* info) const
{
    // Directory lock held; the cursor names an entry.
    ProtocolMaster::fillDeviceInfo(m_directory.at(*m_cursor)->record(), *info);
}

int32_t ZirvoCore::getFirstDevice(ZIRVO_DeviceInfo* info)
{
    Scope scope(*this);
    if (info == nullptr) {
        return storeError(1, "ZirvoCore::getFirstDevice", " : device can't be null.");
    }
    const auto protocol = connection("ZirvoCore::getFirstDevice");
    if (!protocol) {
        return 7;
    }
    bool fetch;
    {
        std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
        // The decision is taken under the lock, but the lock is released before the requests are
        // sent, so other threads can use the directory during the exchange.
        fetch = m_firstIterationPending || m_directory.empty();
    }
    if (fetch) {
        // Bring the directory in line with the service's list: a device it
        // lists and the directory lacks is added, as a rebuild would.
        // The list is asked for twice: once for the count, once into records
        // of that count (also when it is 0; the array then has one spare
        // record so that it is never a null pointer).
        uint32_t count = 0;
        // With a null list the decoder fills in only the count, and 2 is the expected result of
        // that step rather than a failure.
        if (protocol->decodeDeviceList(m_master->sendRequest(protocol->buildDeviceList()), nullptr, &count) == 2) {
            std::vector<ZIRVO_DeviceInfo> records(std::max<uint32_t>(count, 1));
            std::memset(records.data(), 0, records.size() * sizeof(ZIRVO_DeviceInfo));
            uint32_t capacity = count;
            if (protocol->decodeDeviceList(m_master->sendRequest(protocol->buildDeviceList()), records.data(),
                                           &capacity) == 0) {
                for (uint32_t i = 0; i < count; ++i) {
                    // Entries already in the directory are left alone by addDevice, so fetching
                    // again creates no duplicate handles.
                    addDevice(records[i]);
                }
            }
        }
    }
    std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
    m_firstIterationPending = false;
    // The directory can still be empty here, after a failed fetch or an empty list. The code 5 is
    // then returned without storing an error text, unlike at the end of getNextDevice.
    if (m_directory.empty()) {
        m_cursor.reset();
        writeNoDevice(info);
        return 5;
    }
    // The cursor keeps a key, not an iterator, so a device erased between two calls cannot leave
    // it dangling.
    m_cursor = m_directory.begin()->first;
    fillFromCursor(info);
    return 0;
}

int32_t ZirvoCore::getNextDevice(ZIRVO_DeviceInfo* info)
{
    Scope scope(*this);
    if (info == nullptr) {
        return storeError(1, "ZirvoCore::getNextDevice", " : device can't be null.");
    }
    std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
    // When no iteration has started yet, this call begins at the first entry of the directory as
    // it stands; only getFirstDevice asks the service for its list.
    if (m_firstIterationPending) {
        m_firstIterationPending = false;
        m_cursor = m_directory.empty() ? std::nullopt : std::optional<DeviceKey>(m_directory.begin()->first);
    } else if (m_cursor) {
        // The entry the cursor was on may have been erased since: the next
        // entry is the first one after its key either way.
        const auto next = m_directory.upper_bound(*m_cursor);
        m_cursor = next == m_directory.end() ? std::nullopt : std::optional<DeviceKey>(next->first);
    }
    // Past the last key the cursor becomes empty. Further calls then end in the error below until
    // an iteration is started again.
    if (m_cursor) {
        fillFromCursor(info);
        return 0;
    }
    writeNoDevice(info);
    return storeError(5, "ZirvoCore::getNextDevice", " : no more device.");
}

int32_t ZirvoCore::getDeviceInfo(Device* device, ZIRVO_DeviceInfo* info)
{
    if (device == nullptr) {
        return storeError(1, "ZirvoCore::getDeviceInfo", " : device can't be null.");
    }
    if (info == nullptr) {
        return storeError(1, "ZirvoCore::getDeviceInfo", " : deviceInfo can't be null.");
    }
    // Answered from the record stored in the Device, without asking the service, which is why no
    // Scope or connection is needed.
    ProtocolMaster::fillDeviceInfo(device->record(), *info);
    return 0;
}

// Finds a device by key alone. A device the service knows but the directory lacks gives null, and
// no error is stored for it.
Device* ZirvoCore::lookup(const DeviceRecord& record) const
{
    std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
    const auto it = m_directory.find(DeviceKey::of(record));
    return it == m_directory.end() ? nullptr : it->second;
}

Device* ZirvoCore::getDeviceBySN(const char* productNumber, const char* serialNumber)
{
    Scope scope(*this);
    if (productNumber == nullptr || serialNumber == nullptr) {
        storeError(1, "ZirvoCore::getDeviceBySN", " : param can't be null.");
        return nullptr;
    }
    const auto protocol = connection("ZirvoCore::getDeviceBySN");
    if (!protocol) {
        return nullptr;
    }
    // The service's answer supplies the full record from which the directory key is formed; the
    // two numbers passed in are not enough to look the device up directly.
    const Kalvento::ByteArray answer = m_master->sendRequest(protocol->buildDeviceInfo(productNumber, serialNumber));
    DeviceRecord record;
    MasterMessage::resetDeviceRecord(record);
    if (protocol->decodeDeviceInfo(answer, record) != 0) {
        return nullptr;
    }
    return lookup(record);
}

Device* ZirvoCore::getDeviceByHardID(const char* hardwareId)
{
    Scope scope(*this);
    if (hardwareId == nullptr) {
        storeError(1, "ZirvoCore::getDeviceByHardID", " : param can't be null.");
        return nullptr;
    }
    const auto protocol = connection("ZirvoCore::getDeviceByHardID");
    if (!protocol) {
        return nullptr;
    }
    // The request exists only in the second protocol class, so an older service ends in error 12.
    // The raw pointer stays valid because protocol still holds the object.
    const auto* v2 = dynamic_cast<const ProtocolMasterV2*>(protocol.get());
    if (v2 == nullptr) {
        storeError(12, "ZirvoCore::getDeviceByHardID", " : service must be updated.");
        return nullptr;
    }
    const Kalvento::ByteArray answer = m_master->sendRequest(v2->buildDeviceByHardId(hardwareId));
    DeviceRecord record;
    MasterMessage::resetDeviceRecord(record);
    if (v2->decodeDeviceByHardId(answer, record) != 0) {
        return nullptr;
    }
    return lookup(record);
}

int32_t ZirvoCore::getUsbInfo(Device* device, uint16_t* value1, uint16_t* value2, uint16_t* value3)
{
    Scope scope(*this);
    if (device == nullptr) {
        return storeError(1, "ZirvoCore::getUsbInfo", " : device can't be null.");
    }
    const auto protocol = connection("ZirvoCore::getUsbInfo");
    if (!protocol) {
        return 7;
    }
    const DeviceRecord& record = device->record();
    const Kalvento::ByteArray answer =
        m_master->sendRequest(protocol->buildUsbInfo(record.productNumber.c_str(), record.serialNumber.c_str()));
    return protocol->decodeUsbInfo(answer, value1, value2, value3);
}

int32_t ZirvoCore::friendlyNameEthCard(Device* device, char* name, int16_t* size, uint32_t timeoutMs)
{
    Scope scope(*this);
    if (device == nullptr) {
        return storeError(1, "ZirvoCore::friendlyNameEthCard", " : device can't be null.");
    }
    if (size == nullptr) {
        return storeError(1, "ZirvoCore::friendlyNameEthCard", " : size can't be null.");
    }
    const auto protocol = connection("ZirvoCore::friendlyNameEthCard");
    if (!protocol) {
        return 7;
    }
    const DeviceRecord& record = device->record();
    // Each attempt counts as 50 ms, however long it took: a time-out of 0
    // allows one attempt, t > 0 allows ceil(t / 50).
    uint64_t elapsed = 0;
    // With timeoutMs 120 the counter reaches 50, 100 and 150, so the third empty answer ends in
    // the time-out. The loop has no pause of its own; its pace is that of sendRequest.
    while (true) {
        const std::string text = protocol->decodeFriendlyName(m_master->sendRequest(
            protocol->buildFriendlyName(record.productNumber.c_str(), record.serialNumber.c_str())));
        if (!text.empty()) {
            const auto length = static_cast<int32_t>(text.size()); // characters + NUL
            // A 5-character name has length 6. If *size is 5, or name is null, *size becomes 6 and
            // error 2 is returned, so the caller can allocate that much and call again.
            if (name == nullptr || *size < length) {
                *size = static_cast<int16_t>(length);
                return storeError(2, "ZirvoCore::friendlyNameEthCard", " : not enough memory in name.");
            }
            std::memcpy(name, text.data(), static_cast<size_t>(length - 1));
            name[length - 1] = '\0';
            return 0;
        }
        elapsed += 50;
        if (elapsed >= timeoutMs) {
            return storeError(3, "ZirvoCore::friendlyNameEthCard", " : timeout.");
        }
    }
}

int32_t ZirvoCore::velmoraVersion()
{
    Scope scope(*this);
    const auto protocol = connection("ZirvoCore::velmoraVersion");
    if (!protocol) {
        return -1;
    }
    return protocol->decodeServiceVersion(m_master->sendRequest(protocol->buildServiceVersion()));
}

int32_t ZirvoCore::refreshDeviceList()
{
    Scope scope(*this);
    const auto protocol = connection("ZirvoCore::refreshDeviceList");
    if (!protocol) {
        return 7;
    }
    return protocol->decodeDeviceRefresh(m_master->sendRequest(protocol->buildDeviceRefresh()));
}

int32_t ZirvoCore::isServiceRunning()
{
    Scope scope(*this);
    // A connection attempt is made first, so the answer tells whether the service can be reached
    // now, not whether it was connected before.
    m_master->ensureConnected();
    return m_master->isConnected() ? 1 : 0;
}

// The caller holds m_directoryLock. The device is only marked and queued here; its card client is
// closed later by settle. Taking it off m_toConnect keeps a retired device from waiting in both
// queues, and the search keeps it from being queued twice.
void ZirvoCore::retireLocked(Device* device)
{
    if (device == nullptr || device->isRetired()) {
        return;
    }
    device->retire();
    eraseValue(m_toConnect, device);
    if (std::find(m_toClose.begin(), m_toClose.end(), device) == m_toClose.end()) {
        m_toClose.push_back(device);
    }
}

// Adds the device named by info, using only its product and serial numbers; the rest of the record
// is fetched from the service. Without a protocol, or when that fetch fails, the directory stays
// as it was.
void ZirvoCore::addDevice(const ZIRVO_DeviceInfo& info)
{
    Scope scope(*this);
    m_master->ensureConnected();
    const std::shared_ptr<ProtocolMaster> protocol = m_master->protocol();
    if (!protocol) {
        ZirvoLib::instance()->setErrorCode(7);
        return;
    }
    const std::string productNumber = fieldText(info.productNumber);
    const std::string serialNumber = fieldText(info.serialNumber);
    const Kalvento::ByteArray answer =
        m_master->sendRequest(protocol->buildDeviceInfo(productNumber.c_str(), serialNumber.c_str()));
    DeviceRecord record;
    MasterMessage::resetDeviceRecord(record);
    if (protocol->decodeDeviceInfo(answer, record) != 0) {
        return;
    }
    const DeviceKey key = DeviceKey::of(record);

    // Taken only after the exchange with the service. Another thread may have added the same
    // device meanwhile, so the directory is checked under this lock.
    std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
    if (m_directory.count(key) != 0) {
        return;
    }
    Device* previous = nullptr;
    // m_latest keeps its entry when a removal erases the key from m_directory. That is how a
    // device plugged in again finds its earlier handle.
    if (const auto it = m_latest.find(key); it != m_latest.end()) {
        previous = it->second;
    }
    if (previous != nullptr && previous->enumerated() && sameRecord(previous->record(), record)) {
        // The same device again: hand out the same handle. Its pipes are
        // checked (and opened again if the service closed them) on settle.
        previous->revive();
        eraseValue(m_toClose, previous);
        if (std::find(m_toConnect.begin(), m_toConnect.end(), previous) == m_toConnect.end()) {
            m_toConnect.push_back(previous);
        }
        m_directory[key] = previous;
        return;
    }
    // The replaced Device is retired but stays in m_allDevices, so pointers the application still
    // holds to it remain valid until the core is destroyed.
    retireLocked(previous);
    auto device = std::make_unique<Device>(
        record, m_master->createCardClient(productNumber, serialNumber, record.cardProtocolVersion));
    Device* made = device.get();
    m_allDevices.push_back(std::move(device));
    m_latest[key] = made;
    m_directory[key] = made;
}

// Makes the directory match the service's list. If A and B were listed and the service now names B
// and C, B is revived with its old handle when its record is unchanged, C gets a new Device and A
// is retired. If the list cannot be read, the directory stays empty and all devices are retired.
void ZirvoCore::rebuildDirectory()
{
    Scope scope(*this);
    {
        std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
        // Only the directory is cleared, in a lock of its own. m_latest must survive, or addDevice
        // could not recognise devices and would make new handles for them.
        m_directory.clear();
    }
    m_master->ensureConnected();
    if (const std::shared_ptr<ProtocolMaster> protocol = m_master->protocol()) {
        const Kalvento::ByteArray answer = m_master->sendRequest(protocol->buildDeviceList());
        uint32_t count = 0;
        // The same answer is decoded twice, first for the count and then into records of that
        // size, so both passes see one state of the list.
        if (protocol->decodeDeviceList(answer, nullptr, &count) == 2 && count > 0) {
            std::vector<ZIRVO_DeviceInfo> records(count);
            std::memset(records.data(), 0, records.size() * sizeof(ZIRVO_DeviceInfo));
            if (protocol->decodeDeviceList(answer, records.data(), &count) == 0) {
                for (const ZIRVO_DeviceInfo& record : records) {
                    addDevice(record);
                }
            }
        }
    }
    // Every device the service no longer lists is taken out of service.
    std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
    for (const auto& device : m_allDevices) {
        const bool listed = std::any_of(m_directory.begin(), m_directory.end(),
                                        [&](const auto& entry) { return entry.second == device.get(); });
        if (!listed) {
            retireLocked(device.get());
        }
    }
}

void ZirvoCore::serviceConnected()
{
    rebuildDirectory();
}

void ZirvoCore::deviceEvent(Zirvo_CoEvent& event, const ZIRVO_DeviceInfo& record, bool versionOneKey)
{
    // Devices retired on the way are closed when this returns.
    Scope scope(*this);
    // The device is added before the callbacks run, so a callback can already look it up.
    if (event.subtype() == ZIRVO_CO_ARRIVAL) {
        addDevice(record);
    }
    deliverEvent(&event, versionOneKey);
}

void ZirvoCore::deliverEvent(Zirvo_CoEvent* event, bool versionOneKey)
{
    if (event == nullptr) {
        return;
    }
    // Events travel as ZirvoEvent pointers, whatever their class.
    m_callbacks.call(static_cast<ZirvoEvent*>(event));
    // The entry is erased only after the callbacks, which can therefore still find the departing
    // device. Removal does not retire it: the Device keeps its place in m_latest for a possible
    // return.
    if (event->subtype() == ZIRVO_CO_REMOVAL) {
        // The key must equal the one formed on arrival. With versionOneKey set, its third part is
        // the fixed text "10" instead of the event's text5.
        const DeviceKey key{event->productNumber, event->serialNumber, versionOneKey ? std::string("10") : event->text5};
        std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
        m_directory.erase(key);
    }
}

void ZirvoCore::settle()
{
    std::vector<Device*> toClose;
    std::vector<Device*> toConnect;
    {
        std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
        // Swapping empties the queues in one step and lets the slow work below run unlocked.
        // Devices queued meanwhile wait for the next settle.
        toClose.swap(m_toClose);
        toConnect.swap(m_toConnect);
    }
    for (Device* device : toClose) {
        // The state is checked again because another thread may have revived the device since the
        // swap; closing it then would cut off a device in use. The connect loop makes the opposite
        // check.
        if (device->isRetired() && device->cardClient() != nullptr) {
            device->cardClient()->close();
        }
    }
    for (Device* device : toConnect) {
        if (!device->isRetired() && device->cardClient() != nullptr) {
            device->cardClient()->ensureConnected();
        }
    }
}

void ZirvoCore::releaseFinishedReaders()
{
    // The pointers are copied so that no lock is held while the clients work. They stay valid
    // because a Device leaves m_allDevices only in the destructor.
    std::vector<Device*> devices;
    {
        std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
        for (const auto& device : m_allDevices) {
            devices.push_back(device.get());
        }
    }
    m_master->releaseFinishedReaders();
    for (Device* device : devices) {
        if (device->cardClient() != nullptr) {
            device->cardClient()->releaseFinishedReaders();
        }
    }
}

void ZirvoCore::registerCallback(EventCallbackList::Function callback, void* context)
{
    m_callbacks.append(callback, context);
}

void ZirvoCore::deregisterCallback(EventCallbackList::Function callback)
{
    m_callbacks.removeLast(callback);
}

int32_t ZirvoCore::eventGetData(void* event, char* productNumber, char* serialNumber)
{
    if (event == nullptr) {
        return storeError(1, "ZirvoCore::ZIRVO_Event_GetData", " : event can't be null.");
    }
    if (productNumber == nullptr) {
        return storeError(1, "ZirvoCore::ZIRVO_Event_GetData", " : productNumber can't be null.");
    }
    if (serialNumber == nullptr) {
        return storeError(1, "ZirvoCore::ZIRVO_Event_GetData", " : serialNumber can't be null.");
    }
    // The cast goes through ZirvoEvent because deliverEvent passes the callbacks a ZirvoEvent
    // pointer. Casting the void pointer straight to Zirvo_CoEvent could give a wrong address if
    // the base is not at its start. The class is not checked, so the event must be one of the
    // core's.
    const auto* coEvent = static_cast<const Zirvo_CoEvent*>(static_cast<ZirvoEvent*>(event));
    copyOut(productNumber, coEvent->productNumber);
    copyOut(serialNumber, coEvent->serialNumber);
    return 0;
}

size_t ZirvoCore::directorySize() const
{
    std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
    return m_directory.size();
}

Device* ZirvoCore::findDevice(const DeviceKey& key) const
{
    std::lock_guard<std::recursive_mutex> guard(m_directoryLock);
    const auto it = m_directory.find(key);
    return it == m_directory.end() ? nullptr : it->second;
}

} // namespace zirvo
