// zirvo gen DEVICE:BUS — generates frames at a gap/rate or as fast as the
// service takes them, with random, incrementing or fixed identifier, length
// and data (the options follow the usual CAN generator conventions).
#include "core.h"
#include "optioncheck.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

namespace zirvo::tool {
namespace {

// Adds the gen subcommand, which sends generated CAN frames on one bus until a count, a time limit
// or a stop request ends it. makeGenerator checks the option texts and builds a Generator, whose
// next() yields one frame per call and advances its random engine and counters. runGen paces the
// frames against a fixed start time, waits for room when the transmit queue is full, and prints a
// summary at the end. Options are checked before the bus is opened, so a bad one sends nothing.
struct GenOptions {
    std::string target;
    double gapMs = 200;
    // A rate above 0 takes the place of gapMs; 0 leaves the gap in charge.
    double rate = 0;
    std::uint64_t count = 0;
    double seconds = 0;
    std::string idMode = "r";
    std::string lenMode = "r";
    std::string dataMode = "r";
    bool extended = false;
    bool fd = false;
    bool brs = false;
    bool esi = false;
    bool verbose = false;
    // The same seed and options give the same frames again, so even "random" runs repeat by
    // default.
    std::uint32_t seed = 0;
};

// The data lengths CAN FD allows, in rising order: above 8 bytes only certain sizes exist, so
// lengths are picked by index into this table and not by number.
constexpr std::size_t kFdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr std::size_t kFdLengthCount = sizeof kFdLengths / sizeof kFdLengths[0];

enum class Mode { Random,
                  Increment,
                  Fixed };

// Holds the choices made once by makeGenerator and the running state that next() changes: the
// random engine, nextId, lengthStep and counter. A copy carries that state along and would produce
// the same frames as the original.
struct Generator {
    Mode idMode = Mode::Random;
    Mode lenMode = Mode::Random;
    Mode dataMode = Mode::Random;
    std::uint32_t fixedId = 0;
    std::size_t fixedLen = 0;
    std::vector<std::uint8_t> fixedData;
    bool extended = false;
    bool fd = false;
    bool brs = false;
    bool esi = false;
    std::mt19937 random;
    std::uint32_t nextId = 0;
    std::size_t lengthStep = 0;
    std::uint64_t counter = 0;

    // The largest identifier of 29 bits, or of 11 bits for standard frames.
    std::uint32_t idLimit() const { return extended ? 0x1FFFFFFFu : 0x7FFu; }

    // Identifier, length and data are drawn in that order from one random engine. Changing the
    // order, or adding a draw, changes the frames a given seed produces.
    Frame next()
    {
        Frame frame;
        frame.extended = extended;
        frame.fd = fd;
        frame.brs = brs;
        frame.esi = esi;
        switch (idMode) {
        case Mode::Random: frame.id = std::uniform_int_distribution<std::uint32_t>(0, idLimit())(random); break;
        case Mode::Increment:
            frame.id = nextId;
            // Wraps before the limit is passed: after 7FF a standard frame gets identifier 0.
            nextId = nextId >= idLimit() ? 0 : nextId + 1;
            break;
        case Mode::Fixed: frame.id = fixedId; break;
        }
        std::size_t length = 0;
        // Classic frames have nine lengths, 0 to 8, where the index is the length itself. For CAN
        // FD the index goes through the table, so index 9 means 12 bytes.
        const std::size_t choices = fd ? kFdLengthCount : 9;
        switch (lenMode) {
        case Mode::Random: {
            const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, choices - 1)(random);
            length = fd ? kFdLengths[pick] : pick;
            break;
        }
        case Mode::Increment:
            // The remainder starts the cycle over: at step 9 a classic frame is back to 0 bytes,
            // while a CAN FD frame has 12 and returns to 0 at step 16.
            length = fd ? kFdLengths[lengthStep % choices] : lengthStep % choices;
            ++lengthStep;
            break;
        case Mode::Fixed: length = fixedLen; break;
        }
        // Zero-filled first, because fixed and counter data may write fewer bytes than the frame
        // holds.
        frame.data.assign(length, 0);
        switch (dataMode) {
        case Mode::Random:
            // The distribution works on int because the standard library does not define it for
            // 8-bit types.
            for (auto& byte : frame.data)
                byte = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(random));
            break;
        case Mode::Increment:
            // A little-endian counter in the first bytes, one step per frame.
            for (std::size_t i = 0; i < length && i < 8; ++i)
                frame.data[i] = static_cast<std::uint8_t>(counter >> (8 * i));
            // Counts frames, not bytes, so a frame too short to show the counter still advances
            // it. A counter of 258 starts with bytes 02 01; with one byte of data only 02 is sent.
            ++counter;
            break;
        case Mode::Fixed:
            // The shorter of the two sizes wins: bytes 11 22 in a 4-byte frame give 11 22 00 00,
            // and in a 1-byte frame just 11.
            for (std::size_t i = 0; i < length && i < fixedData.size(); ++i)
                frame.data[i] = fixedData[i];
            break;
        }
        return frame;
    }
};

