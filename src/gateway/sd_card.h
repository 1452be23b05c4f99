// The gateway-box card writer: turns the boot partition of a Raspberry Pi OS Lite SD card that
// is plugged into this PC into a gateway box's card in one step. The box runs this same program
// with the built-in network server; at its next boot the first-boot script ("firstrun.sh",
// shipped in "gateway_box" beside the program) installs the program from the card, sets the host
// name, the login password and the Wi-Fi, and reboots. Used by the SD-card routes
// (web/sd_routes.h) on the request's own thread; nothing is held between calls.
//
//     auto drives = sd_drives();                       // cards plugged in now
//     SdCardResult r = sd_write(form, {here, data});   // prepare one of them
//
// Every check (the form, the card, and every file the write will take from this PC) runs before
// anything on the card changes, so a refused write leaves the card byte for byte as it was.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tollamere::gateway {

// The box's host name when the form gives none.
inline constexpr std::string_view SD_DEFAULT_HOST = "tollamere-gw";
// The box's program archive and first-boot script, in this folder beside the program.
inline constexpr std::string_view BOX_FOLDER = "gateway_box";
inline constexpr std::string_view BOX_ARCHIVE = "tollamere_pi.zip";
inline constexpr std::string_view BOX_SCRIPT = "firstrun.sh";
// The program folder on the card and the program inside it.
inline constexpr std::string_view CARD_PROGRAM_DIR = "tollamere";
inline constexpr std::string_view CARD_PROGRAM = "tollamere";

// What the kernel command line gets so that systemd runs the script once and reboots.
inline constexpr std::string_view FIRSTRUN_PARAMS =
    " systemd.run=/boot/firmware/firstrun.sh systemd.run_success_action=reboot "
    "systemd.unit=kernel-command-line.target";

// The messages of the form checks, in the order they are made.
inline constexpr std::string_view SD_NOT_A_CARD =
    "That drive is not a Raspberry Pi SD card (no cmdline.txt / config.txt). Write Raspberry Pi "
    "OS Lite to it with Raspberry Pi Imager first.";
inline constexpr std::string_view SD_BAD_PASSWORD =
    "Choose a password of at least 8 characters for the gateway's 'tollamere' user";
inline constexpr std::string_view SD_BAD_PIN =
    "Admin PIN: 4 to 10 digits. You type it in the dashboard to change settings from another PC.";
inline constexpr std::string_view SD_BAD_SSID = "Wi-Fi network name: at most 32 bytes.";
inline constexpr std::string_view SD_BAD_WIFI_PASSWORD =
    "Wi-Fi password: 8 to 63 characters (letters, digits, blanks and punctuation), or the "
    "64-digit hexadecimal key.";
// "Gateway name: letters, digits and dashes only, e.g. tollamere-gw".
std::string sd_bad_host_message();

// One card found by sd_drives.
struct SdDrive {
    std::string path;  // the mount point of the card's boot partition
    bool prepared = false;  // "firstrun.sh" already lies at its root
    long long free_mb = 0;  // free space in units of 1,000,000 bytes, rounded (half to even)
};

// Where sd_drives looks. The defaults are the running system's; tests point them at a fake
// mount table and folders.
struct DriveScan {
    std::filesystem::path mounts = "/proc/mounts";
    std::filesystem::path sys_block = "/sys/class/block";
    // Mount points below these are removable media mounted for a desktop user.
    std::vector<std::string> media_roots = {"/media/", "/run/media/"};

    // The defaults, or the mount table named by TM_SD_MOUNTS and one more media folder named by
    // TM_SD_MEDIA when they are set (read once when the routes are made; the browser test
    // shows the program a card folder this way).
    static DriveScan from_environment();
};

// The cards plugged in now: FAT partitions mounted below a media root or on a removable block
// device, holding both "cmdline.txt" and "config.txt" as files at their root, sorted by path.
// The running system's own boot partition (/boot, /boot/firmware) is never listed. Never fails:
// a mount that cannot be examined is left out.
std::vector<SdDrive> sd_drives(const DriveScan& scan = {});

// Why no card can be written from the program folder `here`: the sentence that sd_write refuses
// with when the box's program archive is not there, or the empty text when it is. (Only its
// presence is looked at; sd_write reads it whole before it writes.)
std::string box_archive_missing(const std::filesystem::path& here);

// What sd_write takes from this PC.
struct SdSources {
    std::filesystem::path here;  // the program folder ("gateway_box" lies in it)
    std::filesystem::path data;  // the data folder ("settings.ini" lies in it)
    DriveScan scan;
};

// What sd_write answers.
struct SdCardResult {
    std::string host;  // the host name as checked
    std::string url;   // "http://<host>.local:<web port of the copied settings>"
};

// A step of the write that failed after the card began to change; the text carries the
// system's reason. (A refusal before that is a core::ValidationError.)
class SdWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Prepares the card named by form["path"] (see the routes for the form's members). Throws
// core::ValidationError when the form, the card or a source on this PC cannot be used (the card
// is then untouched), SdWriteError when a write fails part way.
//
// On the card: the folder "tollamere" replaced by the archive's content plus "settings.ini"
// (the settings of this PC that the box reads, values resolved, no MQTT password, with the
// admin PIN of the form), "gateway.json" (the defaults running the built-in
// network server) and "modbus.json" (the server on); "tm.env" (host name, a SHA-512-crypt hash of
// the login password, the Wi-Fi name and its 64-digit WPA key, country, time zone) and
// "firstrun.sh" at the root; "config.txt" with SPI switched on; and last "cmdline.txt" with the
// first-run parameters, so a write cut short never starts a half-made set-up.
SdCardResult sd_write(const core::Json& form, const SdSources& sources);

// --- the pieces of the write, for tests ---

// POSIX shell single quoting.
std::string shell_quote(std::string_view s);
// The WPA-PSK of a passphrase for a network (PBKDF2-HMAC-SHA1, 4096 rounds, 32 bytes) as 64
// lower-case hexadecimal digits; a 64-digit hexadecimal "passphrase" is the key itself.
std::string wpa_psk(std::string_view passphrase, std::string_view ssid);
// A SHA-512-crypt hash ("$6$" and a random salt) of `password`.
std::string sha512_crypt(std::string_view password);
// settings.ini text with every line that begins "admin_pin =" set to `pin`; when that leaves [app]
// without the PIN (no such line, or only in another section), the line goes directly under the
// [app] header, or a new [app] section at the end. Line ends become LF.
std::string settings_with_pin(std::string_view ini_text, std::string_view pin);
// The kernel command line (its first line) with the first-run parameters, earlier ones and what
// followed them replaced; the empty text when the file holds only white space.
std::string cmdline_with_firstrun(std::string_view text);
// config.txt with SPI switched on; the text unchanged (and `changed` false) when a line already
// begins with "dtparam=spi=on".
std::string config_with_spi(std::string_view text, bool& changed);

}  // namespace tollamere::gateway
