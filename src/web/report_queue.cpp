/*
 * Hands out a limited number of building places in two lanes, one for this PC and one for the
 * others. enter either returns a Turn that holds a place or one that carries a refusal; the Turn's
 * destructor calls leave, which frees the place and wakes the waiting requests. One mutex guards
 * the counts, the ticket queues and the closed flag, and one condition variable serves both lanes.
 */
#include "web/report_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tollamere::web {

namespace {

constexpr const char* BUSY =
    "Other reports are being made right now; try again in a minute.";
constexpr const char* FULL_HERE =
    "This PC is already making as many reports as it can; try again in a minute.";
constexpr const char* STOPPING =
    "Tollamere is stopping; ask for the report again once it runs.";
constexpr const char* YOURS =
    "Your earlier reports are still being made; wait for them before asking for another.";

// A report leaves megabytes of freed memory in the allocator's pools of the thread that built
// it; without this, a few reports keep hundreds of megabytes resident for the life of the
// program.
void give_back_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

// Clearing the source's q_ leaves its destructor nothing to give back, so a place is returned only
// once.
ReportQueue::Turn::Turn(Turn&& other) noexcept
    : q_(std::exchange(other.q_, nullptr)),
      client_(std::move(other.client_)),
      local_(other.local_),
      error_(std::move(other.error_)) {}

ReportQueue::Turn::~Turn() {
    if (q_) q_->leave(client_, local_);
}

ReportQueue::Turn ReportQueue::enter(const std::string& client, bool local) {
    std::unique_lock lk(mu_);
    if (closed_) return Turn(STOPPING);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(limits_.wait_s));
    if (local) {
        // A newcomer queues even when a place is free if others are waiting; otherwise it could
        // overtake a ticket that has been woken but has not run yet.
        if (local_active_ >= limits_.local_slots || !local_queue_.empty()) {
            if (static_cast<int>(local_queue_.size()) >= limits_.local_waiting)
                return Turn(FULL_HERE);
            if (!wait_turn(lk, deadline, local_queue_, local_active_, limits_.local_slots))
                return Turn(closed_ ? STOPPING : BUSY);
        }
        ++local_active_;
        return Turn(this, client, true);
    }
    if (auto it = per_address_.find(client); it != per_address_.end() &&
                                              it->second >= limits_.per_address)
        return Turn(YOURS);
    if (static_cast<int>(remote_queue_.size()) >= limits_.remote_waiting &&
        remote_active_ >= limits_.remote_slots)
        return Turn(BUSY);
    // Counted before the wait, so waiting requests use up the address's share: with a limit of 2,
    // one building and one waiting refuse a third. A failed wait takes the count back here, a
    // successful one leaves that to leave.
    ++per_address_[client];
    if (!wait_turn(lk, deadline, remote_queue_, remote_active_, limits_.remote_slots)) {
        if (--per_address_[client] == 0) per_address_.erase(client);
        return Turn(closed_ ? STOPPING : BUSY);
    }
    // The lock has been held since wait_turn saw the free place, so no other request can take it
    // before this count rises.
    ++remote_active_;
    return Turn(this, client, false);
}

bool ReportQueue::wait_turn(std::unique_lock<std::mutex>& lk,
                            std::chrono::steady_clock::time_point deadline,
                            std::deque<std::uint64_t>& queue, const int& active, int slots) {
    const std::uint64_t ticket = ++next_ticket_;
    queue.push_back(ticket);
    // The lock is released while sleeping. At the deadline the condition is tested once more, so a
    // place freed just in time still counts, but closing always ends in false.
    const bool got = cv_.wait_until(lk, deadline, [&] {
        return closed_ || (queue.front() == ticket && active < slots);
    }) && !closed_;
    // A ticket that timed out may stand anywhere in the queue, so it is searched for instead of
    // popped from the front.
    queue.erase(std::find(queue.begin(), queue.end(), ticket));
    // The next in line may be at the front now, and a second free place is its.
    cv_.notify_all();
    return got;
}

void ReportQueue::close() {
    {
        std::lock_guard lk(mu_);
        // Set under the lock so that a waiter cannot test the old value and then fall asleep after
        // the wake-up has passed.
        closed_ = true;
    }
    cv_.notify_all();
}

void ReportQueue::leave(const std::string& client, bool local) {
    {
        std::lock_guard lk(mu_);
        if (local) {
            --local_active_;
        } else {
            --remote_active_;
            // Dropping the entry at zero keeps the map limited to addresses with requests in
            // progress.
            if (--per_address_[client] == 0) per_address_.erase(client);
        }
    }
    cv_.notify_all();
    give_back_memory();
}

int ReportQueue::building() const {
    std::lock_guard lk(mu_);
    return local_active_ + remote_active_;
}

int ReportQueue::waiting() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(local_queue_.size() + remote_queue_.size());
}

}  // namespace tollamere::web
