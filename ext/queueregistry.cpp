#include "queueregistry.h"

#include <chrono>
#include <new>
#include <set>
#include <vector>

#include <pthread.h>

#include "cardclient.h"
#include "device.h"
#include "localcardclient.h"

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
    self.m_watching = false;               // the watch thread stayed in the parent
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

void QueueRegistry::watch()
{
    // Devices whose loss the watch has reported and not yet seen recovered.
    std::map<Device*, bool> lostDevices;
    std::unique_lock<std::mutex> lock(m_lock);
    while (true) {
        m_wake.wait_for(lock, std::chrono::milliseconds(watchIntervalMs));
        if (m_queues.empty()) {
            // Ends on its own: nobody joins it, the next add starts a new one.
            m_watching = false;
            return;
        }
        std::vector<std::shared_ptr<QueueBase>> queues;
        std::set<Device*> devices;
        for (const auto& [handle, queue] : m_queues) {
            queues.push_back(queue);
            devices.insert(queue->device());
        }
        lock.unlock();
        for (Device* device : devices) {
            if (device == nullptr) {
                continue;
            }
            bool& lost = lostDevices[device];
            if (reachable(device)) {
                lost = false;
                continue;
            }
            if (!lost) {
                lost = true;
                for (const auto& queue : queues) {
                    if (queue->device() == device) {
                        queue->deviceLost();
                    }
                }
            }
            // As a request would: connect whichever pipe is down. A removed
            // device's client refuses; a service not back yet fails quickly.
            CardClient* const client = device->cardClient();
            if (client != nullptr && !client->retired() && client->ensureConnected() && reachable(device)) {
                lost = false;
            }
        }
        queues.clear();
        lock.lock();
    }
}

} // namespace zirvo::ext
