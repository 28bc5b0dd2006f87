#pragma once

#include <QApplication>
#include <QStackedWidget>

namespace platform {

// A page stack without tabs whose page index may be set to anything: an index outside the
// pages, or the page already shown, changes nothing. If the keyboard focus was in the stack,
// it moves to the first control of the new page in the window's tab order (to the stack
// itself when that page has none), not back to whichever control last had it there.
class PageStack : public QStackedWidget {
public:
    using QStackedWidget::QStackedWidget;

    int pageIndex() const { return currentIndex(); }

    void setPageIndex(int index) {
        if (index < 0 || index >= count() || index == currentIndex()) return;
        QWidget* focused = QApplication::focusWidget();
        const bool focusInside = focused && (focused == this || isAncestorOf(focused));
        if (focusInside) setFocus(Qt::OtherFocusReason);  // hiding the old page must not pass it on
        setCurrentIndex(index);
        if (focusInside)
            if (QWidget* first = firstControlOf(currentWidget()))
                first->setFocus(Qt::TabFocusReason);
    }

private:
    QWidget* firstControlOf(QWidget* page) const {
        QWidget* top = window();
        for (QWidget* w = top->nextInFocusChain(); w != top; w = w->nextInFocusChain()) {
            if (page->isAncestorOf(w) && w->isVisibleTo(top) && w->isEnabled() &&
                (w->focusPolicy() & Qt::TabFocus))
                return w;
        }
        return nullptr;
    }
};

}  // namespace platform
