#pragma once

#include <QStackedWidget>

namespace platform {

// A page stack without tabs whose page index may be set to anything: an index outside the
// pages, or the page already shown, changes nothing.
class PageStack : public QStackedWidget {
public:
    using QStackedWidget::QStackedWidget;

    int pageIndex() const { return currentIndex(); }

    void setPageIndex(int index) {
        if (index < 0 || index >= count() || index == currentIndex()) return;
        setCurrentIndex(index);
    }
};

}  // namespace platform
