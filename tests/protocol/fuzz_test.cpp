// Arbitrary bytes into the frame receivers, the emulator's receiver and the settings decoder:
// results stay within their codes, nothing crashes or hangs. Seeds are fixed: a failure
// repeats.
#include <gtest/gtest.h>

#include <random>

#include "link/scanner_protocol.h"
#include "link/scanner_settings.h"
#include "scanner_emulator.h"
#include "support/memory_device.h"

using emulator::Bytes;

namespace {

// Frames with a few bytes changed, frames cut short, and plain noise.
Bytes RandomInput(std::mt19937& rng)
{
    // The distribution works on int because the standard does not allow character types here.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes input;
    const int kind = rng() % 3;
    if (kind == 2) {
        input.resize(rng() % 600);
        for (auto& b : input)
            b = static_cast<BYTE>(byte(rng));
        return input;
    }
    // At least one byte, at most 300, so a frame is never built from an empty payload.
    Bytes payload(1 + rng() % 300);
    for (auto& b : payload)
        b = static_cast<BYTE>(byte(rng));
    // A short frame gets at most the first 256 bytes of the payload; a long one takes it whole.
    input = kind == 0 ? emulator::ShortFrame(Bytes(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 256)))
                      : emulator::LongFrame(payload);
    // Up to three bytes are changed after framing, so the frame's own fields can be hit as well as
    // the payload.
    for (int flips = rng() % 4; flips > 0; --flips)
        input[rng() % input.size()] = static_cast<BYTE>(byte(rng));
    // One input in four is cut, possibly to nothing. This must follow the changes above, which
    // take a remainder by the size and cannot work on empty input.
    if (rng() % 4 == 0)
        input.resize(rng() % input.size());
    return input;
}

TEST(Fuzz, FrameReceiversTakeArbitraryBytes)
{
    std::mt19937 rng(20261217);
    for (int round = 0; round < 3000; ++round) {
        const Bytes input = RandomInput(rng);
        MemoryDevice device;
        CScannerProtocol protocol(&device);
        device.QueueInput(input);
        // Smaller than many of the payloads, so frames too large for the buffer occur too. The
        // length goes in as the capacity and comes back as the size received.
        std::vector<BYTE> buf(64);
        unsigned len = static_cast<unsigned>(buf.size());
        const bool longFrame = round % 2 == 1;
        // The two receivers differ in their failures: the long one may only report a frame error,
        // the short one may also pass on the device's timeout.
        const int r = longFrame ? protocol.ReceiveLongFrame(buf.data(), &len) : protocol.ReceiveFrame(buf.data(), &len);
        if (r == 0)
            EXPECT_LE(len, buf.size());
        else if (longFrame)
            EXPECT_EQ(r, resFrameError);
        else
            EXPECT_TRUE(r == resFrameError || r == MemoryDevice::kTimedOut) << r;
    }
}

TEST(Fuzz, TransactionTakesArbitraryReplies)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        MemoryDevice device;
        std::vector<Bytes> replies = {RandomInput(rng), RandomInput(rng), RandomInput(rng)};
        size_t next = 0;
        // After three replies the device falls silent, so the transaction also has to come to an
        // end without an answer.
        device.SetResponder([&](const std::vector<BYTE>&) { return next < replies.size() ? replies[next++] : Bytes(); });
        CScannerProtocol protocol(&device);
        BYTE reply[128];
        const BYTE seq = 0;
        const int r = protocol.Transact(cmdReadStream, reply, sizeof reply, &seq, 1);
        // Random frames can carry any status byte, hence results up to 255.
        EXPECT_TRUE(r >= -2 && r <= 255 && r != resBusy) << r;
    }
}

TEST(Fuzz, EmulatorReceiverTakesArbitraryBytes)
{
    std::mt19937 rng(99);
    // One emulator for all rounds, so the remains of one input run into the next.
    emulator::ScannerEmulator scanner;
    for (int round = 0; round < 2000; ++round) {
        scanner.Receive(RandomInput(rng));
        scanner.TakeOutput();
    }
    // Still answers a clean request afterwards.
    scanner.DiscardPartialRequest();
    scanner.Receive(emulator::ShortFrame({0x9E, 0}));
    const Bytes out = scanner.TakeOutput();
    ASSERT_GE(out.size(), 4u);
    // The payload starts at the third byte of the reply and repeats the command.
    EXPECT_EQ(out[2], 0x9E);
}

TEST(Fuzz, SettingsDecoderTakesArbitraryBlocks)
{
    std::mt19937 rng(143);
    for (int round = 0; round < 3000; ++round) {
        // The settings take 143 bytes; the 0 to 63 bytes after them must survive the write.
        Bytes block(143 + rng() % 64);
        for (auto& b : block)
            b = static_cast<BYTE>(rng());
        ScannerSettings settings;
        // With false the block is read into the settings, with true they are written back to it.
        SerializeDeviceSettings(&settings, block.data(), false);
        const Bytes tail(block.begin() + 143, block.end());
        SerializeDeviceSettings(&settings, block.data(), true);
        EXPECT_EQ(block[0], 1);
        // The length is read as signed, low byte first, so 0xFF 0xFF would count as -1 and fail.
        // Whatever the random block claimed, at least 143 must be written.
        EXPECT_GE(static_cast<std::int16_t>(block[1] | block[2] << 8), 143);
        EXPECT_EQ(Bytes(block.begin() + 143, block.end()), tail);
    }
}

} // namespace
