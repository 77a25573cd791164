/*
 * Connects the scanner emulator to the protocol object through the in-memory device, and makes the
 * test pictures. Bytes the protocol writes go straight to the emulator, whose output becomes the
 * reply, so no port is needed.
 */
#include "capture_fixtures.h"

#include <QBuffer>

EmulatedScanner::EmulatedScanner()
{
    // The responder holds this, so the object must stay where it was built; that is why copying is
    // deleted.
    device.SetResponder([this](const std::vector<BYTE>& written) {
        emu.Receive(written);
        return emu.TakeOutput();
    });
    protocol.SetDevice(&device);
}

std::vector<emulator::Request> EmulatedScanner::RequestsOf(std::uint8_t command) const
{
    std::vector<emulator::Request> out;
    for (const emulator::Request& r : emu.Requests()) {
        if (r.command() == command)
            out.push_back(r);
    }
    return out;
}

emulator::Bytes Encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 95);
    return emulator::Bytes(bytes.begin(), bytes.end());
}

QImage GreyRamp(int width, int height, int left, int right)
{
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Multiplying before dividing keeps the ramp smooth: 40 to 200 over width 160 gives 40
            // + 160 * 80 / 159 = 120 at x = 80. Width 1 would divide by zero.
            const int level = width > 1 ? left + (right - left) * x / (width - 1) : left;
            image.scanLine(y)[x] = static_cast<uchar>(level);
        }
    }
    return image;
}

std::uint32_t RequestAddress(const emulator::Request& request)
{
    const emulator::Bytes p = request.params();
    if (p.size() < 4)
        return 0;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8
        | static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
