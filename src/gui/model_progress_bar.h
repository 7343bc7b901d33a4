// The dashboard's progress bar. Busy (range 0 to 0), it moves a block of the style's own bar
// to and fro a few times a second, and only while the window can be seen: the style's own busy
// animation repaints at screen rate, a fifth of a core for as long as the service is away or
// preparing, also for a window left open beside a stopped service.
#pragma once

#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>

#include <chrono>

namespace parlomo::gui {

// How often a busy bar moves its block; one move is one repaint of the bar alone.
inline constexpr std::chrono::milliseconds BUSY_FRAME_INTERVAL{125};
// How long the block takes to cross the bar one way.
inline constexpr std::chrono::milliseconds BUSY_CROSSING{1500};

class ModelProgressBar : public QProgressBar {
public:
    explicit ModelProgressBar(QWidget* parent = nullptr);

    bool busy() const { return minimum() == 0 && maximum() == 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Watches its window: restored from the taskbar, the window need not be painted again.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One step of the block; the timer stops once the bar cannot be seen (hidden, minimised,
    // unmapped) or is no longer busy, and the next paint starts it again.
    void _frame();
    bool _seen() const;

    QTimer _frames;
    QElapsedTimer _clock;
};

}  // namespace parlomo::gui
