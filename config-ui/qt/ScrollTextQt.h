#pragma once
// ScrollText: the About tab's credits panel. Paints TCredits' title (with its
// drop shadow) and body, moving them as TCredits says; a link opens in the
// system's browser.

#include "config-ui/frmTarnwickU.h"

#include <QWidget>

class QTextDocument;
class QTimer;

class TScrollTextQt : public QWidget {
public:
    explicit TScrollTextQt(QWidget* AParent = nullptr);
    // Holds the text still at AOffset (screenshots); a negative value resumes scrolling.
    void Freeze(int AOffset);

protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void showEvent(QShowEvent* AEvent) override;
    void hideEvent(QHideEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;

private:
    int TitleHeight() const;
    int ContentHeight() const;
    QString AnchorAt(const QPoint& APoint) const;

    TCredits FCredits;
    QFont FTitleFont;
    QTextDocument* FBody;
    QTimer* FTimer;
    bool FFrozen = false;
};
