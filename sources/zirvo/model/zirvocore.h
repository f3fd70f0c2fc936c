#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "eventcallbacklist.h"
#include "kalvento/singleton.h"
#include "mastereventsink.h"
#include "mastermessage.h"
#include "zirvo.h"

namespace zirvo {

class Device;
class LocalMasterClient;
class Zirvo_CoEvent;

// Directory key: product number, serial number, text5 (byte-wise order,
// a prefix before the longer text).
struct DeviceKey {
    std::string productNumber;
    std::string serialNumber;
    std::string text5;

    static DeviceKey of(const DeviceRecord& record)
    {
        return DeviceKey{record.productNumber, record.serialNumber, record.text5};
    }
    bool operator<(const DeviceKey& other) const
    {
        return std::tie(productNumber, serialNumber, text5) <
            std::tie(other.productNumber, other.serialNumber, other.text5);
    }
    bool operator==(const DeviceKey& other) const = default;
};

// The library core: owns the master client, the device directory with its
// walk cursor, and the global callbacks.
//
// Devices are never freed while the process may hold their handles. A
// rebuild keeps the same Device for a device the service lists again with
// the same record; devices that are no longer listed are retired: their
// pipes are closed (outside every library lock, after the outermost core
// call on the thread returns, see Scope) and their memory stays valid.
//
// The core is its master client's event sink: serviceConnected (on the
// thread that connected) rebuilds the directory, deviceEvent (on the master
// client's events thread) adds an arriving device and calls the global
// callbacks, both inside a Scope.
class ZirvoCore : public Kalvento::Singleton<ZirvoCore>, public MasterEventSink {
public:
    ZirvoCore();
    // Only tests destroy a core: closes everything and frees every Device.
    ~ZirvoCore() override;

    int32_t getDeviceCount();
    int32_t getDeviceList(ZIRVO_DeviceInfo* list, uint32_t* count);
    int32_t getFirstDevice(ZIRVO_DeviceInfo* info);
    int32_t getNextDevice(ZIRVO_DeviceInfo* info);
    int32_t getDeviceInfo(Device* device, ZIRVO_DeviceInfo* info);
    Device* getDeviceBySN(const char* productNumber, const char* serialNumber);
    Device* getDeviceByHardID(const char* hardwareId);
    int32_t getUsbInfo(Device* device, uint16_t* value1, uint16_t* value2, uint16_t* value3);
    int32_t friendlyNameEthCard(Device* device, char* name, int16_t* size, uint32_t timeoutMs);
    int32_t velmoraVersion();
    int32_t refreshDeviceList();
    int32_t isServiceRunning();

    // Called for an arrival event and by rebuilds.
    void addDevice(const ZIRVO_DeviceInfo& info);
    // Called after each successful connect of the master client.
    void rebuildDirectory();

    // MasterEventSink: the rebuild after each connect; an arrival adds its
    // device, then every event goes to deliverEvent.
    void serviceConnected() override;
    void deviceEvent(Zirvo_CoEvent& event, const ZIRVO_DeviceInfo& record, bool versionOneKey) override;
    // Calls the global callbacks; after a removal erases the directory
    // entry (keyed with "10" for a version 1 service).
    void deliverEvent(Zirvo_CoEvent* event, bool versionOneKey);

    void registerCallback(EventCallbackList::Function callback, void* context);
    void deregisterCallback(EventCallbackList::Function callback);
    // The global callbacks themselves (the extension's callback tokens).
    EventCallbackList& callbacks() { return m_callbacks; }
    int32_t eventGetData(void* event, char* productNumber, char* serialNumber);

    LocalMasterClient* masterClient() const { return m_master.get(); }

    // Directory inspection (tests and diagnostics).
    size_t directorySize() const;
    Device* findDevice(const DeviceKey& key) const;

    // Closes the pipes of retired devices and reconnects reused ones. Runs
    // without any library lock held.
    void settle();

    // Joins the reader threads whose pipes the service closed (they have
    // ended but are kept for joining). Run at process exit for the
    // process-wide core, which is never destroyed.
    void releaseFinishedReaders();

    // Marks a core call on this thread; the outermost one settles when it
    // returns.
    class Scope {
    public:
        explicit Scope(ZirvoCore& core);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ZirvoCore& m_core;
    };

private:
    // The agreed protocol, or null after storing the error: code 7 with
    // "<operation> : no connection to service." (codeOnlyWithoutProtocol:
    // the code alone when only the protocol is missing).
    std::shared_ptr<class ProtocolMaster> connection(const char* operation, bool codeOnlyWithoutProtocol = false);
    Device* lookup(const DeviceRecord& record) const;
    void writeNoDevice(ZIRVO_DeviceInfo* info) const;
    void fillFromCursor(ZIRVO_DeviceInfo* info) const;
    // Takes a device out of service (directory lock held).
    void retireLocked(Device* device);

    std::unique_ptr<LocalMasterClient> m_master;

    // m_directoryLock guards everything below up to m_callbacks. It is
    // re-entrant: addDevice can reconnect, which rebuilds the directory.
    // Never held while waiting for the master client's lock.
    mutable std::recursive_mutex m_directoryLock;
    std::map<DeviceKey, Device*> m_directory;
    std::optional<DeviceKey> m_cursor; // empty: the end position
    bool m_firstIterationPending = true;
    std::vector<std::unique_ptr<Device>> m_allDevices; // every Device ever made
    std::map<DeviceKey, Device*> m_latest;             // newest Device per key
    std::vector<Device*> m_toClose;                    // retired, pipes still open
    std::vector<Device*> m_toConnect;                  // reused, to reconnect

    EventCallbackList m_callbacks; // locked inside (copy-on-write)
};

} // namespace zirvo
