/*
 * Keeps owned copies of the program arguments alive beside the Qt application, and runs calls
 * posted from other threads inside the main thread's event handling, logging an empty call instead
 * of invoking it.
 */
#include "application.h"

#include <boost/make_shared.hpp>

#include "post_exec_to_main_thread.h"

AplicationArgHolder::AplicationArgHolder(int& argc, const char* const argv[]) : impl_(boost::make_shared<Impl>()) {
    // A negative count is treated as zero, and a null entry is copied as an empty string.
    impl_->argc = argc > 0 ? argc : 0;
    impl_->copies.reserve(static_cast<std::size_t>(impl_->argc));
    for (int i = 0; i < impl_->argc; ++i) {
        const char* text = argv[i] ? argv[i] : "";
        // The +1 keeps each copy's terminating NUL, so every argv entry is a C string.
        impl_->copies.emplace_back(text, text + std::char_traits<char>::length(text) + 1);
    }
    // Pointers are taken only once every copy is in place, and argv ends with a null, giving argc
    // + 1 entries.
    for (auto& copy : impl_->copies) impl_->argv.push_back(copy.data());
    impl_->argv.push_back(nullptr);
}

Application::Application(const AplicationArgHolder& args, zu::FileJournalPtr journal)
    : QApplication(args.argc(), args.argv()), args_(args), journal_(journal) {}

Application::~Application() = default;

bool Application::event(QEvent* event) {
    post_exec_to_main_thread::handOver();  // before reading an event another thread may have made
    if (event->type() != post_exec_to_main_thread::postedCallType()) return QApplication::event(event);
    const auto& call = static_cast<post_exec_to_main_thread::PostExecEvent*>(event)->call();
    if (call) {
        call();  // carries its own exceptions back to the waiting caller
    } else {
        journal_.write("%s", "Application::event: empty posted call");
    }
    return true;
}
