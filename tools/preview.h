// tessara play --preview: a virtual projector (the device of `tessara view`
// with its page) inside the playing command, on a port of its own, so that
// a show can be seen without a laser.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace beamview {
class ViewDevice;
class ViewServer;
}  // namespace beamview

class Preview {
public:
    Preview();
    ~Preview();
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    // Opens the device on 127.0.0.1 (a free port) and serves its page at
    // httpHost:httpPort (port 0: any); false with the reason.
    bool start(const std::string& httpHost, uint16_t httpPort, std::string* why);
    uint16_t devicePort() const;
    // The page's address, "http://HOST:PORT/".
    std::string pageURL() const;
    // Ends the device's thread and the page server; what the device
    // received, as `tessara view` reports it. Safe to call twice.
    std::string stop();

private:
    std::unique_ptr<beamview::ViewDevice> device_;
    std::unique_ptr<beamview::ViewServer> server_;
    std::string httpHost_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
