// Compiled as strict C++17: the extension header and the C++ interface
// (with its own span type), every wrapper instantiated.
#include <zirvo.hpp>
#include <zirvo_ext.h>

// Pins the layout of the C records at compile time: a field added, widened or padded differently
// stops the build here.
static_assert(sizeof(ZIRVOX_CanRecord) == 104);
static_assert(sizeof(ZIRVOX_DoCanRecord) == 32);
static_assert(sizeof(ZIRVOX_QueueStats) == 32);
// Copying must stay impossible for the four handle types from here on, while Frame must stay
// copyable. CanQueue's move must also be noexcept.
static_assert(!std::is_copy_constructible_v<zirvo::CanQueue> && std::is_nothrow_move_constructible_v<zirvo::CanQueue>);
static_assert(!std::is_copy_constructible_v<zirvo::DoCanQueue>);
static_assert(!std::is_copy_constructible_v<zirvo::DoCanChannel>);
static_assert(!std::is_copy_constructible_v<zirvo::Subscription>);
static_assert(std::is_copy_constructible_v<zirvo::Frame>);

int zirvo_header_ext_cxx17_check();

int zirvo_header_ext_cxx17_check()
{
    // Locals are destroyed in reverse order, on a throw as well, so the queues, the channel and
    // the subscription go before the device they came from.
    try {
        zirvo::Device device = zirvo::Device::bySerial("p", "s");
        zirvo::CanBus bus = device.canBus(0);
        zirvo::Subscription subscription = bus.subscribe([](const zirvo::CanEvent& event) { (void)event.data(); });
        zirvo::CanQueue queue = bus.openQueue();
        ZIRVOX_CanRecord records[4];
        (void)queue.read(records, std::chrono::milliseconds(1));
        (void)queue.read(4, zirvo::forever);
        std::vector<uint8_t> bytes{1, 2};
        bus.send(zirvo::Frame(1, bytes));
        zirvo::DoCanChannel channel = device.doCanBus(0).channel();
        channel.send(bytes);
        zirvo::DoCanQueue outcomes = channel.openQueue();
        (void)outcomes.next(std::chrono::seconds(1));
        return queue.fd() + outcomes.fd();
    } catch (const zirvo::Error& e) {
        // An Error from one of the wrappers becomes its code as the result; an exception of
        // another type passes through to the caller.
        return e.code();
    }
}
