/*
 * Support code for the GUI tests. It provides one GUI for the whole process that records sounds
 * instead of playing them, plus helpers to run events, act once a window appears, grab and measure
 * pixels, and decode a QR image. folder() makes a temporary working folder once and copies the
 * project's style sheet into it. gui() moves the process into that folder before it builds the
 * GUI, so the relative style sheet and text registry paths resolve there.
 */
#include "gui_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <boost/filesystem.hpp>

#include "text_registry_access.h"

namespace fs = boost::filesystem;

namespace guitest {

// The record is pushed under the lock, but onSound runs after the lock is released. The hook can
// therefore call sounds() or post to the main thread without blocking on mutex_. A missing
// category is recorded as "-".
void RecordingGui::playPaySound(const boost::optional<std::string>& category) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sounds_.push_back("pay " + category.value_or("-"));
    }
    if (onSound) onSound();
}

void RecordingGui::playErrorSound(const boost::optional<std::string>& number) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sounds_.push_back("error " + number.value_or("-"));
    }
    if (onSound) onSound();
}

// Returns the sounds and clears them, so a test can call it once to drop what earlier tests
// recorded.
std::vector<std::string> RecordingGui::sounds() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = sounds_;
    sounds_.clear();
    return out;
}

const std::string& folder() {
    static const std::string path = [] {
        const fs::path p = fs::temp_directory_path() / fs::unique_path("tqd-gui-%%%%-%%%%");
        fs::create_directories(p / "qss");
        // Reads the style sheet from share/qss under the ZU_SOURCE_DIR environment variable.
        fs::copy_file(fs::path(std::getenv("ZU_SOURCE_DIR")) / "share/qss/style.css", p / "qss/style.css");
        return p.string();
    }();
    return path;
}

std::string journalFile() { return folder() + "/gui.journal"; }

std::string journalText() {
    std::ifstream in(journalFile());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

RecordingGui& gui() {
    static RecordingGui* instance = [] {
        // Any failure to enter the folder aborts the test run.
        if (::chdir(folder().c_str()) != 0) std::abort();
        zu::tq::loadTextRegistry("en", "tqd.json");
        zu::tq::Qt5GuiSettings settings;
        // The 300 ms bound for a message without a time-out is what the dialog tests measure
        // against.
        settings.untimedMessageMs = 300;
        static const char* argv[] = {"tarvi_reader_gui_tests"};
        // Lives until the process ends, like the daemon's, and so does its journal.
        static const zu::FileJournal journal(journalFile(), 102400);
        return new RecordingGui(&journal, 1, argv, settings);
    }();
    return *instance;
}

void pump(int ms) {
    // Each processEvents call is limited to 5 ms, so the deadline is checked often.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Polls every 5 ms from whichever event loop is running, including a modal dialog's own loop. The
// action runs once, on the first tick that finds the widget visible, and the timer then deletes
// itself.
void whenShown(QWidget* widget, std::function<void()> action) {
    auto* poll = new QTimer();
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, widget, action] {
        if (!widget->isVisible()) return;
        poll->stop();
        poll->deleteLater();
        action();
    });
    poll->start();
}

QImage grab(QWidget* widget) { return widget->grab().toImage().convertToFormat(QImage::Format_RGB32); }

std::string decodeQr(const QImage& image) {
    // A white quiet zone around the code, as printed codes have.
    QImage padded(image.width() + 80, image.height() + 80, QImage::Format_RGB32);
    padded.fill(Qt::white);
    QPainter(&padded).drawImage(40, 40, image);
    const std::string file = folder() + "/qr.png";
    padded.save(QString::fromStdString(file), "PNG");
    const char* zbar = std::getenv("ZBARIMG");
    // A non-empty ZBARIMG names the decoder; otherwise zbarimg is used. If the command cannot
    // start, the result is an empty string.
    const std::string command = std::string(zbar && *zbar ? zbar : "zbarimg") + " -q --raw " + file;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The share of pixels in rect, clipped to the image, that equal colour exactly. For example, 11520
// matches in a 320×40 rect give 0.9.
double shareOf(const QImage& image, const QRect& rect, QColor colour) {
    const QRect r = rect.intersected(image.rect());
    if (r.isEmpty()) return 0;
    long hits = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (QColor(image.pixel(x, y)) == colour) ++hits;
    return double(hits) / (double(r.width()) * r.height());
}

}  // namespace guitest
