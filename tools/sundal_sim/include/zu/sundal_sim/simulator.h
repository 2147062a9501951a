#pragma once
// Runs the terminal simulator (sundal_sim.py) as a child process for a test
// and talks to its control port.

#include <string>
#include <sys/types.h>
#include <vector>

#include <rapidjson/document.h>

namespace zu {
namespace sundal_sim {

// One command the simulator received, decoded.
struct Record {
    int id = 0;
    int module = 0;
    int flag = 0;
    std::string command;       // the command group's member, "" when undecodable
    bool ignored = false;      // arrived while the terminal was silent
    rapidjson::Document fields;  // the set fields; bytes as upper-case hex

    // The fields as compact JSON, in field-number order.
    std::string text() const;
};

class Simulator {
public:
    // Starts the simulator on a free TCP port and a pseudo-terminal; throws
    // std::runtime_error when it does not come up.
    Simulator();
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int tcpPort() const { return tcpPort_; }
    const std::string& ptyPath() const { return ptyPath_; }
    int controlPort() const { return controlPort_; }

    // One control request, a JSON object; throws std::runtime_error when the
    // simulator reports an error.
    rapidjson::Document call(const std::string& json);

    // Back to a fresh terminal: no card, no faults, no records.
    void reset();
    // Sets terminal state: `fields` is the inside of a JSON object, e.g.
    // "\"token\": {\"type\": 1, \"id\": \"04A1B2C3\"}".
    void set(const std::string& fields);
    // Queues a fault: `fields` as above, e.g. "\"match\": \"*\", \"kind\": \"bad_crc\"".
    void fault(const std::string& fields);
    // The commands received since the last call.
    std::vector<Record> records();
    // The command names of records(), in order.
    std::vector<std::string> commands();
    rapidjson::Document state();

private:
    void stop();

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int control_ = -1;
    int tcpPort_ = 0;
    int controlPort_ = 0;
    std::string ptyPath_;
    std::string pending_;
};

}  // namespace sundal_sim
}  // namespace zu
