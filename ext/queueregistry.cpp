#include "queueregistry.h"

#include <chrono>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include <pthread.h>

#include "cardclient.h"
#include "device.h"
#include "localcardclient.h"
#include "zirvo.h"
#include "zirvocore.h"

namespace zirvo::ext {

namespace {

// True while the device's pipes are up: a local card client whose events
// pipe is connected and that was not retired.
bool reachable(Device* device)
{
    CardClient* const client = device->cardClient();
    if (client == nullptr || client->retired()) {
        return false;
    }
    if (const auto* local = dynamic_cast<const LocalCardClient*>(client)) {
        return local->isConnected() && local->eventsConnected();
    }
    return client->isConnected();
}

// A device event of the service (the core's callbacks): removals reach the
// follows. On the master's events thread.
void onDeviceEvent(void* event, void*)
{
    ZIRVO_EventInfo info{};
    if (ZIRVO_Event_getInfo(event, &info) != ZIRVO_OK || info.kind != 1 || info.subtype != ZIRVO_CO_REMOVAL) {
        return;
    }
    char product[64] = {};
    char serial[64] = {};
    if (ZIRVO_Event_GetData(event, product, serial) == ZIRVO_OK) {
        QueueRegistry::instance().deviceRemoved(product, serial);
    }
}

// The card clients' reconnect observer: on the thread that reconnected.
void onClientReconnected(CardClient* client)
{
    QueueRegistry::instance().clientReconnected(client);
}

} // namespace

QueueRegistry& QueueRegistry::instance()
{
    // Never destroyed: the watcher may still be running while the process
    // ends, and devices are never freed either.
    static QueueRegistry* const registry = [] {
        auto* const created = new QueueRegistry();
        ::pthread_atfork(&QueueRegistry::beforeFork, &QueueRegistry::afterForkInParent,
                         &QueueRegistry::afterForkInChild);
        return created;
    }();
    return *registry;
}

void QueueRegistry::beforeFork()
{
    instance().m_lock.lock();
}

void QueueRegistry::afterForkInParent()
{
    instance().m_lock.unlock();
}

void QueueRegistry::afterForkInChild()
{
    // The one thread of the child is the one that locked before the fork.
    QueueRegistry& self = instance();
    self.m_inherited.merge(self.m_queues); // moves the nodes, allocates nothing
    self.m_inheritedFollows.merge(self.m_follows);
    self.m_reported.clear();
    self.m_lost.clear();
    self.m_watching = false; // the watch thread stayed in the parent
    // The watch may have been waiting on m_wake: a waiter the child does not
    // have would hold up a notify for good, so the child starts a fresh one.
    new (&self.m_wake) std::condition_variable();
    self.m_lock.unlock();
}

void* QueueRegistry::add(std::shared_ptr<QueueBase> queue)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const uintptr_t handle = m_nextHandle;
    m_nextHandle += 0x10;
    m_queues.emplace(handle, std::move(queue));
    if (!m_removalsWatched) {
        // Once for the process: an entry of the core's list that no
        // application call removes (its function is this file's own).
        m_removalsWatched = true;
        ZirvoCore::instance()->callbacks().append(&onDeviceEvent, nullptr);
        CardClient::setReconnectObserver(&onClientReconnected);
    }
    if (!m_watching) {
        m_watching = true;
        std::thread([this] { watch(); }).detach();
    }
    return reinterpret_cast<void*>(handle);
}

std::shared_ptr<QueueBase> QueueRegistry::find(void* handle) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_queues.find(reinterpret_cast<uintptr_t>(handle));
    return it != m_queues.end() ? it->second : nullptr;
}

std::shared_ptr<QueueBase> QueueRegistry::remove(void* handle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_queues.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_queues.end()) {
        return nullptr;
    }
    std::shared_ptr<QueueBase> queue = std::move(it->second);
    m_queues.erase(it);
    if (m_queues.empty()) {
        m_wake.notify_all();
    }
    return queue;
}

void QueueRegistry::addFollow(void* handle, std::shared_ptr<Follow> follow)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_follows[reinterpret_cast<uintptr_t>(handle)] = std::move(follow);
}

