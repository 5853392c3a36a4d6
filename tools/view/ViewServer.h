// The page of the virtual projector: an HTTP server (cpp-httplib) that
// serves the page and streams the beam to it as server-sent events.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace beamview {

class ViewServer {
public:
    ViewServer();
    ~ViewServer();
    // Binds HOST:PORT (port 0: any) and serves from a thread of its own;
    // false with the reason.
    bool start(const std::string& host, uint16_t port, std::string* why);
    uint16_t port() const { return port_; }
    // Sends one event to every page that is connected (any thread).
    void publish(std::string data);
    void stop();

private:
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    uint16_t port_ = 0;
    // The last events, numbered; each page follows with its own count.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<const std::string>> events_;
    uint64_t next_ = 0;  // number of the next event published
    bool stopping_ = false;
};

}  // namespace beamview
