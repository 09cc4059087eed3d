#pragma once
// A status view in Qt: the reflectors' rows in a report list, or a message
// instead, asked again every second while the view is shown.

#include "config-ui/ReflectorStatusU.h"

#include <QWidget>

#include <functional>

class QLabel;
class QTableWidget;
class QTimer;

class TStatusListQt : public QWidget {
public:
    using TSource = std::function<TStatusView()>;
    TStatusListQt(QWidget* AParent, TSource ASource);
    QTableWidget* List() const { return FList; }
    QString Message() const;
    // Asks the source now.
    void Refresh();

protected:
    void showEvent(QShowEvent* AEvent) override;
    void hideEvent(QHideEvent* AEvent) override;

private:
    TSource FSource;
    QLabel* FMessage;
    QTableWidget* FList;
    QTimer* FTimer;
};
