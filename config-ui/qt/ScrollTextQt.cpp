/*
 * Paints a title and an HTML body as one scrolling column and opens the links in it. A timer calls
 * FCredits.Tick with the panel's and the content's height and then asks for a repaint; painting
 * and link lookup both read FCredits.Offset, so they agree on where the text is. The timer runs
 * while the panel is shown, unless Freeze holds the text still.
 */
#include "config-ui/qt/ScrollTextQt.h"

#include "config-ui/qt/dmReflectorQt.h"

#include <QAbstractTextDocumentLayout>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>

TScrollTextQt::TScrollTextQt(QWidget* AParent)
    : QWidget(AParent), FBody(new QTextDocument(this)), FTimer(new QTimer(this)) {
    setAccessibleName(QStringLiteral("About"));
    PaintWhite(this);
    setMouseTracking(true);
    QFont font(TCredits::FontName);
    font.setPixelSize(TCredits::FontPixelSize);
    font.setStyleHint(QFont::SansSerif);
    FBody->setDefaultFont(font);
    // Must come before setHtml: QTextDocument applies its default style sheet to HTML that is set
    // afterwards, not to content it already has.
    FBody->setDefaultStyleSheet(QStringLiteral("p, ul { text-align: center; } a { color: #1e6fd9; }"));
    FBody->setHtml(QStringLiteral("<div align=\"center\">") + QString::fromUtf8(TCredits::BodyHtml()) +
                   QStringLiteral("</div>"));
    FTitleFont = font;
    // Setting a point size replaces the pixel size copied from the body font.
    FTitleFont.setPointSize(TCredits::TitlePointSize);
    FTitleFont.setBold(true);
    // The text is painted, not held in child widgets, so a screen reader gets it from here.
    setAccessibleDescription(QStringLiteral("Tarnwick. ") + FBody->toPlainText());
    connect(FTimer, &QTimer::timeout, this, [this] {
        FCredits.Tick(height(), ContentHeight());
        update();
    });
    FCredits.Reset(height());
}

// The credits start from the bottom edge each time the tab is opened, and
// move only while they can be seen.
void TScrollTextQt::showEvent(QShowEvent*) {
    // A frozen panel keeps its fixed offset when shown; a reset here would lose it.
    if (FFrozen)
        return;
    FCredits.Reset(height());
    FTimer->start(TCredits::ScrollInterval);
}

void TScrollTextQt::hideEvent(QHideEvent*) {
    FTimer->stop();
}

void TScrollTextQt::Freeze(int AOffset) {
    FFrozen = AOffset >= 0;
    // Scrolling resumes from the current offset. A hidden panel starts no timer here, since
    // showEvent does that later.
    if (!FFrozen) {
        if (isVisible())
            FTimer->start(TCredits::ScrollInterval);
        return;
    }
    FTimer->stop();
    FCredits.Offset = AOffset;
    update();
}

int TScrollTextQt::TitleHeight() const {
    return QFontMetrics(FTitleFont).height() + TCredits::ShadowOffset;
}

int TScrollTextQt::ContentHeight() const {
    return TitleHeight() + static_cast<int>(FBody->size().height());
}

void TScrollTextQt::resizeEvent(QResizeEvent*) {
    const int margin = 24;
    // A new text width wraps the body anew and so changes ContentHeight. A panel 500 wide gives
    // 452; one 120 wide would give 72 and gets the minimum of 100.
    FBody->setTextWidth(std::max(100, width() - 2 * margin));
}

void TScrollTextQt::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const int top = FCredits.Offset;
    const QRect title(0, top, width(), TitleHeight());
    painter.setFont(FTitleFont);
    painter.setPen(QColor(TCredits::ShadowColor));
    // The shadow goes first so that the title is painted over it.
    painter.drawText(title.translated(TCredits::ShadowOffset, TCredits::ShadowOffset),
                     Qt::AlignHCenter | Qt::AlignTop, TCredits::Title);
    painter.setPen(QColor(0x24, 0x3b, 0x5c));
    painter.drawText(title, Qt::AlignHCenter | Qt::AlignTop, TCredits::Title);
    const qreal left = (width() - FBody->textWidth()) / 2;
    painter.translate(left, top + TitleHeight());
    FBody->drawContents(&painter);
}

QString TScrollTextQt::AnchorAt(const QPoint& APoint) const {
    // Undoes the translation made in paintEvent, and has to change together with it. With a width
    // of 500, a text width of 452, an offset of 100 and a title height of 40, the point (34, 150)
    // becomes (10, 10) in the document.
    const qreal left = (width() - FBody->textWidth()) / 2;
    return FBody->documentLayout()->anchorAt(QPointF(APoint) -
                                             QPointF(left, FCredits.Offset + TitleHeight()));
}

void TScrollTextQt::mouseMoveEvent(QMouseEvent* AEvent) {
    setCursor(AnchorAt(AEvent->position().toPoint()).isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void TScrollTextQt::mouseReleaseEvent(QMouseEvent* AEvent) {
    const QString anchor = AnchorAt(AEvent->position().toPoint());
    if (!anchor.isEmpty())
        QDesktopServices::openUrl(QUrl(anchor));
}
