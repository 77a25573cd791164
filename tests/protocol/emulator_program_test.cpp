// The standalone emulator program: started as a process, it serves a pty that answers.
#include <gtest/gtest.h>

#include <QProcess>

#include "link/scanner_protocol.h"
#include "pty_device.h"

namespace {

TEST(EmulatorProgram, AnswersIdentifyAndStreamOnItsPty)
{
    QProcess program;
    program.start(SCANNER_EMULATOR_PROGRAM, {"--model", "154", "--firmware", "6.240", "--number", "4242",
                                             "--text", "100_2004,F,S,AA1234567("});
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(program.waitForReadyRead(5000));
    const QString path = QString::fromLocal8Bit(program.readLine()).trimmed();
    ASSERT_TRUE(path.startsWith("/dev/pts/")) << path.toStdString();

    PtyDevice device(1000);
    ASSERT_TRUE(device.Open(path.toStdString()));
    CScannerProtocol protocol(&device);
    BYTE reply[5] = {};
    const BYTE zero = 0;
    ASSERT_EQ(protocol.Transact(cmdIdentify, reply, 5, &zero, 1), resOk);
    EXPECT_EQ(reply[0], 240);
    EXPECT_EQ(reply[1], 6);
    EXPECT_EQ(reply[4], 154);

    BYTE info[8] = {};
    ASSERT_EQ(protocol.ReadMemory(DEVICE_INFO_ADDRESS, info, 8), resOk);
    EXPECT_EQ(info[0] | info[1] << 8 | info[2] << 16 | info[3] << 24, 4242);

    std::vector<BYTE> text;
    ASSERT_EQ(protocol.ReadStream(&text), resOk);
    EXPECT_EQ(std::string(text.begin(), text.end()), "100_2004,F,S,AA1234567(");

    device.Close();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(EmulatorProgram, RefusesUnknownOptions)
{
    QProcess program;
    program.start(SCANNER_EMULATOR_PROGRAM, {"--bogus", "1"});
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_EQ(program.exitCode(), 2);
}

} // namespace
