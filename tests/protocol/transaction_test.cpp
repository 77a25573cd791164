// Frames and transactions against the emulator, over the in-memory device and over a pty.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "core/waits.h"
#include "scanner_link.h"
#include "support/memory_device.h"

using emulator::Bytes;
using emulator::ReplyScript;

namespace {

class TransactionTest : public testing::TestWithParam<LinkKind> {
protected:
    void SetUp() override { m_link = MakeScannerLink(GetParam()); }
    emulator::ScannerEmulator& Emu() { return m_link->Emulator(); }
    CScannerProtocol& Protocol() { return m_link->Protocol(); }

    // An identify exchange; the reply's five bytes land in m_reply.
    int Identify() { return Protocol().Transact(cmdIdentify, m_reply, 5, &m_zero, 1); }

    std::unique_ptr<ScannerLink> m_link;
    BYTE m_reply[5] = {};
    // The one parameter byte of the identify request, a member because Transact takes its address.
    const BYTE m_zero = 0;
};

// The reply itself stays normal; the given bytes are only sent ahead of it.
ReplyScript Stray(Bytes bytes)
{
    ReplyScript script;
    script.strayBefore = std::move(bytes);
    return script;
}

TEST_P(TransactionTest, GoodReplyGivesTheDataBytes)
{
    Emu().SetFirmware(6, 239);
    Emu().SetModel(154);
    ASSERT_EQ(Identify(), resOk);
    // The second firmware number comes first in the reply, and the model is the last byte.
    EXPECT_EQ(Bytes(m_reply, m_reply + 5), (Bytes{239, 6, 0, 0, 154}));
    ASSERT_EQ(Emu().RequestCount(), 1u);
    // The request payload is the command followed by its parameters, here the single zero.
    EXPECT_EQ(Emu().Requests()[0].payload, (Bytes{cmdIdentify, 0}));
}

TEST_P(TransactionTest, OneStrayByteBeforeTheReplyIsAccepted)
{
    Emu().QueueScript(Stray({0x55}));
    EXPECT_EQ(Identify(), resOk);
    // 157 is the model byte the emulator sends when a test sets none, so it shows that the data
    // was not shifted by the stray byte.
    EXPECT_EQ(m_reply[4], 157);
}

TEST_P(TransactionTest, TwoStrayBytesAreDrainedWithoutRetry)
{
    // One stray byte more than the receiver passes over. The script covers only the first request,
    // so a retry would have got a good reply; one request and no answer prove there was none.
    Emu().QueueScript(Stray({0x55, 0x66}));
    EXPECT_EQ(Identify(), resNoAnswer);
    EXPECT_EQ(Emu().RequestCount(), 1u);
}

TEST_P(TransactionTest, LengthByteZeroCarries256PayloadBytes)
{
    // The length is one byte, so 256 wraps to 0. The payload is the echo, the status and 254 data
    // bytes, the largest reply a short frame can carry.
    Bytes payload(256);
    payload[0] = cmdReadMemory;
    payload[1] = 0;
    for (int i = 2; i < 256; ++i)
        payload[i] = static_cast<BYTE>(i * 3);
    const Bytes frame = emulator::ShortFrame(payload);
    ASSERT_EQ(frame[1], 0);
    Emu().QueueScript(ReplyScript::RawBytes(frame));
    BYTE data[254] = {};
    ASSERT_EQ(Protocol().Transact(cmdReadMemory, data, 254, nullptr, 0), resOk);
    EXPECT_EQ(Bytes(data, data + 254), Bytes(payload.begin() + 2, payload.end()));
}

TEST_P(TransactionTest, WrongCheckByteEndsTheTransactionAtOnce)
{
    // A damaged frame is not asked for again. A second attempt would have met the normal reply and
    // returned resOk.
    ReplyScript corrupt;
    corrupt.corruptCheck = true;
    Emu().QueueScript(corrupt);
    EXPECT_EQ(Identify(), resNoAnswer);
    EXPECT_EQ(Emu().RequestCount(), 1u);
}

TEST_P(TransactionTest, WrongEchoThenGoodReplySucceeds)
{
    // This frame is well formed, with a good check byte, but echoes another command. Unlike a
    // damaged frame it costs one attempt only, and the second request gets the emulator's own
    // reply.
    Emu().QueueScript(ReplyScript::RawBytes(emulator::ShortFrame({0x55, 0, 1, 2, 3, 4, 5})));
    EXPECT_EQ(Identify(), resOk);
    EXPECT_EQ(m_reply[4], 157);
    EXPECT_EQ(Emu().RequestCount(), 2u);
}

TEST_P(TransactionTest, ShortReplyIsZeroFilled)
{
    // The reply holds echo and status but none of the five data bytes asked for. The 0xAA fill
    // below proves that the zeros are written by Transact and not left over.
    Emu().QueueScript(ReplyScript::RawBytes(emulator::ShortFrame({cmdIdentify, 0})));
    std::fill(std::begin(m_reply), std::end(m_reply), 0xAA);
    EXPECT_EQ(Identify(), resOk);
    EXPECT_EQ(Bytes(m_reply, m_reply + 5), Bytes(5, 0));
}

TEST_P(TransactionTest, EchoOnlyIsABadReplyLength)
{
    // One byte short of the minimum: without a status byte the reply can't be judged, so it is an
    // error and not zero-filled.
    Emu().QueueScript(ReplyScript::RawBytes(emulator::ShortFrame({cmdIdentify})));
    EXPECT_EQ(Identify(), resBadReplyLength);
}

TEST_P(TransactionTest, ErrorStatusIsReturnedWithoutRetry)
{
    // A status other than busy is a complete answer, so the request is not repeated.
    Emu().QueueScript(ReplyScript::WithStatus(resBadParameters));
    EXPECT_EQ(Identify(), resBadParameters);
    EXPECT_EQ(Emu().RequestCount(), 1u);
}

TEST_P(TransactionTest, BusyThreeTimesGivesNoAnswerAfterThreePauses)
{
    // Three attempts are the limit, and the pause follows the last one too, hence three pauses and
    // not two. Only a lower bound is checked, since the line adds time of its own.
    Emu().QueueScripts(3, ReplyScript::Busy());
    const auto start = TickCountMs();
    EXPECT_EQ(Identify(), resNoAnswer);
    EXPECT_GE(TickCountMs() - start, 3 * kBusyPauseMs);
    EXPECT_EQ(Emu().RequestCount(), 3u);
}

TEST_P(TransactionTest, BusyOnceThenAnswer)
{
    Emu().QueueScript(ReplyScript::Busy());
    EXPECT_EQ(Identify(), resOk);
    EXPECT_EQ(Emu().RequestCount(), 2u);
}

TEST_P(TransactionTest, SilenceGivesNoAnswerAfterOneAttempt)
{
    // A silent emulator still records the request, so the count shows that silence, unlike busy,
    // is not retried.
    Emu().SetSilent(true);
    EXPECT_EQ(Identify(), resNoAnswer);
    EXPECT_EQ(Emu().RequestCount(), 1u);
}

TEST_P(TransactionTest, BlockReadsRawAndFramed)
{
    Bytes picture(3000);
    std::iota(picture.begin(), picture.end(), 0);
    Emu().SetPicture(picture);
    // The picture's bytes start 28 (0x1C) past the interface address.
    const std::uint32_t at = IMAGE_INTERFACE_ADDRESS + 24 + 4;

    Bytes data(picture.size());
    ASSERT_EQ(Protocol().ReadLargeMemory(at, data.data(), static_cast<unsigned>(data.size())), resOk);
    EXPECT_EQ(data, picture);
    ASSERT_EQ(Emu().RequestCount(), 1u);
    const auto request = Emu().Requests()[0];
    EXPECT_TRUE(request.longFrame);
    // After the command come the address and the size, four bytes each with the low byte first: 1C
    // 00 00 01 is 0x0100001C, and B8 0B 00 00 is 3000.
    EXPECT_EQ(request.payload, (Bytes{cmdReadBlock, 0x1C, 0, 0, 1, 0xB8, 0x0B, 0, 0}));

    // One byte comes in a long frame with echo and status.
    BYTE one = 0;
    ASSERT_EQ(Protocol().ReadLargeMemory(at + 5, &one, 1), resOk);
    EXPECT_EQ(one, picture[5]);
}

TEST_P(TransactionTest, FramedBlockReadOfWrongLengthIsABadReplyLength)
{
    // Two data bytes answer a request for one. The caller's byte must keep its 0xAA, so the length
    // is checked before anything is copied.
    Emu().QueueScript(ReplyScript::RawBytes(emulator::LongFrame({cmdReadBlock, 0, 1, 2})));
    BYTE one = 0xAA;
    EXPECT_EQ(Protocol().ReadLargeMemory(IMAGE_INTERFACE_ADDRESS, &one, 1), resBadReplyLength);
    EXPECT_EQ(one, 0xAA);
}

TEST_P(TransactionTest, LongReplyWithoutItsStartByteFailsAtOnce)
{
    Bytes frame = emulator::LongFrame({cmdReadBlock, 0, 7});
    // A long frame starts with 0x01; 0x02 is the start byte of a short one.
    frame[0] = 0x02;
    Emu().QueueScript(ReplyScript::RawBytes(frame));
    BYTE one = 0;
    EXPECT_EQ(Protocol().ReadLargeMemory(IMAGE_INTERFACE_ADDRESS, &one, 1), resNoAnswer);
    EXPECT_EQ(Emu().RequestCount(), 1u);
}

TEST_P(TransactionTest, BlockReadStatusIsReturned)
{
    BYTE one = 0;
    // No script is queued: the emulator itself rejects this address, and its status comes back
    // unchanged.
    EXPECT_EQ(Protocol().ReadLargeMemory(0x500000, &one, 1), resAddressOutOfRange);
}

TEST_P(TransactionTest, WriteOf300BytesGoesInThreeChunks)
{
    Bytes data(300);
    std::iota(data.begin(), data.end(), 0);
    const std::uint32_t at = DEVICE_SETTINGS_ADDRESS + 0x1000;
    // A write carries at most 128 data bytes, so 300 splits into 128 + 128 + 44, each chunk with
    // its own address.
    ASSERT_EQ(Protocol().WriteMemory(at, data.data(), 300), resOk);
    const auto requests = Emu().Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::uint32_t expectedAt[] = {at, at + 128, at + 256};
    const size_t expectedSize[] = {128, 128, 44};
    for (int i = 0; i < 3; ++i) {
        const Bytes params = requests[i].params();
        EXPECT_EQ(requests[i].command(), cmdWriteMemory);
        EXPECT_EQ(params.size(), 4 + expectedSize[i]);
        // The address is sent low byte first. The top byte is made unsigned before the shift by
        // 24, because a value of 0x80 or more would not fit a signed int.
        EXPECT_EQ(params[0] | params[1] << 8 | params[2] << 16 | static_cast<std::uint32_t>(params[3]) << 24,
                  expectedAt[i]);
    }
    Bytes back;
    ASSERT_TRUE(Emu().PeekMemory(at, 300, &back));
    EXPECT_EQ(back, data);
}

TEST_P(TransactionTest, FailedSecondChunkLeavesTheFirstWritten)
{
    Bytes data(300, 0x77);
    const std::uint32_t at = DEVICE_SETTINGS_ADDRESS + 0x2000;
    // An empty script lets the first chunk through normally; the error then meets the second.
    Emu().QueueScript(ReplyScript());
    Emu().QueueScript(ReplyScript::WithStatus(resFlashWriteError));
    EXPECT_EQ(Protocol().WriteMemory(at, data.data(), 300), resFlashWriteError);
    // The third chunk is not sent after the error, and the first is not undone. The remaining 300
    // - 128 = 172 bytes still read as zero.
    EXPECT_EQ(Emu().RequestCount(), 2u);
    Bytes back;
    ASSERT_TRUE(Emu().PeekMemory(at, 300, &back));
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 128), Bytes(128, 0x77));
    EXPECT_EQ(Bytes(back.begin() + 128, back.end()), Bytes(172, 0));
}

