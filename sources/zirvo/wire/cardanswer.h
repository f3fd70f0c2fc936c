#pragma once

#include <cstddef>
#include <cstdint>

namespace zirvo {

// Where an answer on a card's command pipe ends. Card answers carry no
// length of their own: a failure is the four-byte header alone, a success is
// the header followed by the payload of its family and command, which is of
// fixed size or carries a count or length field that gives the rest.
struct CardAnswerFrame {
    enum Kind {
        NeedMore, // the bytes seen so far do not yet tell where it ends
        Complete, // the answer ends after `length` bytes
        Unknown,  // no known layout (or an absurd length): its end cannot be found
    };
    Kind kind = NeedMore;
    // Complete: the answer's size. NeedMore: how many bytes must be here
    // before more can be told (the header, the count field, or the whole
    // answer once its size is known).
    size_t length = 0;
    // The layout carries a count or length field (its size is not fixed):
    // such an answer can be large and may still be arriving.
    bool variable = false;
};

// Largest answer a length field is believed (bigger means a corrupt stream).
constexpr size_t maxCardAnswerSize = size_t{64} << 20;

// Frames the answer that starts at `data`, of which `size` bytes are here.
// Reads only those bytes.
CardAnswerFrame frameCardAnswer(const uint8_t* data, size_t size);

} // namespace zirvo
