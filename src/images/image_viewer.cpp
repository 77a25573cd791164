/*
 * Prepares finished pixels whenever the picture or the widget size changes, so that a paint event
 * is a plain copy of the exposed area. Redraw does the work in a fixed order: it secures the
 * buffer, blackens it, fits the picture, scales it and draws it. SetPicture lets a failure of
 * Redraw through, while the constructor and resizeEvent swallow it.
 */
#include "images/image_viewer.h"

#include <QPaintEvent>
#include <QPainter>
#include <new>

#include "core/exceptions.h"
#include "images/scaling.h"

CImageViewer::CImageViewer(QWidget* parent) : QWidget(parent)
{
    // Every pixel comes from the back buffer: no background erase, no flicker.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    try {
        Redraw();
    } catch (...) {
        SwallowCurrentException();
    }
}

void CImageViewer::SetPicture(const QImage& picture)
{
    // The deep copy keeps the picture valid even if the caller's image wraps memory that is later
    // freed.
    m_bmpPicture = picture.copy();
    Redraw();
    update();
}

void CImageViewer::EnsureBackBuffer()
{
    const int cw = width();
    const int ch = height();
    // One dimension falling short is enough to drop the buffer; the new one takes exactly the
    // current client size. A shrunken widget keeps its larger buffer.
    if (!m_bmpBackBuffer.isNull() && (m_bmpBackBuffer.width() < cw || m_bmpBackBuffer.height() < ch))
        m_bmpBackBuffer = QImage();
    if (m_bmpBackBuffer.isNull()) {
        m_bmpBackBuffer = QImage(cw, ch, QImage::Format_RGB32);
        // A widget without area gets a null image too, so only a null image for a real area means
        // that memory ran out.
        if (m_bmpBackBuffer.isNull() && cw > 0 && ch > 0)
            throw std::bad_alloc();
    }
}

void CImageViewer::GetFitRect(QRect* out, const QRect& picture) const
{
    const long long pw = picture.width();
    const long long ph = picture.height();
    const long long cw = width();
    const long long ch = height();
    if (pw <= 0 || ph <= 0) {
        *out = QRect();
        return;
    }
    // Cross-multiplying compares the aspect ratios without fractions, in 64 bits against overflow.
    // For 640 x 480 in 407 x 423, 195360 < 270720, so the width limits: h is 305 and top is 59.
    if (cw * ph < ch * pw) {
        const long long h = cw * ph / pw;
        const long long top = (ch - h) / 2;
        *out = QRect(0, static_cast<int>(top), static_cast<int>(cw), static_cast<int>(h));
    } else {
        const long long w = ch * pw / ph;
        const long long left = (cw - w) / 2;
        *out = QRect(static_cast<int>(left), 0, static_cast<int>(w), static_cast<int>(ch));
    }
}

void CImageViewer::Redraw()
{
    EnsureBackBuffer();
    if (m_bmpBackBuffer.isNull())
        return;
    QPainter painter(&m_bmpBackBuffer);
    painter.fillRect(QRect(0, 0, width(), height()), Qt::black);

    const int pw = m_bmpPicture.width();
    const int ph = m_bmpPicture.height();
    // Returning here or below leaves the buffer black, which is also how the viewer looks before
    // its first picture.
    if (m_bmpPicture.isNull() || pw < 2 || ph < 2)
        return;
    QRect fit;
    GetFitRect(&fit, QRect(0, 0, pw, ph));
    const int fw = fit.width();
    const int fh = fit.height();
    if (fw < 2 || fh < 2)
        return;

    // 32-bit rows of exactly pw words follow each other directly in Format_RGB32.
    const QImage source = m_bmpPicture.convertToFormat(QImage::Format_RGB32);
    if (source.isNull())
        throw std::bad_alloc();
    QImage scaled(fw, fh, QImage::Format_RGB32);
    if (scaled.isNull())
        throw std::bad_alloc();
    const auto* src = reinterpret_cast<const DWORD*>(source.constBits());
    auto* dst = reinterpret_cast<DWORD*>(scaled.bits());
    // Only the widths choose the filter.
    if (pw < fw)
        ScaleBilinear(dst, fw, fh, src, pw, ph);
    else
        ScaleBoxFilter(dst, fw, fh, src, pw, ph);
    // The scalers leave the top byte 0; Format_RGB32 expects 0xFF there, and a back buffer
    // copied onto a surface with alpha would otherwise come out transparent.
    const std::size_t count = static_cast<std::size_t>(fw) * static_cast<std::size_t>(fh);
    for (std::size_t i = 0; i < count; ++i)
        dst[i] |= 0xFF000000u;
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(fit.topLeft(), scaled);
}

void CImageViewer::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(event->rect(), m_bmpBackBuffer, event->rect());
}

void CImageViewer::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // No exception may leave an event handler, as Qt does not support throwing through its event
    // loop.
    try {
        Redraw();
    } catch (...) {
        SwallowCurrentException();
    }
}