// The steps depend on each other: the frame kind sets the identifier limit, and the data must be
// read before the length, which may be taken from it. lenGiven is needed because the default
// length mode "r" looks the same as an explicit one.
Generator makeGenerator(const GenOptions& options, bool lenGiven)
{
    Generator gen;
    gen.extended = options.extended;
    // Bit-rate switch and error-state indicator exist only in CAN FD frames, so either option
    // implies CAN FD.
    gen.fd = options.fd || options.brs || options.esi;
    gen.brs = options.brs;
    gen.esi = options.esi;
    gen.random.seed(options.seed);
    std::string error;

    if (options.idMode == "r")
        gen.idMode = Mode::Random;
    else if (options.idMode == "i")
        gen.idMode = Mode::Increment;
    else {
        gen.idMode = Mode::Fixed;
        // The value is hexadecimal with or without the prefix, so "123" means 0x123, which is 291.
        // The mode letters r and i are not hex digits and cannot hide an identifier.
        const std::string hex = options.idMode.rfind("0x", 0) == 0 ? options.idMode : "0x" + options.idMode;
        auto id = parseUnsigned(hex, error);
        if (!id)
            usageError("identifier '" + options.idMode + "' is not r, i or a hex identifier");
        if (*id > gen.idLimit())
            usageError("identifier '" + options.idMode + "' is above " +
                       (gen.extended ? std::string("1FFFFFFF") : std::string("7FF (use -e for extended)")));
        gen.fixedId = *id;
    }

    if (options.dataMode == "r")
        gen.dataMode = Mode::Random;
    else if (options.dataMode == "i")
        gen.dataMode = Mode::Increment;
    else {
        gen.dataMode = Mode::Fixed;
        // Reuse the frame parser for the hex bytes and their checks.
        auto frame = parseFrame("000#" + options.dataMode, error);
        // Data refused in the classic form is tried in the CAN FD form. Only the bytes are kept;
        // the kind of frame still comes from the options, and the length check below decides
        // whether the two fit.
        if (!frame) {
            auto fdFrame = parseFrame("000##0" + options.dataMode, error);
            if (!fdFrame)
                usageError("data '" + options.dataMode + "': " + error);
            frame = fdFrame;
        }
        gen.fixedData = frame->data;
    }

    if (options.lenMode == "r")
        gen.lenMode = Mode::Random;
    else if (options.lenMode == "i")
        gen.lenMode = Mode::Increment;
    else {
        gen.lenMode = Mode::Fixed;
        auto length = parseUnsigned(options.lenMode, error);
        if (!length)
            usageError("length '" + options.lenMode + "' is not r, i or a number");
        gen.fixedLen = *length;
    }
    // Fixed data without a length option sends exactly those bytes.
    if (gen.dataMode == Mode::Fixed && !lenGiven) {
        // Replaces the default random length. With an explicit "r" this is skipped, and the fixed
        // bytes are cut or zero-padded to each random length.
        gen.lenMode = Mode::Fixed;
        gen.fixedLen = gen.fixedData.size();
    }
    // Random and increasing lengths come from the permitted choices, so only a fixed one needs
    // checking. For CAN FD, 12 passes and 10 is refused.
    if (gen.lenMode == Mode::Fixed) {
        if (!gen.fd && gen.fixedLen > kMaxClassicData)
            usageError("length " + std::to_string(gen.fixedLen) + " is above 8 (use -f for CAN FD)");
        if (gen.fd && !isValidFdLength(gen.fixedLen))
            usageError("length " + std::to_string(gen.fixedLen) +
                       " is not a CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64)");
    }
    return gen;
}

// How long a frame waits for room in a full transmit queue.
constexpr std::chrono::seconds kRoomTimeout{5};

