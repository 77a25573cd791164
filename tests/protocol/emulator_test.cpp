// The emulator as other tests rely on it: image interface, device state, scan result, link
// speed, and its pty server (line speed, unplug).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/waits.h"
#include "pty_device.h"
#include "pty_scanner_server.h"
#include "scanner_link.h"

using emulator::Bytes;
using emulator::ReplyScript;

namespace {

// Checks the emulator's own behaviour through the real protocol code. The image interface is a
// memory block: the host writes a command byte, reads it back until it turns to 0x80, then looks
// at the status byte just before it. Most tests use an in-memory link, while the pty tests put a
// server in front of their own emulator and open its slave path as a device. The server must be
// open before that path is used.
constexpr std::uint32_t kStatusAt = IMAGE_INTERFACE_ADDRESS + 6;
constexpr std::uint32_t kCommandAt = IMAGE_INTERFACE_ADDRESS + 7;

// The start value 0xEE is none of the values expected here, so a failed read cannot pass for a
// good one. EXPECT is needed because the ASSERT macros only work in functions returning void.
BYTE ReadByteAt(CScannerProtocol& protocol, std::uint32_t address)
{
    BYTE b = 0xEE;
    EXPECT_EQ(protocol.ReadMemory(address, &b, 1), resOk);
    return b;
}

TEST(Emulator, ImageInterfaceAcknowledgesResetAndCapture)
{
    auto link = MakeScannerLink(LinkKind::Memory);
    auto& emu = link->Emulator();
    auto& protocol = link->Protocol();
    const Bytes picture = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    emu.SetPicture(picture);

    BYTE header[8] = {};
    ASSERT_EQ(protocol.ReadMemory(IMAGE_INTERFACE_ADDRESS, header, 8), resOk);
    // Four signature bytes, then the block length 24, low byte first. The length is also the
    // offset of the picture size, with the picture itself at 28.
    EXPECT_EQ(Bytes(header, header + 6), (Bytes{'2', 'G', 'M', 'I', 24, 0}));

    // Capture: command and 16 parameter bytes in one write.
    Bytes run = {1, 0x19, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0x28, 0, 0, 0, 0};
    ASSERT_EQ(protocol.WriteMemory(kCommandAt, run.data(), static_cast<unsigned>(run.size())), resOk);
    EXPECT_EQ(ReadByteAt(protocol, kCommandAt), 0x80);
    EXPECT_EQ(ReadByteAt(protocol, kStatusAt), 1);
    EXPECT_EQ(emu.ImageParams(), Bytes(run.begin() + 1, run.end()));
    EXPECT_EQ(emu.ImageCommandsSeen(1), 1);

    BYTE size[4] = {};
    ASSERT_EQ(protocol.ReadMemory(IMAGE_INTERFACE_ADDRESS + 24, size, 4), resOk);
    // The low byte is enough for a picture of 7 bytes.
    EXPECT_EQ(size[0], picture.size());
    Bytes got(picture.size());
    ASSERT_EQ(protocol.ReadLargeMemory(IMAGE_INTERFACE_ADDRESS + 28, got.data(), 7), resOk);
    EXPECT_EQ(got, picture);

    // Reset.
    const BYTE reset = 0;
    ASSERT_EQ(protocol.WriteMemory(kCommandAt, &reset, 1), resOk);
    EXPECT_EQ(ReadByteAt(protocol, kCommandAt), 0x80);
    // The capture left the status at 1, so 0 shows that the reset took effect.
    EXPECT_EQ(ReadByteAt(protocol, kStatusAt), 0);

    // Signature and length are the scanner's: a write there is refused.
    const BYTE junk[2] = {1, 2};
    EXPECT_EQ(protocol.WriteMemory(IMAGE_INTERFACE_ADDRESS + 4, junk, 2), resAddressOutOfRange);
}

TEST(Emulator, ImageInterfaceCanBeSlowOrNeverReady)
{
    auto link = MakeScannerLink(LinkKind::Memory);
    auto& emu = link->Emulator();
    auto& protocol = link->Protocol();
    emu.SetImageResponseDelayMs(40);
    const BYTE capture = 1;
    ASSERT_EQ(protocol.WriteMemory(kCommandAt, &capture, 1), resOk);
    // Until the delay has passed, the host reads back its own command.
    EXPECT_EQ(ReadByteAt(protocol, kCommandAt), 1);
    // Leaves 20 ms to spare over the 40 ms delay.
    SleepMs(60);
    EXPECT_EQ(ReadByteAt(protocol, kCommandAt), 0x80);
    EXPECT_EQ(ReadByteAt(protocol, kStatusAt), 1);

    emu.SetImageResponseDelayMs(0);
    emu.SetImageBehaviour(emulator::ImageBehaviour::NeverReady);
    const BYTE reset = 0;
    ASSERT_EQ(protocol.WriteMemory(kCommandAt, &reset, 1), resOk);
    EXPECT_EQ(ReadByteAt(protocol, kCommandAt), 0x80);
    // The command is acknowledged, yet the status stays at 1 where a normal reset gives 0. A host
    // that looks only at the acknowledgement would miss this.
    EXPECT_EQ(ReadByteAt(protocol, kStatusAt), 1);

    emu.SetImageBehaviour(emulator::ImageBehaviour::NeverAcknowledge);
    ASSERT_EQ(protocol.WriteMemory(kCommandAt, &capture, 1), resOk);
    // The command byte keeps its value, so a host polling for 0x80 needs a limit of its own.
    EXPECT_EQ(ReadByteAt(protocol, kCommandAt), 1);

    emu.SetImageSignature({'X', 'G', 'M', 'I'});
    emu.SetImageBlockLength(16);
    BYTE header[6] = {};
    ASSERT_EQ(protocol.ReadMemory(IMAGE_INTERFACE_ADDRESS, header, 6), resOk);
    EXPECT_EQ(Bytes(header, header + 6), (Bytes{'X', 'G', 'M', 'I', 16, 0}));
}

TEST(Emulator, DeviceStateScanResultAndSpeed)
{
    auto link = MakeScannerLink(LinkKind::Memory);
    auto& emu = link->Emulator();
    auto& protocol = link->Protocol();
    const BYTE reenumerate[4] = {emulator::kStateReenumerateBit, 0, 0, 0};
    emu.SetDeviceState(reenumerate);
    BYTE state[4] = {};
    ASSERT_EQ(protocol.Transact(cmdDeviceState, state, 4, nullptr, 0), resOk);
    // Written as plain numbers to pin the bit values on the wire, which the named constants alone
    // would not do.
    EXPECT_EQ(Bytes(state, state + 4), (Bytes{0x02, 0, 0, 0}));
    const BYTE written[4] = {0, 0, emulator::kStateRegistrationBit, 0};
    ASSERT_EQ(protocol.Transact(cmdDeviceState, nullptr, 0, written, 4), resOk);
    // A write replaces all four bytes: the 0x02 set earlier in the first byte is gone.
    EXPECT_EQ(emu.DeviceState(), (Bytes{0, 0, 0x08, 0}));

    emu.SetScanResult(1);
    // Queued results are served first, one per request; then the standing result 1 returns.
    emu.QueueScanResults({3});
    BYTE r = 0;
    ASSERT_EQ(protocol.Transact(cmdGetScanResult, &r, 1, nullptr, 0), resOk);
    EXPECT_EQ(r, 3);
    ASSERT_EQ(protocol.Transact(cmdGetScanResult, &r, 1, nullptr, 0), resOk);
    EXPECT_EQ(r, 1);

    const BYTE badIndex = 10;
    EXPECT_EQ(protocol.Transact(cmdLinkSpeed, nullptr, 0, &badIndex, 1), resBadParameters);
    // A refused index leaves the speed as it was.
    EXPECT_EQ(emu.SpeedIndex(), 2);
    EXPECT_EQ(protocol.Transact(0x42, nullptr, 0, nullptr, 0), resUnsupported);
}

TEST(EmulatorPty, AnswersOnlyAtItsLinkSpeedWhenAsked)
{
    emulator::ScannerEmulator emu;
    emulator::PtyScannerServer server(emu);
    ASSERT_TRUE(server.Open());
    server.SetAnswerOnlyAtLinkSpeed(true);
    emu.SetSpeedIndex(6);
    // A short timeout, because the first request has to run into it.
    PtyDevice device(150);
    ASSERT_TRUE(device.Open(server.SlavePath(), 9600));
    CScannerProtocol protocol(&device);
    BYTE reply[5];
    const BYTE zero = 0;
    EXPECT_EQ(protocol.Transact(cmdIdentify, reply, 5, &zero, 1), resNoAnswer);
    ASSERT_TRUE(device.SetBaud(115200));
    EXPECT_EQ(protocol.Transact(cmdIdentify, reply, 5, &zero, 1), resOk);
    // Both speeds were seen by the server, but only the request at 115200, which goes with index
    // 6, reached the emulator.
    EXPECT_EQ(server.ObservedBauds(), (std::vector<int>{9600, 115200}));
    EXPECT_EQ(emu.RequestCount(), 1u);
}

TEST(EmulatorPty, UnplugIsAHangUpForTheHost)
{
    emulator::ScannerEmulator emu;
    emulator::PtyScannerServer server(emu);
    ASSERT_TRUE(server.Open());
    // The timeout is longer than the 1500 ms allowed below, so a read that merely waits it out
    // fails the test.
    PtyDevice device(2000);
    ASSERT_TRUE(device.Open(server.SlavePath()));
    CScannerProtocol protocol(&device);

    // Half a reply, then the cable is pulled: the read fails at once instead of waiting.
    ReplyScript script;
    script.truncateTo = 4;
    script.unplugAfter = true;
    emu.QueueScript(script);
    BYTE reply[5];
    const BYTE zero = 0;
    const auto start = TickCountMs();
    EXPECT_EQ(protocol.Transact(cmdIdentify, reply, 5, &zero, 1), resNoAnswer);
    EXPECT_LT(TickCountMs() - start, 1500u);
    BYTE b;
    // Later reads fail too, instead of timing out.
    EXPECT_EQ(device.ReadByte(&b), PtyDevice::kFailed);
}

TEST(EmulatorPty, WaitsForTheHostToOpenTheSlave)
{
    emulator::ScannerEmulator emu;
    emulator::PtyScannerServer server(emu);
    ASSERT_TRUE(server.Open());
    std::this_thread::sleep_for(std::chrono::milliseconds(80)); // no slave open yet
    // The device goes out of scope after each round, so the second round shows that the server
    // goes on serving when a host opens the same path again.
    for (int round = 0; round < 2; ++round) {
        PtyDevice device(500);
        ASSERT_TRUE(device.Open(server.SlavePath()));
        CScannerProtocol protocol(&device);
        BYTE reply[5];
        const BYTE zero = 0;
        EXPECT_EQ(protocol.Transact(cmdIdentify, reply, 5, &zero, 1), resOk) << round;
    }
    server.Unplug();
    EXPECT_FALSE(server.IsServing());
}

} // namespace
