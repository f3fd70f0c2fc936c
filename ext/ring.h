#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include <sys/mman.h>

// Under AddressSanitizer the leak checker does not look into mappings of
// their own: a ring's slots are registered with it, so that what a slot
// points to (a DoCAN message's bytes) counts as held.
#if defined(__SANITIZE_ADDRESS__)
#  define ZIRVO_RING_LEAK_ROOTS 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define ZIRVO_RING_LEAK_ROOTS 1
#  endif
#endif
#ifdef ZIRVO_RING_LEAK_ROOTS
#  include <sanitizer/lsan_interface.h>
#endif

namespace zirvo::ext {

// Where the records of a ring of `capacity` slots are: the slot of the
// oldest and how many wait. Every slot calculation of the queues is here.
// Not thread-safe: its owner's lock guards it.
class RingPositions {
public:
    explicit RingPositions(uint64_t capacity)
        : m_capacity(capacity) { }

    uint64_t capacity() const { return m_capacity; }
    uint64_t count() const { return m_count; }
    uint64_t head() const { return m_head; }
    bool empty() const { return m_count == 0; }
    bool full() const { return m_count == m_capacity; }
    uint64_t room() const { return m_capacity - m_count; }

    // The slot `n` places after `slot` (n up to the capacity).
    uint64_t after(uint64_t slot, uint64_t n) const
    {
        const uint64_t next = slot + n;
        return next >= m_capacity ? next - m_capacity : next;
    }
    // The slot for the next record.
    uint64_t tail() const { return after(m_head, m_count); }
    // The slot of the newest record (not empty).
    uint64_t newest() const { return after(m_head, m_count - 1); }
    // Of `n` records from `slot` on, how many lie before the ring's end:
    // the rest start at slot 0.
    uint64_t firstRun(uint64_t slot, uint64_t n) const { return std::min(n, m_capacity - slot); }

    // `n` records were stored from tail() on (no more than room()).
    void added(uint64_t n) { m_count += n; }
    // The `n` oldest records were taken (no more than count()).
    void taken(uint64_t n)
    {
        m_head = after(m_head, n);
        m_count -= n;
    }

private:
    const uint64_t m_capacity;
    uint64_t m_head = 0;
    uint64_t m_count = 0;
};

// The slots of a ring, in a mapping of their own: pages are committed only
// as far as records ever reach, not when the ring is made (a ring of 16 Mi
// records costs nothing until it fills), and all of them go back to the
// system with the ring, whatever the allocator would do with large blocks.
// Slots start zeroed, so T must be trivially copyable.
template <class T>
class RingSlots {
    static_assert(std::is_trivially_copyable_v<T>, "ring slots are copied as bytes");

public:
    // Throws std::bad_alloc when the mapping cannot be made.
    explicit RingSlots(uint64_t capacity)
        : m_bytes(static_cast<size_t>(capacity) * sizeof(T))
    {
        void* const slots = ::mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (slots == MAP_FAILED) {
            throw std::bad_alloc();
        }
        m_slots = static_cast<T*>(slots);
#ifdef ZIRVO_RING_LEAK_ROOTS
        __lsan_register_root_region(m_slots, m_bytes);
#endif
    }
    ~RingSlots()
    {
#ifdef ZIRVO_RING_LEAK_ROOTS
        __lsan_unregister_root_region(m_slots, m_bytes);
#endif
        ::munmap(m_slots, m_bytes);
    }
    RingSlots(const RingSlots&) = delete;
    RingSlots& operator=(const RingSlots&) = delete;

    T& operator[](uint64_t slot)
    {
        return m_slots[slot];
    }
    const T& operator[](uint64_t slot) const
    {
        return m_slots[slot];
    }

    // Copies the `n` records from `slot` on (following `positions` around
    // the ring's end) to `destination`.
    void copyOut(const RingPositions& positions, uint64_t slot, uint64_t n, T* destination) const
    {
        const uint64_t first = positions.firstRun(slot, n);
        std::memcpy(destination, m_slots + slot, first * sizeof(T));
        if (n > first) {
            std::memcpy(destination + first, m_slots, (n - first) * sizeof(T));
        }
    }

private:
    const size_t m_bytes;
    T* m_slots = nullptr;
};

} // namespace zirvo::ext
