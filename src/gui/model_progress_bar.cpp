#include "gui/model_progress_bar.h"

#include <QEvent>
#include <QStyleOptionProgressBar>
#include <QStylePainter>
#include <QWindow>

#include <algorithm>

namespace parlomo::gui {

ModelProgressBar::ModelProgressBar(QWidget* parent) : QProgressBar(parent) {
    // A coarse timer: a busy bar needs no precision, and coarse timers let the system gather
    // wake-ups.
    _frames.setTimerType(Qt::CoarseTimer);
    _frames.setInterval(BUSY_FRAME_INTERVAL);
    QObject::connect(&_frames, &QTimer::timeout, this, [this] { _frame(); });
    _clock.start();
}

bool ModelProgressBar::_seen() const {
    const QWidget* top = window();
    if (!isVisible() || top->isMinimized()) return false;
    const QWindow* handle = top->windowHandle();
    return handle && handle->isExposed();
}

void ModelProgressBar::_frame() {
    if (!busy() || !_seen()) {
        _frames.stop();
        return;
    }
    update();
}

void ModelProgressBar::showEvent(QShowEvent* event) {
    QProgressBar::showEvent(event);
    // Once is enough: a filter installed again only moves to the front.
    window()->installEventFilter(this);
}

bool ModelProgressBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window() && event->type() == QEvent::WindowStateChange && busy()) update();
    return QProgressBar::eventFilter(watched, event);
}

void ModelProgressBar::hideEvent(QHideEvent* event) {
    _frames.stop();
    QProgressBar::hideEvent(event);
}

void ModelProgressBar::paintEvent(QPaintEvent* event) {
    if (!busy()) {
        _frames.stop();
        QProgressBar::paintEvent(event);
        return;
    }
    if (!_frames.isActive() && _seen()) _frames.start();

    // Drawn as a full, determinate bar over part of the groove: the style's own look, without
    // the style's busy animation, which only a busy bar starts.
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.minimum = 0;
    option.maximum = 1;
    option.progress = 1;
    option.textVisible = false;
    QStylePainter painter(this);
    painter.drawControl(QStyle::CE_ProgressBarGroove, option);
    const QRect groove = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    const int block = std::max(groove.width() / 4, 1);
    const int travel = groove.width() - block;
    // To and fro: the position follows the clock, so a late frame skips rather than slows.
    const qint64 crossing = BUSY_CROSSING.count();
    const qint64 phase = _clock.elapsed() % (2 * crossing);
    const qint64 along = phase < crossing ? phase : 2 * crossing - phase;
    option.rect = QRect(groove.x() + static_cast<int>(travel * along / crossing), groove.y(), block, groove.height());
    painter.drawControl(QStyle::CE_ProgressBarContents, option);
}

}  // namespace parlomo::gui
