// The turns of the PDF reports asked for over the web: a report of many sensors over a year
// takes seconds of every core and a large share of memory, so reports are built a few at a time.
// Other PCs wait in one bounded, first-come queue with a bound per address; this PC has a lane of
// its own, as bounded, and never waits behind them. A request waits on its own request thread,
// so each lane's places plus its waiting places stay below that lane's request threads
// (HttpLimits): the threads left over keep answering the dashboard however many reports are
// asked for, and a request past the bound is refused at once. After each report the memory it
// freed is given back to the system. Used by the report routes:
//
//     auto turn = queue.enter(r.client, r.local);   // waits for a free place
//     if (!turn) return refusal(turn.error());      // queue full or waited too long
//     build the report; the turn ends with `turn`
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace tollamere::web {

struct ReportQueueLimits {
    int local_slots = 4;       // reports for this PC built at once
    int local_waiting = 2;     // this PC's requests waiting
    int remote_slots = 2;      // reports for other PCs built at once
    int remote_waiting = 6;    // other PCs' requests waiting, all addresses together
    int per_address = 2;       // one other PC's requests being built or waiting
    double wait_s = 120;       // the longest a request waits for its turn
};

class ReportQueue {
public:
    explicit ReportQueue(ReportQueueLimits limits = {}) : limits_(limits) {}

    // A place to build one report, or the sentence why there is none; the place is given back
    // when the Turn ends.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        ~Turn();
        explicit operator bool() const { return q_ != nullptr; }
        const std::string& error() const { return error_; }

    private:
        friend class ReportQueue;
        Turn(ReportQueue* q, std::string client, bool local)
            : q_(q), client_(std::move(client)), local_(local) {}
        explicit Turn(std::string error) : error_(std::move(error)) {}
        ReportQueue* q_ = nullptr;
        std::string client_;
        bool local_ = false;
        std::string error_;
    };

    // Waits (at most wait_s) for a place for a report asked for by `client`; `local` marks this PC.
    Turn enter(const std::string& client, bool local);

    // Ends the waiting at stop: every request waiting now, and every one asked for later, is
    // refused at once with a sentence (reports being built go on to their end).
    void close();

    // Reports being built and waiting, this PC's and other PCs' together (tests and the status).
    int building() const;
    int waiting() const;

private:
    void leave(const std::string& client, bool local);
    // Waits, first come first served, for a place in a lane (`active` of `slots`) behind the
    // tickets of `queue`; false when the wait ended without one (too long, or closed).
    bool wait_turn(std::unique_lock<std::mutex>& lk,
                   std::chrono::steady_clock::time_point deadline,
                   std::deque<std::uint64_t>& queue, const int& active, int slots);

    ReportQueueLimits limits_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    int local_active_ = 0, remote_active_ = 0;
    std::deque<std::uint64_t> local_queue_;        // tickets of this PC's waiting requests
    std::deque<std::uint64_t> remote_queue_;       // other PCs' tickets, oldest first
    std::map<std::string, int> per_address_;       // requests in (building or waiting) per address
    std::uint64_t next_ticket_ = 0;
};

}  // namespace tollamere::web
