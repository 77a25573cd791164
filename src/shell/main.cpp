#include <QApplication>
#include <QFileInfo>
#include <QDir>
#include <cstdio>

#include "core/ini_file.h"
#include "core/settings.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    SetProfilePath(exe.dir().filePath(exe.completeBaseName() + ".ini").toStdString());
    LoadSettings();
    std::printf("Ledgerbox: settings loaded from %s\n", GetProfilePath().c_str());
    return 0;
}
