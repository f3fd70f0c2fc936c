// libFuzzer target: the byte buffers every pipe message passes through,
// checked against a plain model: the pipe reader's receive ring
// (ReceiveBuffer, small capacities so that it wraps often) and ByteArray's
// append / consume / resize as the stream cutters use them. Any difference
// from the model (lost, reordered or invented bytes) aborts.
//
// Input: byte 0 picks the ring's capacity (1 to 64); then operations, one
// byte each (low 2 bits: which; the rest: a count), with written bytes
// taken from the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "kalvento/bytearray.h"
#include "kalvento/receivebuffer.h"

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void ring(const uint8_t* data, size_t size)
{
    Kalvento::ReceiveBuffer buffer(1 + data[0] % 64);
    std::deque<uint8_t> model;
    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++];
        const int64_t count = op >> 2;
        switch (op & 3) {
        case 0:
        case 1: {
            const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(size - pos));
            const int64_t stored = buffer.write(reinterpret_cast<const char*>(data + pos), n);
            check(stored == std::min<int64_t>(n, buffer.capacity() - static_cast<int64_t>(model.size())));
            model.insert(model.end(), data + pos, data + pos + stored);
            pos += static_cast<size_t>(n);
            break;
        }
        case 2: {
            std::vector<char> out(static_cast<size_t>(count) + 1);
            const int64_t got = buffer.read(out.data(), count);
            check(got == std::min<int64_t>(count, static_cast<int64_t>(model.size())));
            for (int64_t i = 0; i < got; ++i) {
                check(static_cast<uint8_t>(out[static_cast<size_t>(i)]) == model.front());
                model.pop_front();
            }
            break;
        }
        default:
            buffer.clear();
            model.clear();
            break;
        }
        check(buffer.available() == static_cast<int64_t>(model.size()));
        check(buffer.room() == buffer.capacity() - static_cast<int64_t>(model.size()));
    }
}

void byteArray(const uint8_t* data, size_t size)
{
    Kalvento::ByteArray array;
    std::vector<uint8_t> model; // the live bytes
    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++];
        const int64_t count = op >> 2;
        switch (op & 3) {
        case 0: {
            // The cutters append the live bytes of each chunk.
            const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(size - pos));
            const Kalvento::ByteArray chunk(reinterpret_cast<const char*>(data + pos), n);
            array.append(chunk.constData(), chunk.size());
            model.insert(model.end(), data + pos, data + pos + n);
            pos += static_cast<size_t>(n);
            break;
        }
        case 1: {
            const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(model.size()));
            array.consume(n);
            model.erase(model.begin(), model.begin() + n);
            break;
        }
        case 2:
            // Keep only the unread tail, as the cutters do after a round.
            array = Kalvento::ByteArray(array.constData(), array.size());
            break;
        default: {
            // A copy sees the same live bytes.
            const Kalvento::ByteArray copy(array);
            check(copy.size() == array.size());
            break;
        }
        }
        check(array.size() == static_cast<int32_t>(model.size()));
        check(array.isEmpty() == model.empty());
        for (size_t i = 0; i < model.size(); ++i) {
            check(static_cast<uint8_t>(array.constData()[i]) == model[i]);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    ring(data, size);
    byteArray(data, size);
    return 0;
}
