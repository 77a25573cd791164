#pragma once
// Layout helpers shared by the two tab pages and the equipment-search dialog: controls are
// placed at their dialog-unit positions, as the pages were designed, and multi-line check
// boxes wrap their text.
#include <QCheckBox>

class QWidget;

// Places `w` at x, y with size cx, cy given in dialog units of the usual 8-point dialog font.
void PlaceInDialogUnits(QWidget* w, int x, int y, int cx, int cy);

// A check box whose text wraps over several lines inside its geometry; text() keeps the
// whole text, and a click anywhere on it toggles it.
class WrapCheckBox : public QCheckBox {
public:
    explicit WrapCheckBox(const QString& text, QWidget* parent = nullptr) : QCheckBox(text, parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
};
