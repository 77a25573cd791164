// The main of every test binary: a QApplication on the UI thread (offscreen unless the
// environment names a platform), and message boxes answered by the recorder.
#include <QApplication>
#include <gtest/gtest.h>

#include "support/message_recorder.h"

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    MessageRecorder::InstallDefault();
    return RUN_ALL_TESTS();
}
