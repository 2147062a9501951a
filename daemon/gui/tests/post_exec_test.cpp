// Calls handed from another thread to the main thread, and the argument
// copies the application is built from.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QThread>

#include "application.h"
#include "common_qt5_gui.h"
#include "dialog_windows.h"
#include "gui_fixture.h"
#include "main_screen_window.h"
#include "post_exec_to_main_thread.h"
#include "qr_widget.h"

namespace {

using post_exec_to_main_thread::exec;

TEST(PostExec, RunsAtOnceOnTheMainThreadWithoutAnEvent) {
    QObject* app = &guitest::gui().application();
    bool ran = false;
    exec(app, [&] { ran = QThread::currentThread() == app->thread(); });
    EXPECT_TRUE(ran);
    EXPECT_THROW(exec(app, boost::function<void()>()), boost::bad_function_call);
}

TEST(PostExec, AnotherThreadWaitsForTheLoopAndSeesTheValueWritten) {
    QObject* app = &guitest::gui().application();
    std::atomic<bool> returned{false};
    int value = 0;
    std::thread server([&] {
        int out = 0;
        exec(app, [&out] { out = 42; });
        value = out;
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);  // nothing runs it until the loop does
    while (!returned) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    server.join();
    EXPECT_EQ(value, 42);
}

TEST(PostExec, AnExceptionOfThePostedCallReachesTheCaller) {
    QObject* app = &guitest::gui().application();
    const std::string what = guitest::fromServer([app]() -> std::string {
        try {
            exec(app, [] { throw std::runtime_error("screen gone"); });
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "nothing thrown";
    });
    EXPECT_EQ(what, "screen gone");
}

// The dispatcher of a thread that runs no event loop: a posted event stays
// queued, and the dispatcher is told each time one is posted.
class PostWatch : public QAbstractEventDispatcher {
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override { return false; }
    bool hasPendingEvents() override { return false; }
    void registerSocketNotifier(QSocketNotifier*) override {}
    void unregisterSocketNotifier(QSocketNotifier*) override {}
    void registerTimer(int, int, Qt::TimerType, QObject*) override {}
    bool unregisterTimer(int) override { return false; }
    bool unregisterTimers(QObject*) override { return false; }
    QList<TimerInfo> registeredTimers(QObject*) const override { return {}; }
    int remainingTime(int) override { return -1; }
    void interrupt() override {}
    void flush() override {}
    void wakeUp() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++posts_;
        }
        changed_.notify_all();
    }
    int posts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posts_;
    }
    // Within a bound: a call run without a post must not hang the test.
    void waitForPostAfter(int seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [this, seen] { return posts_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int posts_ = 0;
};

// The target's own thread: once a call is posted to the target, it deletes
// the target, and the queued event with it, unrun.
class TargetThread : public QThread {
public:
    TargetThread(QObject* target, PostWatch* watch) : target_(target), watch_(watch) {
        setEventDispatcher(watch);  // the thread owns it from here
        target->moveToThread(this);
    }
    void waitUntilWatching() {
        std::unique_lock<std::mutex> lock(mutex_);
        watching_.wait(lock, [this] { return watchingFrom_ >= 0; });
    }

protected:
    void run() override {
        const int seen = watch_->posts();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watchingFrom_ = seen;
        }
        watching_.notify_all();
        watch_->waitForPostAfter(seen);
        delete target_;
    }

private:
    QObject* target_;
    PostWatch* watch_;
    std::mutex mutex_;
    std::condition_variable watching_;
    int watchingFrom_ = -1;
};

TEST(PostExec, ACallWhoseEventIsDestroyedUnrunReleasesItsCaller) {
    guitest::gui();
    QObject* const target = new QObject;
    TargetThread owner(target, new PostWatch);
    owner.start();
    owner.waitUntilWatching();

    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> released = outcome->get_future();
    std::thread caller([target, outcome, ran] {
        std::error_code code;
        try {
            exec(target, [ran] { *ran = true; });
        } catch (const std::future_error& e) {
            code = e.code();
        }
        outcome->set_value(code);
    });
    const bool returned = released.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A caller still blocked cannot be joined; the process ends it.
    if (returned)
        caller.join();
    else
        caller.detach();
    owner.wait();
    ASSERT_TRUE(returned) << "the caller is still waiting";
    EXPECT_EQ(released.get(), std::future_errc::broken_promise);
    EXPECT_FALSE(*ran);
}

// An event of the posted-call type without a call (none of the daemon's own
// posts makes one) is taken and journaled: Qt lets no exception through its
// loop.
TEST(PostExec, AnEmptyPostedCallIsJournaledAndTaken) {
    QObject* app = &guitest::gui().application();
    const auto lines = [] {
        const std::string text = guitest::journalText();
        int n = 0;
        for (std::size_t at = 0; (at = text.find(" Application::event: empty posted call\n", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const int before = lines();
    QCoreApplication::postEvent(app, new post_exec_to_main_thread::PostExecEvent(boost::function<void()>()));
    QCoreApplication::sendPostedEvents(app, post_exec_to_main_thread::postedCallType());
    EXPECT_EQ(lines(), before + 1);
    post_exec_to_main_thread::PostExecEvent empty{boost::function<void()>()};
    EXPECT_TRUE(QCoreApplication::sendEvent(app, &empty));
    EXPECT_EQ(lines(), before + 2);
}

TEST(PostExec, TheEventTypeIsRegisteredOnce) {
    const QEvent::Type first = post_exec_to_main_thread::postedCallType();
    EXPECT_GE(first, QEvent::User);
    EXPECT_EQ(post_exec_to_main_thread::postedCallType(), first);
    EXPECT_EQ(post_exec_to_main_thread::PostExecEvent([] {}).type(), first);
}

// Counts the events of one type that reach an object.
class EventCounter : public QObject {
public:
    EventCounter(QObject* watched, QEvent::Type type) : watched_(watched), type_(type) {
        watched_->installEventFilter(this);
    }
    ~EventCounter() override { watched_->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) ++count;
        return false;
    }

private:
    QObject* watched_;
    QEvent::Type type_;
};

// The direct path posts nothing: a call made on the main thread never waits
// on the event loop.
TEST(PostExec, ACallOnTheMainThreadPostsNoEvent) {
    QObject* app = &guitest::gui().application();
    EventCounter posted(app, post_exec_to_main_thread::postedCallType());
    int ran = 0;
    exec(app, [&ran] { ++ran; });
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(posted.count, 0);
}

// Runs the posted calls sent to it, as the application object does.
class CallRunner : public QObject {
protected:
    bool event(QEvent* event) override {
        if (event->type() != post_exec_to_main_thread::postedCallType()) return QObject::event(event);
        static_cast<post_exec_to_main_thread::PostExecEvent*>(event)->call()();
        return true;
    }
};

// The thread that decides is the target's, not the main one: a call made on
// the main thread for an object of another thread runs on that thread.
TEST(PostExec, ACallForAnObjectOfAnotherThreadRunsOnThatThread) {
    guitest::gui();
    QThread worker;
    worker.start();  // runs its own event loop
    CallRunner target;
    target.moveToThread(&worker);
    QThread* ranOn = nullptr;
    exec(&target, [&ranOn] { ranOn = QThread::currentThread(); });
    worker.quit();
    worker.wait();
    EXPECT_EQ(ranOn, &worker);
}

// Events other than posted calls get QApplication's handling: a language
// change is handed on to every window, and an event nobody handles is
// reported unhandled.
TEST(Application, HandsOtherEventsToQApplication) {
    Application& app = guitest::gui().application();
    EventCounter seen(&guitest::gui().mainScreen(), QEvent::LanguageChange);
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(&app, &change);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LanguageChange);
    EXPECT_EQ(seen.count, 1);
    QEvent nothing(QEvent::None);
    EXPECT_FALSE(QCoreApplication::sendEvent(&app, &nothing));
}

// The constructors take what the daemon's callers hand them.
TEST(Application, ConstructorsTakeTheirArguments) {
    EXPECT_TRUE((std::is_constructible<AplicationArgHolder, int&, const char* const*>::value));
    EXPECT_FALSE((std::is_constructible<AplicationArgHolder, int, const char* const*>::value));  // the count by reference
    EXPECT_TRUE((std::is_constructible<Application, const AplicationArgHolder&, zu::FileJournalPtr>::value));
    EXPECT_TRUE((std::is_constructible<zu::tq::CommonQt5GUI, zu::FileJournalPtr, int, const char* const*>::value));
    EXPECT_TRUE((std::is_constructible<QrWidget, QWidget*, const QString&, int, int>::value));
    EXPECT_TRUE(std::is_default_constructible<MainScreenWindow>::value);
    EXPECT_TRUE(std::is_default_constructible<MessageDialogWindow>::value);
    EXPECT_TRUE(std::is_default_constructible<YesNoDialogWindow>::value);
    EXPECT_TRUE(std::is_default_constructible<InputDialogWindow>::value);
}

TEST(AplicationArgHolder, KeepsItsOwnCopies) {
    char first[] = "tarvi_reader";
    char second[] = "--lang";
    const char* argv[] = {first, second};
    int count = 2;
    AplicationArgHolder holder(count, argv);
    std::strcpy(second, "--XXXX");
    ASSERT_EQ(holder.argc(), 2);
    EXPECT_STREQ(holder.argv()[0], "tarvi_reader");
    EXPECT_STREQ(holder.argv()[1], "--lang");
    EXPECT_EQ(holder.argv()[2], nullptr);
    int zero = 0;
    AplicationArgHolder none(zero, nullptr);
    EXPECT_EQ(none.argc(), 0);
    EXPECT_EQ(none.argv()[0], nullptr);
}

}  // namespace