void QueueRegistry::deviceRemoved(const std::string& product, const std::string& serial)
{
    std::vector<std::shared_ptr<QueueBase>> queues;
    std::vector<std::shared_ptr<Follow>> follows;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& [handle, queue] : m_queues) {
            Device* const device = queue->device();
            // The record's fields may hold their wire width: compared as C strings.
            if (device != nullptr && std::strcmp(device->record().productNumber.c_str(), product.c_str()) == 0 &&
                std::strcmp(device->record().serialNumber.c_str(), serial.c_str()) == 0) {
                queues.push_back(queue);
                m_reported.insert(device);
            }
        }
        for (const auto& [handle, follow] : m_follows) {
            if (follow->product() == product && follow->serial() == serial) {
                follows.push_back(follow);
            }
        }
    }
    for (const auto& queue : queues) {
        queue->deviceLost();
    }
    for (const auto& follow : follows) {
        follow->markLost();
    }
}

void QueueRegistry::clientReconnected(CardClient* client)
{
    std::vector<std::shared_ptr<QueueBase>> queues;
    std::vector<std::shared_ptr<Follow>> follows;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::set<Device*> devices;
        for (const auto& [handle, queue] : m_queues) {
            Device* const device = queue->device();
            if (device != nullptr && device->cardClient() == client && m_lost.count(device) == 0 &&
                m_reported.count(device) == 0) {
                queues.push_back(queue);
                devices.insert(device);
            }
        }
        for (const auto& [handle, follow] : m_follows) {
            if (devices.count(follow->queue()->device()) != 0) {
                follows.push_back(follow);
            }
        }
        if (!follows.empty()) {
            m_wake.notify_all(); // the watch recovers them at once
        }
    }
    for (const auto& queue : queues) {
        queue->deviceLost();
    }
    for (const auto& follow : follows) {
        follow->markLost();
    }
}

std::shared_ptr<Follow> QueueRegistry::findFollow(void* handle) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_follows.find(reinterpret_cast<uintptr_t>(handle));
    return it != m_follows.end() ? it->second : nullptr;
}

std::shared_ptr<Follow> QueueRegistry::removeFollow(void* handle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_follows.find(reinterpret_cast<uintptr_t>(handle));
    if (it == m_follows.end()) {
        return nullptr;
    }
    std::shared_ptr<Follow> follow = std::move(it->second);
    m_follows.erase(it);
    return follow;
}

void QueueRegistry::watch()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (true) {
        m_wake.wait_for(lock, std::chrono::milliseconds(watchIntervalMs));
        if (m_queues.empty()) {
            // Ends on its own: nobody joins it, the next add starts a new one.
            m_watching = false;
            m_lost.clear();
            return;
        }
        std::vector<std::shared_ptr<QueueBase>> queues;
        std::vector<std::shared_ptr<Follow>> follows;
        std::set<Device*> devices;
        for (const auto& [handle, queue] : m_queues) {
            queues.push_back(queue);
            devices.insert(queue->device());
        }
        for (const auto& [handle, follow] : m_follows) {
            follows.push_back(follow);
        }
        // Devices no queue is on any more are forgotten.
        std::erase_if(m_lost, [&](Device* device) { return devices.count(device) == 0; });
        lock.unlock();
        for (Device* device : devices) {
            if (device == nullptr) {
                continue;
            }
            bool give = false;
            {
                // Looked at under the lock, so that a reconnection reported
                // meanwhile (clientReconnected) and this look give one loss.
                std::lock_guard<std::mutex> guard(m_lock);
                if (reachable(device)) {
                    m_lost.erase(device);
                    m_reported.erase(device);
                    continue;
                }
                const bool reported = m_reported.erase(device) != 0; // the removal report gave the records
                give = m_lost.insert(device).second && !reported;
            }
            if (give) {
                for (const auto& queue : queues) {
                    if (queue->device() == device) {
                        queue->deviceLost();
                    }
                }
                for (const auto& follow : follows) {
                    if (follow->queue()->device() == device) {
                        follow->markLost();
                    }
                }
            }
            // As a request would: connect whichever pipe is down. A removed
            // device's client refuses; a service not back yet fails quickly.
            CardClient* const client = device->cardClient();
            if (client != nullptr && !client->retired() && client->ensureConnected() && reachable(device)) {
                std::lock_guard<std::mutex> guard(m_lock);
                m_lost.erase(device);
            }
        }
        // After the devices: a follow moved to a new device is looked at
        // from the next tick on.
        for (const auto& follow : follows) {
            follow->tick();
        }
        queues.clear();
        follows.clear();
        lock.lock();
    }
}

} // namespace zirvo::ext
