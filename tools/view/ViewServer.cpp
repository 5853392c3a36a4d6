/*
 * Serves the embedded page and a stream of server-sent events to any number of connections.
 * publish appends an event to a short queue and wakes the connections, each of which follows the
 * queue with a cursor of its own. Events are numbered in one sequence, next_ being the number the
 * next one will get; the mutex guards the queue, next_ and the stop flag.
 */
#include "ViewServer.h"

#include <httplib.h>

#include <chrono>

#include "view_page.h"  // kViewPage: page.html, embedded at build time

namespace beamview {

namespace {

const size_t kKeptEvents = 16;  // a page further behind skips to the newest

}  // namespace

ViewServer::ViewServer() : http_(new httplib::Server) {}

ViewServer::~ViewServer() { stop(); }

bool ViewServer::start(const std::string& host, uint16_t port, std::string* why) {
    http_->Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(kViewPage, "text/html; charset=utf-8");
    });
    http_->Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // On the heap because the provider runs after this handler has returned; the release
        // callback deletes it. It starts at next_, so a new page gets only events published from
        // now on.
        uint64_t* cursor = new uint64_t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            *cursor = next_;
        }
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor](size_t, httplib::DataSink& sink) {
                std::shared_ptr<const std::string> event;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || *cursor < next_; });
                    if (stopping_) return false;
                    // With next_ at 100 and 16 events kept the oldest is 84, and a cursor at 50
                    // jumps there.
                    uint64_t oldest = next_ - events_.size();
                    if (*cursor < oldest) *cursor = oldest;
                    // Only the pointer is copied under the lock. The write happens outside it, so
                    // a slow page does not hold up publish, and the event survives its removal
                    // from the queue.
                    if (*cursor < next_) event = events_[(size_t)(*cursor - oldest)], ++*cursor;
                }
                // A comment line keeps the connection alive while nothing comes.
                if (!event) return sink.write(": idle\n\n", 9);
                return sink.write(event->data(), event->size());
            },
            [cursor](bool) { delete cursor; });
    });
    int bound = port ? (http_->bind_to_port(host, port) ? port : -1) : http_->bind_to_any_port(host);
    if (bound <= 0) {
        *why = "cannot bind HTTP " + host + ":" + std::to_string(port);
        return false;
    }
    port_ = (uint16_t)bound;
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    return true;
}

void ViewServer::publish(std::string data) {
    // The empty line ends the event, so data must be a single line.
    auto event = std::make_shared<const std::string>("data: " + data + "\n\n");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        if (events_.size() > kKeptEvents) events_.pop_front();
        next_++;
    }
    changed_.notify_all();
}

void ViewServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes a second call harmless, such as the destructor's after an explicit stop.
        if (stopping_) return;
        stopping_ = true;
    }
    // Wakes the waiting providers at once, so that they end their streams and the join below need
    // not wait for their timeout.
    changed_.notify_all();
    if (thread_.joinable()) {
        http_->stop();
        thread_.join();
    }
}

}  // namespace beamview
