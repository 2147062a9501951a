#pragma once
// One Qt application per test process, as in the daemon: the GUI is made on
// first use, on the main thread, in a working folder that holds the shipped
// style sheet. Operations are called from a second thread (the daemon's
// server thread) while the main thread runs the event loop.

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QImage>

#include <boost/optional.hpp>

#include "common_qt5_gui.h"

class QWidget;

namespace guitest {

// The GUI with its sound hooks recorded.
class RecordingGui : public zu::tq::CommonQt5GUI {
public:
    using CommonQt5GUI::CommonQt5GUI;
    void playPaySound(const boost::optional<std::string>& category) override;
    void playErrorSound(const boost::optional<std::string>& number) override;
    std::vector<std::string> sounds();
    // Called on the asking thread with each sound, when set.
    std::function<void()> onSound;

private:
    std::mutex mutex_;
    std::vector<std::string> sounds_;
};

RecordingGui& gui();
// The working folder of the process (holds qss/style.css).
const std::string& folder();
// The GUI's journal file, in that folder, and what it holds.
std::string journalFile();
std::string journalText();

// Runs op on another thread and pumps the main thread's events until it is done.
template <typename Op>
auto fromServer(Op op) -> decltype(op()) {
    gui();  // made here, on the main thread, which owns the Qt objects
    auto result = std::async(std::launch::async, op);
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // What the op posted in its last moments (layout requests of the widgets
    // it showed or hid) is delivered before the caller looks at the screen.
    QCoreApplication::sendPostedEvents();
    return result.get();
}

// Pumps the main thread's events for a while.
void pump(int ms);
// On the main thread, once the widget is visible, runs action (timers keep
// running inside a dialog's modal loop).
void whenShown(QWidget* widget, std::function<void()> action);

QImage grab(QWidget* widget);
// The payload of the one QR code in the image, read back by zbarimg; empty
// when nothing was found.
std::string decodeQr(const QImage& image);
// Share of the pixels in rect (of the image) that have the colour.
double shareOf(const QImage& image, const QRect& rect, QColor colour);

}  // namespace guitest
