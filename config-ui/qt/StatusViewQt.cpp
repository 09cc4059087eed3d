/*
 * Shows what a source function reports: its rows in a table and its message in a label above,
 * which is hidden while the message is empty. Showing the widget refreshes it and starts a timer
 * that refreshes it again at each interval; hiding it stops the timer.
 */
#include "config-ui/qt/StatusViewQt.h"

#include "config-ui/qt/dmReflectorQt.h"

#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

TStatusListQt::TStatusListQt(QWidget* AParent, TSource ASource) : QWidget(AParent), FSource(std::move(ASource)) {
    auto* layout = new QVBoxLayout(this);
    FMessage = new QLabel(this);
    FMessage->setWordWrap(true);
    FMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(FMessage);
    QStringList columns;
    for (const char* column : TStatusView::Columns)
        columns << column;
    FList = ReportList(this, columns, TStatusView::Caption);
    layout->addWidget(FList, 1);
    setFocusProxy(FList);
    FTimer = new QTimer(this);
    FTimer->setInterval(TStatusView::RefreshInterval);
    connect(FTimer, &QTimer::timeout, this, [this] { Refresh(); });
}

QString TStatusListQt::Message() const {
    return FMessage->text();
}

void TStatusListQt::Refresh() {
    const TStatusView view = FSource();
    // Read before SetRows, which clears the selection. The row is restored by number, not by
    // content, and not at all if the list has become too short.
    const int selected = FList->currentRow();
    SetRows(FList, view.Rows);
    if (selected >= 0 && selected < FList->rowCount())
        FList->selectRow(selected);
    FMessage->setText(QString::fromStdString(view.Message));
    FMessage->setAccessibleName(FMessage->text());
    FMessage->setVisible(!view.Message.empty());
}

void TStatusListQt::showEvent(QShowEvent* AEvent) {
    QWidget::showEvent(AEvent);
    // Refreshed at once, as the timer first fires after a full interval.
    Refresh();
    FTimer->start();
}

void TStatusListQt::hideEvent(QHideEvent* AEvent) {
    FTimer->stop();
    QWidget::hideEvent(AEvent);
}