TEST_P(TransactionTest, ReadsGoInChunksAndZeroReadsNothing)
{
    // The header claims 300 bytes, and the tail past the fields gets its own values, so a chunk
    // read from the wrong place would show.
    Bytes block = emulator::DefaultSettingsBlock(1, 300);
    block.resize(300);
    for (size_t i = 143; i < 300; ++i)
        block[i] = static_cast<BYTE>(i);
    Emu().SetSettingsBlock(block);

    Bytes data(300);
    ASSERT_EQ(Protocol().ReadMemory(DEVICE_SETTINGS_ADDRESS, data.data(), 300), resOk);
    EXPECT_EQ(data, block);
    EXPECT_EQ(Emu().RequestCount(), 3u);

    Emu().ClearRequests();
    // A zero length succeeds without a request, for reading and for writing.
    EXPECT_EQ(Protocol().ReadMemory(DEVICE_SETTINGS_ADDRESS, data.data(), 0), resOk);
    EXPECT_EQ(Protocol().WriteMemory(DEVICE_SETTINGS_ADDRESS, data.data(), 0), resOk);
    EXPECT_EQ(Emu().RequestCount(), 0u);
}

TEST_P(TransactionTest, LargeReadsGoInBlocksOf1026048Bytes)
{
    Bytes picture(kLargeReadChunk + 100);
    // The chunk size is a multiple of 256, so i * 7 alone would make the second block look like
    // the start of the first. Adding i >> 11 shifts the pattern every 2048 bytes, so a block read
    // twice is noticed.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<BYTE>(i * 7 + (i >> 11));
    Emu().SetPicture(picture);
    Bytes data(picture.size());
    ASSERT_EQ(Protocol().ReadLargeMemory(IMAGE_INTERFACE_ADDRESS + 28, data.data(),
                                         static_cast<unsigned>(data.size())),
              resOk);
    EXPECT_TRUE(data == picture);
    const auto requests = Emu().Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request starts one chunk further on: 0x0100001C + 1026048 is 0x010FA81C, low byte
    // first, and asks for the remaining 100 bytes.
    EXPECT_EQ(requests[1].params(), (Bytes{0x1C, 0xA8, 0x0F, 1, 100, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Links, TransactionTest, testing::Values(LinkKind::Memory, LinkKind::Pty),
                         [](const auto& info) { return LinkName(info.param); });

// ---- in-memory only: device failures and frames fed directly ------------------------------

TEST(TransactionDevice, NoDeviceOrClosedDeviceIsNoPort)
{
    CScannerProtocol none;
    EXPECT_EQ(none.Transact(cmdIdentify, nullptr, 0, nullptr, 0), resNoPort);
    MemoryDevice device;
    device.SetOpen(false);
    CScannerProtocol closed(&device);
    EXPECT_EQ(closed.Transact(cmdIdentify, nullptr, 0, nullptr, 0), resNoPort);
    BYTE request[8] = {};
    EXPECT_EQ(closed.ReadBlock(nullptr, 4, request), resNoPort);

    // The frame operations check the same way, before touching a device.
    const BYTE payload[9] = {cmdReadBlock};
    BYTE buf[8] = {};
    for (CScannerProtocol* protocol : {&none, &closed}) {
        unsigned len = sizeof buf;
        EXPECT_EQ(protocol->SendFrame(payload, 1), resNoPort);
        EXPECT_EQ(protocol->SendLongFrame(payload), resNoPort);
        EXPECT_EQ(protocol->ReceiveFrame(buf, &len), resNoPort);
        EXPECT_EQ(protocol->ReceiveLongFrame(buf, &len), resNoPort);
    }
    // Covers the closed device: none of the calls above may have written to it.
    EXPECT_TRUE(device.Writes().empty());
}

TEST(TransactionDevice, PortStepFailureEndsAtOnceWithoutSending)
{
    MemoryDevice device;
    CScannerProtocol protocol(&device);
    // Clearing errors, purging the input and writing all come before a request is on the line.
    // Whichever of them fails, the caller sees resNoAnswer, not the device's own code.
    device.FailClearErrors(1);
    EXPECT_EQ(protocol.Transact(cmdIdentify, nullptr, 0, nullptr, 0), resNoAnswer);
    device.FailPurgeInput(1);
    EXPECT_EQ(protocol.Transact(cmdIdentify, nullptr, 0, nullptr, 0), resNoAnswer);
    device.FailWrite(1);
    EXPECT_EQ(protocol.Transact(cmdIdentify, nullptr, 0, nullptr, 0), resNoAnswer);
    EXPECT_TRUE(device.Writes().empty());
}

TEST(TransactionDevice, ExceptionCostsOnlyTheAttempt)
{
    auto link = MakeScannerLink(LinkKind::Memory);
    // The cast holds only because a memory link was asked for; a pty link returns another type of
    // device.
    auto* device = static_cast<MemoryDevice*>(link->Device());
    // Two throwing writes use up two of the three attempts, and the third reaches the emulator,
    // hence one request. With three throws below, no attempt is left.
    device->ThrowOnWrite(2);
    BYTE reply[5] = {};
    const BYTE zero = 0;
    EXPECT_EQ(link->Protocol().Transact(cmdIdentify, reply, 5, &zero, 1), resOk);
    EXPECT_EQ(link->Emulator().RequestCount(), 1u);
    device->ThrowOnWrite(3);
    EXPECT_EQ(link->Protocol().Transact(cmdIdentify, reply, 5, &zero, 1), resNoAnswer);
}

TEST(TransactionDevice, FramesAreBuiltWithTheXorCheck)
{
    MemoryDevice device;
    CScannerProtocol protocol(&device);
    const BYTE payload[] = {0x9D, 0x00, 0x00, 0xFE, 0x00, 0x80};
    ASSERT_EQ(protocol.SendFrame(payload, 6), 0);
    // The check byte is the XOR of the length and the payload, without the start byte: 6 ^ 0x9D =
    // 0x9B, ^ 0xFE = 0x65, ^ 0x80 = 0xE5. Zero bytes don't change it.
    EXPECT_EQ(device.Writes().back(), (Bytes{0x02, 6, 0x9D, 0x00, 0x00, 0xFE, 0x00, 0x80, 6 ^ 0x9D ^ 0xFE ^ 0x80}));
    const BYTE block[9] = {0x1D, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(protocol.SendLongFrame(block), 0);
    EXPECT_EQ(device.Writes().back(), emulator::LongFrame(Bytes(block, block + 9)));
    // A request that cannot fit the 256-byte frame buffer is not sent.
    Bytes tooLong(254, 1);
    // Start, length and check add three bytes, so 254 would need 257; 253 is the most that fits.
    EXPECT_NE(protocol.SendFrame(tooLong.data(), 254), 0);
    EXPECT_EQ(device.Writes().size(), 2u);
}

TEST(TransactionDevice, ReplyLongerThan254IsRefused)
{
    auto link = MakeScannerLink(LinkKind::Memory);
    Bytes reply(300);
    // With echo and status, 255 data bytes would need a payload of 257, more than a length byte
    // can express. It is refused before anything is sent.
    EXPECT_EQ(link->Protocol().Transact(cmdReadMemory, reply.data(), 255, nullptr, 0), resBadReplyLength);
    EXPECT_EQ(link->Emulator().RequestCount(), 0u);
}

TEST(TransactionDevice, ReceiveFrameCopiesAtMostTheCapacity)
{
    MemoryDevice device;
    CScannerProtocol protocol(&device);
    device.QueueInput(emulator::ShortFrame({1, 2, 3, 4, 5}));
    BYTE buf[3] = {};
    unsigned len = 3;
    ASSERT_EQ(protocol.ReceiveFrame(buf, &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
    // The two bytes that didn't fit are read and dropped along with the check byte, so they can't
    // be taken for the start of the next frame.
    EXPECT_EQ(device.PendingInput(), 0u);
}

TEST(TransactionDevice, WrongCheckDrains256Bytes)
{
    MemoryDevice device;
    CScannerProtocol protocol(&device);
    Bytes frame = emulator::ShortFrame({1, 2, 3});
    // Flipping one bit guarantees a mismatch, whatever the right check byte is.
    frame.back() ^= 1;
    device.QueueInput(frame);
    device.QueueInput(Bytes(300, 0x33));
    BYTE buf[8];
    unsigned len = sizeof buf;
    EXPECT_EQ(protocol.ReceiveFrame(buf, &len), resFrameError);
    EXPECT_EQ(device.ReadLengths().back(), 256);
    // The drain is a single read of 256 bytes, not a loop until the line is empty: 300 - 256 = 44
    // are left.
    EXPECT_EQ(device.PendingInput(), 44u);
}

TEST(TransactionDevice, ReadFailureCodeOfTheDevicePassesThroughReceiveFrame)
{
    MemoryDevice device;
    CScannerProtocol protocol(&device);
    // The length promises five payload bytes and only two follow, so the device runs out of input.
    // Its own code comes back here, while Transact reports such failures as resNoAnswer.
    device.QueueInput({0x02, 5, 1, 2});
    BYTE buf[8];
    unsigned len = sizeof buf;
    EXPECT_EQ(protocol.ReceiveFrame(buf, &len), MemoryDevice::kTimedOut);
}

TEST(TransactionDevice, HugeLongFrameLengthIsRefusedWithoutReadingIt)
{
    MemoryDevice device;
    CScannerProtocol protocol(&device);
    // A start byte, a four-byte length with every bit set, and two bytes of payload. The length
    // has to be checked before it is used as a read size.
    device.QueueInput({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x1D, 0x00});
    std::vector<BYTE> buf(16);
    unsigned len = 16;
    EXPECT_EQ(protocol.ReceiveLongFrame(buf.data(), &len), resFrameError);
    EXPECT_EQ(device.PendingInput(), 2u); // the payload was not touched
    EXPECT_TRUE(device.ReadLengths().empty());

    // Just past the receive buffer is refused the same way; the buffer's own size is taken.
    device.PurgeInput();
    // Only the header is queued, so the refusal must come from the length and not from a payload
    // that fails to arrive.
    device.QueueInput({0x01, 0x00, 0x0F, 0xC0, 0x01});
    EXPECT_EQ(protocol.ReceiveLongFrame(buf.data(), &len), resFrameError);
}

TEST(TransactionDevice, RawBlockBeyondTheReceiveBufferIsRefused)
{
    auto link = MakeScannerLink(LinkKind::Memory);
    // Address and size in the layout of a block read, four bytes each; the size matches the length
    // passed below.
    const BYTE request[8] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF};
    BYTE one = 0;
    // Refused before the request goes out, so the emulator sees nothing and the one-byte
    // destination is not overrun.
    EXPECT_EQ(link->Protocol().ReadBlock(&one, 0xFFFFFFFFu, request), resFrameError);
    EXPECT_EQ(link->Emulator().RequestCount(), 0u);
}

} // namespace
