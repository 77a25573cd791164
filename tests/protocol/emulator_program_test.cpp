// The standalone emulator program: started as a process, it serves a pty that answers.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include "link/scanner_protocol.h"
#include "pty_device.h"
#include "support/temp_dir.h"

namespace {

// Runs the emulator as a child process and talks to it the way a host would. The program prints
// the path of its pty as its first output line, so each session waits for that line before opening
// the device. Sessions end by closing the device and terminating the program, which must then exit
// with 0. Bad arguments must instead end the program by itself with code 2.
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
    // The firmware travels with the part after the dot first: 6.240 arrives as 240, then 6.
    EXPECT_EQ(reply[0], 240);
    EXPECT_EQ(reply[1], 6);
    EXPECT_EQ(reply[4], 154);

    BYTE info[8] = {};
    ASSERT_EQ(protocol.ReadMemory(DEVICE_INFO_ADDRESS, info, 8), resOk);
    // The number is stored low byte first: 4242 is 0x1092, so the bytes are 0x92, 0x10, 0, 0.
    EXPECT_EQ(info[0] | info[1] << 8 | info[2] << 16 | info[3] << 24, 4242);

    std::vector<BYTE> text;
    ASSERT_EQ(protocol.ReadStream(&text), resOk);
    EXPECT_EQ(std::string(text.begin(), text.end()), "100_2004,F,S,AA1234567(");

    device.Close();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(5000));
    // terminate() sends SIGTERM, and a process killed by it would be reported as crashed. A normal
    // exit shows that the program handles the signal.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

// Steps from the command line and from a script file, played in order: the scan result, the
// picture the image interface serves, text, and a change that waits for the text to be read.
TEST(EmulatorProgram, PlaysAScriptedSession)
{
    TempDir dir;
    std::string picture = "\xFF\xD8\xFF";
    // Steps of 7 modulo 256 pass through every byte value, zeros and line ends included, so
    // handling the picture as text would show. The total is 3003 bytes.
    for (int i = 0; i < 3000; ++i)
        picture.push_back(static_cast<char>(i * 7));
    WriteFileBytes(dir / "picture.jpg", picture);
    // Also covers what the script reader must put up with: a comment, an empty line, leading and
    // repeated spaces, and a CRLF line end.
    WriteFileBytes(dir / "session.txt", "# after the banknote has been read\n"
                                        "await read\n"
                                        "  say   banknote read\r\n"
                                        "\n"
                                        "result 0\n");
    QProcess program;
    program.start(SCANNER_EMULATOR_PROGRAM,
                  {"--result", "3", "--picture", QString::fromStdString((dir / "picture.jpg").string()), "--text",
                   "1000RUB_1997_F_S,4817263(", "--script", QString::fromStdString((dir / "session.txt").string())});
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(program.waitForReadyRead(5000));
    const QString path = QString::fromLocal8Bit(program.readLine()).trimmed();
    PtyDevice device(1000);
    ASSERT_TRUE(device.Open(path.toStdString()));
    CScannerProtocol protocol(&device);

    // No valid result, so the 3 must come from the reply.
    BYTE result = 0xFF;
    ASSERT_EQ(protocol.Transact(cmdGetScanResult, &result, 1, nullptr, 0), resOk);
    EXPECT_EQ(result, 3);
    // The picture behind the image interface block: its length L, then the size, then the bytes.
    BYTE length[2] = {};
    ASSERT_EQ(protocol.ReadMemory(IMAGE_INTERFACE_ADDRESS + 4, length, 2), resOk);
    // The block length tells where the picture starts: with 24, the size is at offset 24 and the
    // bytes begin at 28.
    const unsigned l = length[0] | length[1] << 8;
    BYTE size[4] = {};
    ASSERT_EQ(protocol.ReadMemory(IMAGE_INTERFACE_ADDRESS + l, size, 4), resOk);
    ASSERT_EQ(size[0] | size[1] << 8 | size[2] << 16 | size[3] << 24, static_cast<int>(picture.size()));
    std::string served(picture.size(), '\0');
    ASSERT_EQ(protocol.ReadLargeMemory(IMAGE_INTERFACE_ADDRESS + l + 4, served.data(), static_cast<unsigned>(served.size())),
              resOk);
    EXPECT_EQ(served, picture);

    std::vector<BYTE> text;
    ASSERT_EQ(protocol.ReadStream(&text), resOk);
    EXPECT_EQ(std::string(text.begin(), text.end()), "1000RUB_1997_F_S,4817263(");
    // The script goes on once the text is read.
    QDeadlineTimer deadline(10000);
    // The program plays its script in its own time, so the result is polled until the last step
    // has set it to 0. The deadline keeps a stuck script from hanging the test; the check after
    // the loop then fails.
    while (result != 0 && !deadline.hasExpired()) {
        QThread::msleep(20);
        ASSERT_EQ(protocol.Transact(cmdGetScanResult, &result, 1, nullptr, 0), resOk);
    }
    EXPECT_EQ(result, 0);
    // The line is said before the result becomes 0, so it is due by now. The wait's own result is
    // left unchecked because the comparison below decides.
    program.waitForReadyRead(1000);
    EXPECT_EQ(program.readAll().trimmed().toStdString(), "banknote read");

    device.Close();
    program.terminate();
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(EmulatorProgram, RefusesBadSteps)
{
    TempDir dir;
    WriteFileBytes(dir / "session.txt", "result 3\nresult 4\n");
    const QString script = QString::fromStdString((dir / "session.txt").string());
    const QStringList cases[] = {
        {"--result", "4"}, {"--wait", "soon"}, {"--await", "nothing"}, {"--picture", "/no/such/file"},
        {"--script", script}, {"--script", "/no/such/file"}, {"--usb"},
    };
    for (const QStringList& arguments : cases) {
        QProcess program;
        program.start(SCANNER_EMULATOR_PROGRAM, arguments);
        ASSERT_TRUE(program.waitForFinished(5000)) << arguments.join(' ').toStdString();
        EXPECT_EQ(program.exitCode(), 2) << arguments.join(' ').toStdString();
    }
    // The loop looks only at exit codes; this extra run is for the message. Searching within the
    // output leaves open what stands before the file name.
    QProcess program;
    program.start(SCANNER_EMULATOR_PROGRAM, {"--script", script});
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_TRUE(program.readAllStandardError().contains("session.txt:2: result wants a scan result from 0 to 3"));
}

TEST(EmulatorProgram, RefusesUnknownOptions)
{
    QProcess program;
    program.start(SCANNER_EMULATOR_PROGRAM, {"--bogus", "1"});
    ASSERT_TRUE(program.waitForFinished(5000));
    EXPECT_EQ(program.exitCode(), 2);
}

} // namespace
