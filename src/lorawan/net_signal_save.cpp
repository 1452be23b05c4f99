#include "lorawan/net_server.h"

#include "core/state_file.h"

// The signal history file. Its JSON (up to a few tens of thousands of samples) takes tens of
// milliseconds to build and its write a flush to disk: neither may hold the server's lock, which
// the receive thread and the status need, nor run on the receive thread. So the receive thread
// only asks; the writer thread copies one gateway at a time under the lock (each sample list
// whole), builds the text outside it and writes a temporary file renamed over the old one, so a
// kill at any moment leaves the old file or the new one.

namespace tollamere::lorawan {

namespace {

struct GatewayCopy {
    std::string eui;
    double first = 0, last = 0;
    SignalRing sig;
    std::optional<core::Json> stat;
    core::Json tot;
    std::int64_t crc_bad = 0;
    std::optional<std::string> ip;
    double proven = 0;
};

}  // namespace

void NetServer::save_signal() {
    sig_saved_ = now();
    if (sig_path_.empty()) return;
    std::lock_guard wl(sig_write_mu_);
    if (sig_retired_) return;  // the server was stopped: its successor owns the file
    std::vector<std::string> euis;
    {
        std::lock_guard lk(mu_);
        euis.reserve(gateways_.size());
        for (const auto& [eui, g] : gateways_) euis.push_back(eui);
    }
    core::Json top = core::Json::object();
    try {
        for (const auto& eui : euis) {
            GatewayCopy c;
            {
                std::lock_guard lk(mu_);
                auto it = gw_index_.find(eui);
                if (it == gw_index_.end()) continue;  // given up meanwhile
                const GatewayEntry& g = gateways_[it->second].second;
                c.first = g.first;
                c.last = g.last;
                c.sig = g.sig;
                c.stat = g.stat;
                c.tot = g.tot;
                c.crc_bad = g.crc_bad;
                c.ip = g.ip;
                c.proven = g.proven;
            }
            core::Json o = core::Json::object();
            o["first"] = c.first;
            // A gateway that has sent no packet has no samples yet, and one rebuilt from the
            // journal no counters: null, not an empty list or map.
            o["sig"] = c.sig.empty() ? core::Json(nullptr) : ring_json(c.sig);
            o["stat"] = c.stat ? std::move(*c.stat) : core::Json(nullptr);
            o["tot"] = c.tot.is_object() ? std::move(c.tot) : core::Json(nullptr);
            o["crc_bad"] = c.crc_bad;
            o["last"] = c.last;
            o["ip"] = c.ip ? core::Json(*c.ip) : core::Json(nullptr);
            // Readers ignore members they do not know: files with it load in older versions.
            if (c.proven > 0) o["proven"] = c.proven;
            top[eui] = std::move(o);
        }
        // One line, as the file's readers expect it: with up to 6000 samples a gateway, one
        // value a line would make it several times larger.
        // Kept when it fails: written once the folder takes it, not 300 s later.
        core::save_text(sig_path_, core::dump_api(top), 0666, core::SaveFailure::kept);
    } catch (const std::exception& e) {
        event("error", std::string("could not save gateway signal history: ") + e.what());
    }
}

void NetServer::ask_signal_save() {
    sig_saved_ = now();  // the next request comes 300 s after this one, whatever the outcome
    {
        std::lock_guard sl(sig_mu_);
        if (sig_on_) {
            sig_due_ = true;
            sig_cv_.notify_one();
            return;
        }
    }
    save_signal();
}

void NetServer::signal_writer_loop() {
    std::unique_lock lk(sig_mu_);
    for (;;) {
        sig_cv_.wait(lk, [&] { return sig_due_ || sig_stop_; });
        if (sig_stop_) return;
        sig_due_ = false;
        lk.unlock();
        save_signal();
        lk.lock();
    }
}

void NetServer::start_signal_writer() {
    if (sig_path_.empty()) return;
    {
        std::lock_guard sl(sig_mu_);
        sig_on_ = true;
    }
    sig_writer_ = std::thread([this] { signal_writer_loop(); });
}

void NetServer::drop_signal_writer() {
    {
        std::lock_guard sl(sig_mu_);
        sig_stop_ = true;
        sig_on_ = false;
    }
    sig_cv_.notify_all();
    if (sig_writer_.joinable()) sig_writer_.join();
}

void NetServer::end_signal_writer() {
    drop_signal_writer();
    save_signal();
    std::lock_guard wl(sig_write_mu_);
    sig_retired_ = true;
}

}  // namespace tollamere::lorawan
