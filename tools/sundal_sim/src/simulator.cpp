/*
 * Starts the Python terminal simulator as a child process and reads the one JSON line it writes on
 * standard output. That line gives the TCP port, the pseudo-terminal path and the control port,
 * and a socket is then connected to the control port on loopback. Every control operation goes
 * through call, which sends one JSON line and reads one reply line, keeping any bytes past that
 * line in pending_ for the next reply. The child's standard input stays open for the object's
 * lifetime. stop closes it and the control socket, waits about two seconds for the child to exit,
 * and then kills it.
 */
#include <zu/sundal_sim/simulator.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace zu {
namespace sundal_sim {

namespace {

// Generous: a loaded machine under sanitizers starts Python slowly.
constexpr int kStartTimeoutMs = 30000;
// Bounds the wait for each control reply in call.
constexpr int kControlTimeoutMs = 20000;

std::string toText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Reads up to a line feed; false on time-out or end of stream.
bool readLine(int fd, std::string& pending, std::string& line, int timeoutMs) {
    // The deadline is fixed once, so repeated reads and interrupted polls share one time budget
    // instead of each getting the full time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A line already buffered by an earlier read is returned without touching the descriptor.
        const auto nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string Record::text() const { return toText(fields); }

Simulator::Simulator() {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps these pipe ends out of any program the process executes. In the child, dup2
    // makes fresh descriptors 0 and 1 without the flag, so only those two survive execv.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3", ZU_SUNDAL_SIM_SCRIPT, "--proto-py", ZU_SUNDAL_PROTO_PY,
                                     "--pty"};
    std::vector<char*> argv;
    // execv needs mutable char pointers. These point into args, which must outlive the call.
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = ::fork();
    // If exec fails, the child exits with 127, so the parent sees no start line and throws.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdinFd_ = in[1];
    std::string pending;
    std::string line;
    // When fork fails, pid_ is negative and no read is tried. Bytes after the first line are
    // dropped along with the local pending buffer.
    const bool ready = pid_ > 0 && readLine(out[0], pending, line, kStartTimeoutMs);
    ::close(out[0]);
    rapidjson::Document doc;
    if (!ready || doc.Parse(line.c_str()).HasParseError() || !doc.IsObject()) {
        stop();
        throw std::runtime_error("the terminal simulator did not start: " + line);
    }
    tcpPort_ = doc["tcp"].GetInt();
    if (doc["pty"].IsString()) ptyPath_ = doc["pty"].GetString();
    control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    controlPort_ = doc["control"].GetInt();
    a.sin_port = htons(static_cast<std::uint16_t>(controlPort_));
    if (::connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        stop();
        throw std::runtime_error("cannot reach the simulator's control port");
    }
}

Simulator::~Simulator() { stop(); }

// Each handle is reset to -1 after it is released, so calling stop again does nothing.
void Simulator::stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    // Closing its standard input ends the simulator; it is killed only if it
    // does not go.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
    if (pid_ > 0) {
        // 200 polls of 10 ms give the child about two seconds to exit.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

rapidjson::Document Simulator::call(const std::string& json) {
    const std::string line = json + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. The loop resends
        // whatever a partial send left.
        const ssize_t n = ::send(control_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("simulator control connection lost");
        off += static_cast<std::size_t>(n);
    }
    std::string reply;
    if (!readLine(control_, pending_, reply, kControlTimeoutMs)) throw std::runtime_error("no answer from simulator");
    rapidjson::Document doc;
    if (doc.Parse(reply.c_str()).HasParseError() || !doc.IsObject())
        throw std::runtime_error("bad answer from simulator: " + reply);
    if (doc.HasMember("error")) throw std::runtime_error(std::string("simulator: ") + doc["error"].GetString());
    return doc;
}

void Simulator::reset() { call(R"({"op": "reset"})"); }

void Simulator::set(const std::string& fields) { call(R"({"op": "set", )" + fields + "}"); }

void Simulator::fault(const std::string& fields) { call(R"({"op": "fault", )" + fields + "}"); }

std::vector<Record> Simulator::records() {
    // The clear flag empties the simulator's list, so each call returns only the commands received
    // since the previous call. commands() clears the list as well.
    rapidjson::Document doc = call(R"({"op": "records", "clear": true})");
    std::vector<Record> out;
    for (auto& r : doc["records"].GetArray()) {
        Record record;
        record.id = r["id"].GetInt();
        record.module = r["module"].GetInt();
        record.flag = r["flag"].GetInt();
        if (r["command"].IsString()) record.command = r["command"].GetString();
        // Only the key's presence counts, not its value.
        record.ignored = r.HasMember("ignored");
        // The fields are copied into the record's own allocator because doc and its memory go away
        // on return.
        if (r["fields"].IsObject())
            record.fields.CopyFrom(r["fields"], record.fields.GetAllocator());
        else
            record.fields.SetObject();
        out.push_back(std::move(record));
    }
    return out;
}

std::vector<std::string> Simulator::commands() {
    std::vector<std::string> names;
    for (const auto& r : records()) names.push_back(r.ignored ? r.command + " (ignored)" : r.command);
    return names;
}

rapidjson::Document Simulator::state() { return call(R"({"op": "state"})"); }

}  // namespace sundal_sim
}  // namespace zu
