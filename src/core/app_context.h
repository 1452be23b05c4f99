// The application context: identity, settings, the process status and the few values that change
// at run time. The composition root owns one and hands references to the components that need
// them; no component reads another's globals.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/store_health.h"

namespace tollamere::core {

inline constexpr std::string_view APP_NAME = "Tollamere";
inline constexpr std::string_view VERSION = "3.10.4";

// The process status the dashboard shows. Each field is safe to read while another thread writes.
class Status {
public:
    // The MQTT client's connection state as a display text ("starting", "connecting", ...).
    std::string mqtt() const {
        std::lock_guard lk(mu_);
        return mqtt_;
    }
    void set_mqtt(std::string text) {
        std::lock_guard lk(mu_);
        mqtt_ = std::move(text);
    }
    std::atomic<long long> msgs{0};      // MQTT messages received
    // False when the site reads no MQTT network server (not set up): the dashboard then names
    // only the roads in use.
    std::atomic<bool> mqtt_used{true};
    std::atomic<long long> rejected{0};  // readings refused because the capacity was reached
    std::atomic<bool> demo{false};       // demo mode runs
    // The stores that cannot write now, and the files the start set aside.
    StoreHealth stores;

private:
    mutable std::mutex mu_;
    std::string mqtt_ = "starting";
};

// `name` with `suffix` put before its extension ("floorplans.json", "_demo" gives
// "floorplans_demo.json"; a name without an extension gets it at the end).
std::string suffixed_name(std::string_view name, std::string_view suffix);

struct AppContext {
    std::filesystem::path here;  // folder of the program (dashboard files, gateway-box files)
    std::filesystem::path data;  // the data folder
    std::filesystem::path user;  // the per-user folder
    Settings settings;           // read-only once start-up has loaded them
    Status status;

    // "_demo" in demo mode, else empty. Every file the program writes in the data folder
    // carries it, so a demo session never changes a real site's files beside it.
    std::string file_suffix;

    // A state file of the data folder under this mode's name.
    std::filesystem::path data_file(std::string_view name) const {
        return data / suffixed_name(name, file_suffix);
    }
    std::filesystem::path meta_path() const { return data_file("sensors_meta.json"); }
    std::filesystem::path plans_path() const { return data_file("floorplans.json"); }
    std::filesystem::path log_folder() const { return data / settings.log_dir; }

    // How the dashboard opens; changed by the dashboard at run time.
    std::string view() const {
        std::lock_guard lk(view_mu_);
        return view_;
    }
    // Sets the view word and rewrites the open_in line of settings.ini (throws on a file error,
    // after the view has changed in memory). Calls run one at a time over both, so memory and
    // file never end up holding different words. In demo mode (a file suffix is set) the word
    // changes for this run only: settings.ini is the real site's file.
    void set_view(std::string_view v);
    void init_view(std::string v) {
        std::lock_guard lk(view_mu_);
        view_ = std::move(v);
    }
    bool keep_awake() const { return settings.keep_awake; }

private:
    mutable std::mutex view_mu_;  // guards view_; held only briefly, so readers never wait on disk
    std::mutex set_view_mu_;      // one set_view at a time, over memory and file
    std::string view_ = "window";
};

}  // namespace tollamere::core
