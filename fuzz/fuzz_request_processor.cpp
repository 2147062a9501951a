// Drives the daemon's request processor with arbitrary request bodies over
// the test components: nothing may crash, overread or hang, and no request
// may make it throw.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <zu/tq/abstract_platform.h>
#include <zu/utilkit/system.h>

#include "autotests_gui.h"
#include "autotests_reader.h"
#include "autotests_sam.h"
#include "autotests_sound_player.h"
#include "tarvi_reader_message_processor.h"

namespace {

class FuzzPlatform : public zu::tq::AbstractPlatform {
public:
    explicit FuzzPlatform(const std::string& dumpFile) : AbstractPlatform(zu::FileJournalPtr()) {
        reader_ = boost::make_shared<reader::AutotestsReader>(dumpFile);
        gui_ = boost::make_shared<zu::tq::AutotestsGUI>();
        sam_ = boost::make_shared<zu::tq::AutotestsSAM>();
        soundPlayer_ = boost::make_shared<zu::tq::AutotestsSoundPlayer>();
    }
    std::pair<bool, zu::tq::HwInfo> hwInfo() override { return {true, zu::tq::defaultHwInfoTexts()}; }
    bool rebootSystem() override { return zu::utilkit::System::exec("( sync; sleep 10; /sbin/reboot ) & ") == 0; }
    std::pair<bool, std::uint64_t> setDateTime(std::uint64_t t) override {
        return {zu::utilkit::System::exec("date -s @" + std::to_string(t)) == 0, t};
    }
};

zu::tqd::TarviReaderMessageProcessor& processor() {
    static zu::tqd::TarviReaderMessageProcessor* instance = [] {
        // Never a real shell command from here.
        zu::utilkit::System::setRunner([](const std::string&) { return 0; });
        const auto dump = boost::filesystem::temp_directory_path() /
                          boost::filesystem::unique_path("fuzz-testdump-%%%%%%%%.json");
        std::ofstream(dump.string())
            << R"({"METHOD":"f","SAK":"08","UID":"01020304","DUMP":[{"SECTOR":1,"DATA":"64000000")"
               R"(9BFFFFFF6400000004FB04FB"}],"EMV_STATUS":0,"EMV_TAGS":[{"TAG":"9F27","VALUE":"40"}]})";
        // A present card answers waits at once, whatever time-out comes in.
        static auto platform = boost::make_shared<FuzzPlatform>(dump.string());
        return new zu::tqd::TarviReaderMessageProcessor(platform, zu::FileJournalPtr());
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> frame(4 + size);
    frame[0] = static_cast<std::uint8_t>(size);
    frame[1] = static_cast<std::uint8_t>(size >> 8);
    frame[2] = static_cast<std::uint8_t>(size >> 16);
    frame[3] = static_cast<std::uint8_t>(size >> 24);
    if (size) std::copy(data, data + size, frame.begin() + 4);
    const std::vector<std::uint8_t> answer = processor().processMessage(frame);
    if (!answer.empty() && answer.size() < 12) std::abort();  // an answer is always a whole buffer
    return 0;
}
