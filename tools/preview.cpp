/*
 * Runs a projector device on a loopback port in its own thread, which publishes the device's
 * events to a page server. The thread uses both objects, so stop joins it before it stops the
 * server and reads the device for the report.
 */
#include "preview.h"

#include "view/PageEvent.h"
#include "view/ViewDevice.h"
#include "view/ViewServer.h"

using namespace beamview;

Preview::Preview() : device_(new ViewDevice(ViewSettings{})), server_(new ViewServer) {}

Preview::~Preview() { stop(); }

bool Preview::start(const std::string& httpHost, uint16_t httpPort, std::string* why) {
    if (!device_->open(0x7F000001u, 0, why)) return false;
    if (!server_->start(httpHost, httpPort, why)) return false;
    httpHost_ = httpHost;
    thread_ = std::thread([this] { device_->run(stop_, [this](ViewDevice& v) { server_->publish(pageEvent(v)); }); });
    return true;
}

uint16_t Preview::devicePort() const { return device_->port(); }

std::string Preview::pageURL() const { return "http://" + httpHost_ + ":" + std::to_string(server_->port()) + "/"; }

std::string Preview::stop() {
    // Not joinable before a successful start or after an earlier stop, so the destructor may call
    // this again.
    if (!thread_.joinable()) return "";
    stop_ = true;
    thread_.join();
    server_->stop();
    return deviceReport(*device_);
}
