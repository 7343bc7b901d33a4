// The window's layout holds in every interface language: with the catalogues the build writes,
// no text is clipped or drawn over another on the dashboard (in each state it shows), the
// preferences page, the history window and the help boxes, and no text makes the main window
// grow beyond the size it opens with.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextEdit>

#include <memory>
#include <string>
#include <vector>

#include "core/linux_contract.h"
#include "gui/history_dialog.h"
#include "gui_test_support.h"
#include "support/build_catalogues.h"

namespace parlomo::testing {
namespace {

using namespace std::chrono_literals;

// Builds the label used in each fault message: the widget's class name and at most the first 60
// characters of its text in quotes, so a long help text still gives a short, recognisable line.
std::string describe(const QWidget* widget, const QString& text) {
    return std::string(widget->metaObject()->className()) + " \"" + text.left(60).toStdString() + "\"";
}

// Only labels and buttons count as text widgets here; any other widget returns an empty text,
// which layout_faults reads as "nothing to check" both for clipping and for overlaps.
QString text_of(const QWidget* widget) {
    if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    return {};
}

// Every visible text under `root` that its widget cannot show whole, every two texts of one
// parent drawn over each other, and every scroll area that scrolls sideways.
std::vector<std::string> layout_faults(QWidget* root) {
    // Pending layout and resize events are handled first, so the sizes and geometries read below
    // are the settled ones and not those from before the last change of text or state.
    QApplication::processEvents();
    std::vector<std::string> faults;
    const auto widgets = root->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        // isVisibleTo(root) rather than isVisible(), so a page that is built but not shown on
        // screen (a dialog before show, a scrolled column) is still checked, while hidden cards
        // and controls are skipped.
        if (!widget->isVisibleTo(root)) continue;
        const QString text = text_of(widget);
        if (!text.isEmpty()) {
            auto* label = qobject_cast<QLabel*>(widget);
            // A word-wrapped label may be narrower than its one-line hint, so it is judged by
            // height instead: heightForWidth gives the height its text needs at its current width.
            // For example, a label 200 wide and 40 high whose text needs 60 at that width is
            // reported as cut.
            if (label && label->wordWrap()) {
                if (label->heightForWidth(label->width()) > label->height()) {
                    faults.push_back(describe(widget, text) + " is cut at the bottom");
                }
            } else if (widget->width() < widget->minimumSizeHint().width() ||
                       widget->height() < widget->minimumSizeHint().height()) {
                faults.push_back(describe(widget, text) + " is cut: " + std::to_string(widget->width()) + "x" +
                                 std::to_string(widget->height()) + " for " +
                                 std::to_string(widget->minimumSizeHint().width()) + "x" +
                                 std::to_string(widget->minimumSizeHint().height()));
            }
        }
        // A horizontal bar with a maximum above zero means the content is wider than the viewport.
        // The check applies to any scroll area under root, shown or not.
        if (auto* area = qobject_cast<QScrollArea*>(widget); area && area->horizontalScrollBar()->maximum() > 0) {
            faults.push_back("a scroll area scrolls sideways by " + std::to_string(area->horizontalScrollBar()->maximum()));
        }
    }
    // The root is added to the parents so that its own direct children are compared as well, and
    // not only the children of its descendants.
    for (QWidget* parent : widgets + QList<QWidget*>{root}) {
        std::vector<QWidget*> shown;
        for (QObject* child : parent->children()) {
            auto* widget = qobject_cast<QWidget*>(child);
            // Only non-window children that are visible and carry text are compared; a child
            // window such as a message box has its own coordinates, so its geometry cannot be
            // compared with that of its siblings.
            if (widget && !widget->isWindow() && widget->isVisibleTo(root) && !text_of(widget).isEmpty()) {
                shown.push_back(widget);
            }
        }
        // Each unordered pair is compared once (b starts after a), so one overlap gives one fault
        // and not two.
        for (size_t a = 0; a < shown.size(); ++a) {
            for (size_t b = a + 1; b < shown.size(); ++b) {
                // Geometries are in the parent's coordinates, which is why only siblings of one
                // parent are compared with each other.
                if (shown[a]->geometry().intersects(shown[b]->geometry())) {
                    faults.push_back(describe(shown[a], text_of(shown[a])) + " overlaps " +
                                     describe(shown[b], text_of(shown[b])));
                }
            }
        }
    }
    return faults;
}

class LanguageLayout : public ::testing::TestWithParam<std::string> {};

TEST_P(LanguageLayout, no_text_is_cut_or_drawn_over_another_and_the_window_keeps_its_size) {
    const std::string code = GetParam();
    GuiProfile profile;
    // The settings file holds only the interface language, for example {"ui_language": "de"} for
    // the German run.
    profile.write_settings(R"({"ui_language": ")" + code + R"("})");
    profile.start_service();
    GuiContext context = profile.context();
    // The catalogues that the build writes are laid out under the profile's directory, which the
    // window then reads as its repository root, so each language loads its real texts.
    context.repository_root = build_tree_catalogues(profile.dir);
    gui::ParlomoWindow window(context);
    ASSERT_EQ(window.translator->language(), code);
    window.show();
    ASSERT_TRUE(process_events_until([&] { return window.status_answers > 0; }));
    wait_for_microphones(window);
    // The size with which the window first opens is the reference for every later state; no text
    // may make the window grow past it.
    const QSize opened = window.size();

    // The dashboard in the states whose texts differ.
    const Json states[] = {
        {{"status_code", "ready"}},
        {{"status_code", "starting"}},
        {{"status_code", "dictating"}, {"recording", true}, {"elapsed_ms", 61000}},
        {{"status_code", "finalizing"}, {"finalizing", true}},
        {{"status_code", "restart-pending"}, {"finalizing", true}},
        {{"status_code", "stopped"}},
        {{"model_status", "preparing"}, {"model_engine", "cloud"}},
        {{"model_status", "downloading"}, {"model_progress", 42}},
        {{"model_status", "error"}, {"engine", "cloud"}},
        {{"status_code", "error"}, {"status_detail", "x"}},
    };
    for (const Json& state : states) {
        SCOPED_TRACE("dashboard " + state.dump());
        profile.set_status(state);
        // Declared inside the loop so that any message box the poll raises is taken while this
        // state is current and closed before the next state is set.
        MessageBoxes boxes;
        poll(window);
        for (const auto& fault : layout_faults(window.dashboard)) ADD_FAILURE() << fault;
        EXPECT_EQ(window.size(), opened);
    }
    // The dashboard is put back to "ready" and polled once more before the other pages are
    // checked, so the size and texts they start from are those of the normal state.
    profile.set_status({{"status_code", "ready"}});
    {
        MessageBoxes boxes;
        poll(window);
    }

    window._show_preferences();
    for (auto* area : window.preferences->findChildren<QScrollArea*>()) {
        // Every part of the page, scrolled into view in turn.
        for (int at = 0; at <= area->verticalScrollBar()->maximum(); at += area->viewport()->height() / 2) {
            area->verticalScrollBar()->setValue(at);
            SCOPED_TRACE("preferences at " + std::to_string(at));
            for (const auto& fault : layout_faults(window.preferences)) ADD_FAILURE() << fault;
        }
    }
    EXPECT_EQ(window.size(), opened);

    // The help boxes: the longest texts of all, each in its box.
    for (const auto& [button, caption, key] : window.help_buttons) {
        SCOPED_TRACE(key);
        bool checked = false;
        // The zero-delay timer is queued before click() and fires while the help box is open,
        // inside its modal loop. If no modal box is open when the timer fires, checked stays false
        // and the assertion after the click fails.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            for (const auto& fault : layout_faults(box)) ADD_FAILURE() << fault;
            checked = true;
            box->done(QMessageBox::Ok);
        });
        button->click();
        EXPECT_TRUE(checked);
    }
    window._show_dashboard();

    // The history window, empty and with a dictation selected.
    const history::HistoryStore store((profile.data / "history.sqlite3").string());
    // The store is shared across both passes: the first builds the dialog over an empty history,
    // the second adds one dictation and builds a fresh dialog, which then lists it.
    for (int with_rows : {0, 1}) {
        if (with_rows) store.add("Bonjour, ceci est une dictée.", "fr-FR", 2000);
        gui::HistoryDialog dialog(&window, *window.translator, store, true);
        dialog.show();
        QApplication::processEvents();
        SCOPED_TRACE(with_rows ? "history with a dictation" : "empty history");
        for (const auto& fault : layout_faults(&dialog)) ADD_FAILURE() << fault;
        // Wider where the buttons need it, but never beyond a small screen.
        EXPECT_GE(dialog.width(), gui::HISTORY_DIALOG_MIN_WIDTH);
        EXPECT_LE(dialog.width(), 1000);
    }
}

std::vector<std::string> every_language() {
    std::vector<std::string> codes;
    for (const auto& [code, name] : SUPPORTED_UI_LANGUAGES) codes.emplace_back(code);
    return codes;
}

// The language code itself becomes the test's name suffix, so a failure names the language.
INSTANTIATE_TEST_SUITE_P(Offered, LanguageLayout, ::testing::ValuesIn(every_language()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace parlomo::testing