int runGen(const GenOptions& options, bool lenGiven)
{
    const Target target = targetArgument(options.target, true);
    Generator gen = makeGenerator(options, lenGiven);
    const OpenBus bus = openBus(openDevice(target.device), *target.bus);

    using namespace std::chrono;
    // A very low rate waits at most as long as the longest gap.
    const double gapSeconds = std::min(options.rate > 0 ? 1.0 / options.rate : options.gapMs / 1000.0, kMaxSeconds);
    // Converted to whole clock ticks; a gap of zero turns pacing off. A rate of 5 gives 0.2 s, the
    // same as the default gap.
    const auto gap = duration_cast<steady_clock::duration>(duration<double>(gapSeconds));
    const auto deadline = deadlineAfter(options.seconds);
    installStopSignals();

    zirvo::CanBus canBus(bus.handle);
    const auto start = steady_clock::now();
    std::uint64_t sent = 0;
    while ((options.count == 0 || sent < options.count) && !stopRequested()) {
        if (gap.count() > 0) {
            // Counted from the start and not from the previous frame, so delays do not add up:
            // with a 200 ms gap, the frame after five sent is due at 1 s. When sending falls
            // behind, due times already past cause no wait until it has caught up.
            const auto due = start + gap * static_cast<std::int64_t>(sent);
            // A frame due after the time limit must not keep the command sleeping past it.
            const auto wake = std::min(due, deadline);
            // Sleep in short slices so that Ctrl-C is seen promptly.
            for (auto now = steady_clock::now(); !stopRequested() && now < wake; now = steady_clock::now())
                std::this_thread::sleep_for(std::min<steady_clock::duration>(wake - now, milliseconds(50)));
            if (stopRequested())
                break;
        }
        if (steady_clock::now() >= deadline)
            break;
        // Taken once per frame, outside the retry loop, so a full queue repeats the same frame and
        // leaves no hole in the sequence.
        const Frame frame = gen.next();
        const zirvo::Frame libraryFrameNow = libraryFrame(frame);
        // A full transmit queue (a wire-timed bus slower than the sender) is
        // back-pressure: room is waited for, in short slices so that Ctrl-C
        // and the time limit are seen, up to kRoomTimeout.
        const auto roomDeadline = std::min(steady_clock::now() + kRoomTimeout, deadline);
        int32_t code = ZIRVO_OK;
        // Only a timeout is retried. The result is tested first, so a frame accepted in the last
        // slice still counts even if a stop was requested meanwhile.
        while ((code = canBus.sendWaiting(libraryFrameNow, milliseconds(100))) == ZIRVO_ERR_TIMEOUT &&
               !stopRequested() && steady_clock::now() < roomDeadline) {
        }
        // A timeout caused by a stop request or the time limit is a normal end and still gets the
        // summary; one that outlasts kRoomTimeout is reported as an error.
        if (code == ZIRVO_ERR_TIMEOUT && (stopRequested() || steady_clock::now() >= deadline))
            break;
        if (code == ZIRVO_ERR_TIMEOUT)
            runtimeError("sending " + formatFrame(frame) + " on " + bus.name() + " failed after " +
                         std::to_string(sent) + " frames: the transmit queue stayed full for " +
                         std::to_string(duration_cast<seconds>(kRoomTimeout).count()) +
                         " s (the bus is active; the wire does not take frames as fast as they are sent)");
        if (code != ZIRVO_OK)
            runtimeError("sending " + formatFrame(frame) + " on " + bus.name() + " failed after " +
                         std::to_string(sent) + " frames: " + describeCode(code));
        // Counts accepted frames only; the count limit and the next due time both depend on it.
        ++sent;
        if (options.verbose && !writeOutput(bus.name() + " " + formatFrame(frame) + "\n", false))
            break;
    }
    // Includes the gaps and waits, so the printed rate is the average reached: 10 frames in 2 s
    // print as 5 frames/s.
    const double elapsed = duration<double>(steady_clock::now() - start).count();
    std::printf("sent %llu frames on %s in %.3f s (%.0f frames/s)\n", static_cast<unsigned long long>(sent),
                bus.name().c_str(), elapsed, elapsed > 0 ? static_cast<double>(sent) / elapsed : 0.0);
    return kExitOk;
}

} // namespace

void addGenCommand(CLI::App& app, Action& action)
{
    auto options = std::make_shared<GenOptions>();
    auto* command = app.add_subcommand("gen", "Generate frames at a gap or rate, or as fast as possible");
    command->add_option("target", options->target, "DEVICE:BUS")->required();
    command->add_option("-g,--gap", options->gapMs, "Milliseconds between frames; 0 sends as fast as possible (default 200)")
        ->check(finiteNumber(0, kMaxSeconds * 1000));
    command->add_option("-r,--rate", options->rate, "Frames per second (instead of --gap)")
        ->check(finiteNumber(0, 1e9, true));
    command->add_option("-n,--count", options->count, "Stop after COUNT frames")->check(wholeNumber(0, kNoUpperLimit));
    command->add_option("-t,--time", options->seconds, "Stop after SECONDS")->check(finiteNumber(0, kMaxSeconds));
    command->add_option("-I,--id", options->idMode, "Identifier: r random, i increment, or a hex value (default r)");
    // Kept so that the callback can tell whether the option was given.
    auto* len = command->add_option("-L,--len", options->lenMode, "Data length: r random, i increment, or a number (default r)");
    command->add_option("-D,--data", options->dataMode, "Data: r random, i counter, or hex bytes (default r)");
    command->add_flag("-e,--extended", options->extended, "Extended (29-bit) identifiers");
    command->add_flag("-f,--fd", options->fd, "CAN FD frames");
    command->add_flag("-b,--brs", options->brs, "CAN FD with bit-rate switch");
    command->add_flag("-E,--esi", options->esi, "CAN FD with error-state indicator");
    command->add_option("--seed", options->seed, "Seed of the random choices (default 0)");
    command->add_flag("-v,--verbose", options->verbose, "Print every frame sent");
    command->callback([options, len, &action] {
        // Read inside the callback because the count is known only once parsing has filled it; the
        // action then carries the plain result.
        const bool lenGiven = len->count() > 0;
        action = [options, lenGiven] { return runGen(*options, lenGiven); };
    });
}

} // namespace zirvo::tool
