#include "images/picture_decoding.h"

#include <QByteArrayView>
#include <csetjmp>
#include <cstdint>
#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>

// The memory source takes an unsigned long, as wide as size_t here.
static_assert(sizeof(unsigned long) >= sizeof(std::size_t));

namespace {

constexpr long kJpegMemoryLimit = 256L * 1024 * 1024;
// Scanner pictures and the archive's reference pictures are well under a megapixel; the header
// alone sets the size of the picture to allocate, so anything larger is refused first.
constexpr std::uint64_t kMaxJpegPixels = 4096ull * 4096;

// Abandons the decoding: back to the point saved in the decompressor's client_data.
[[noreturn]] void JpegErrorExit(j_common_ptr cinfo)
{
    std::longjmp(*static_cast<std::jmp_buf*>(cinfo->client_data), 1);
}

// Nothing the library wants to say is ever printed.
void JpegOutputMessage(j_common_ptr) {}

// Makes the picture for the decoder's output: 8 bits per pixel for one component, 32 for
// the rest. Null when it cannot be allocated.
QImage CreateImageForJpeg(const jpeg_decompress_struct& cinfo)
{
    const QImage::Format format =
        cinfo.output_components == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB32;
    return QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height), format);
}

// Runs the library from the header to the last scan line. Every object that must survive a
// long jump lives in the caller, reached through pointers, so nothing here is left in a
// register that the jump would make stale.
bool RunJpegDecoder(jpeg_decompress_struct* cinfo, std::jmp_buf* jump, QImage* bitmap,
                    const BYTE* data, std::size_t size)
{
    if (setjmp(*jump))
        return false;
    jpeg_create_decompress(cinfo);
    // A damaged header can claim up to 65500 x 65500 pixels; past this the library fails
    // with an error rather than allocate (and, for progressive pictures, clear) gigabytes.
    cinfo->mem->max_memory_to_use = kJpegMemoryLimit;
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    if (static_cast<std::uint64_t>(cinfo->image_width) * cinfo->image_height > kMaxJpegPixels)
        return false;
    // Colour pictures are never shown (the compositor takes 8 bits at most); asking the
    // library for 4-byte pixels just lets every row go straight into a 32-bit row.
    if (cinfo->num_components == 3
        && (cinfo->jpeg_color_space == JCS_YCbCr || cinfo->jpeg_color_space == JCS_RGB))
        cinfo->out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(cinfo);
    const int bytesPerPixel = cinfo->output_components == 1 ? 1 : 4;
    if (cinfo->output_components != bytesPerPixel)
        return false;
    *bitmap = CreateImageForJpeg(*cinfo);
    if (bitmap->isNull())
        return false;
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW row = bitmap->scanLine(static_cast<int>(cinfo->output_scanline));
        jpeg_read_scanlines(cinfo, &row, 1);
        // Any warning fails the picture, so there is no point decoding the rest: data that
        // ran out would otherwise be padded row by row to the height the header claims.
        if (cinfo->err->num_warnings != 0)
            return false;
    }
    jpeg_finish_decompress(cinfo);
    return cinfo->err->num_warnings == 0;
}

} // namespace

bool DecodeJpegFromMemory(QImage* image, const BYTE* data, std::size_t size)
{
    jpeg_error_mgr errorManager;
    jpeg_std_error(&errorManager);
    errorManager.error_exit = JpegErrorExit;
    errorManager.output_message = JpegOutputMessage;

    std::jmp_buf jump;
    jpeg_decompress_struct cinfo{};
    cinfo.err = &errorManager;
    cinfo.client_data = &jump;

    QImage bitmap;
    const bool ok = RunJpegDecoder(&cinfo, &jump, &bitmap, data, size);
    jpeg_destroy_decompress(&cinfo);
    if (ok)
        *image = std::move(bitmap);
    return ok;
}

bool LoadImageFromMemory(QImage* image, const void* data, std::size_t size)
{
    *image = QImage();
    if (!data && size != 0)
        return false;
    const QByteArrayView bytes(static_cast<const char*>(data), static_cast<qsizetype>(size));
    return image->loadFromData(bytes);
}
