#pragma once
// The picture control of the infrared image window: shows one picture scaled to fit,
// centred on black with its aspect ratio kept. It draws into a back buffer and paints only
// from it, so painting never scales; the buffer only grows.
#include <QImage>
#include <QRect>
#include <QWidget>

class CImageViewer : public QWidget {
    Q_OBJECT
public:
    explicit CImageViewer(QWidget* parent = nullptr);

    // Replaces the picture with a copy of picture, redraws the back buffer and schedules a
    // repaint. Exceptions of the redraw reach the caller.
    void SetPicture(const QImage& picture);
    const QImage& Picture() const { return m_bmpPicture; }

    // Rebuilds the back buffer from the picture; does not schedule a repaint.
    void Redraw();
    // Makes sure the back buffer covers the client area.
    void EnsureBackBuffer();
    // The largest rectangle with the picture's aspect ratio centred in the client area;
    // empty for a picture without area.
    void GetFitRect(QRect* out, const QRect& picture) const;

    const QImage& BackBuffer() const { return m_bmpBackBuffer; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage m_bmpPicture;    // null until the owner gives one
    QImage m_bmpBackBuffer; // Format_RGB32, at least as large as the client area
};
