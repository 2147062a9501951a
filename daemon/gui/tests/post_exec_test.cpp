// Calls handed from another thread to the main thread, and the argument
// copies the application is built from.
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <QThread>

#include "application.h"
#include "gui_fixture.h"
#include "post_exec_to_main_thread.h"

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

TEST(PostExec, TheEventTypeIsRegisteredOnce) {
    const QEvent::Type first = post_exec_to_main_thread::postedCallType();
    EXPECT_GE(first, QEvent::User);
    EXPECT_EQ(post_exec_to_main_thread::postedCallType(), first);
    EXPECT_EQ(post_exec_to_main_thread::PostExecEvent([] {}).type(), first);
}

TEST(AplicationArgHolder, KeepsItsOwnCopies) {
    char first[] = "tarvi_reader";
    char second[] = "--lang";
    const char* argv[] = {first, second};
    AplicationArgHolder holder(2, argv);
    std::strcpy(second, "--XXXX");
    ASSERT_EQ(holder.argc(), 2);
    EXPECT_STREQ(holder.argv()[0], "tarvi_reader");
    EXPECT_STREQ(holder.argv()[1], "--lang");
    EXPECT_EQ(holder.argv()[2], nullptr);
    AplicationArgHolder none(0, nullptr);
    EXPECT_EQ(none.argc(), 0);
    EXPECT_EQ(none.argv()[0], nullptr);
}

}  // namespace
