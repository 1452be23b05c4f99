// Byte splitting of the gateway's input data. The HD67F25 copies each device's latest payload to
// a start byte of its input data and keeps one "heard" bit per device row; a poll source hands
// the whole data over at every read. The Splitter cuts each configured sensor's bytes out,
// decides whether a new uplink arrived (by the sensor's 16-bit counter where one is configured,
// else by changed bytes) and decodes what is new. It owns no shared state: the gateway service's
// poll thread runs it and then writes the outcome into the diagnosis, the journal and the
// reading store itself (Gateway::take_pass), so this file holds no lock and does no I/O.
//
//   Splitter sp(split_plan(cfg->doc), kd, lht);
//   SplitPass pass;
//   sp.cut(data, pass);   // once per successful read, on the poll thread only
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "intake/models.h"

namespace tollamere::gateway {

// One configured sensor as the splitter reads it. Positions are 0-based offsets into the whole
// input data (the counter's too, not relative to `start`).
struct SplitSensor {
    std::string name;
    bool enabled = true;  // missing counts as true
    std::string model;
    const intake::SensorModel* info = nullptr;  // nullptr: a model the catalogue does not hold
    std::int64_t start = 0;
    bool has_start = false;  // false: the entry has no numeric start byte (nothing is cut)
    std::optional<std::int64_t> counter;    // a 2-byte big-endian unsigned uplink counter
    std::optional<std::int64_t> dev_index;  // the device's row in the gateway's list, from 1
};

struct SplitPlan {
    std::vector<SplitSensor> sensors;       // in configured order
    std::optional<std::int64_t> diag_pos;   // offset of the diagnostic bit field, or none
};

// The plan of a configuration document ("sensors", "diag_pos"); entries that are not objects
// are left out, numbers of the wrong type read as absent. Never throws.
SplitPlan split_plan(const core::Json& doc);

// The gateway's diagnostic bit of device row `dev_index`: row N is bit (N-1) mod 8 (bit 0 the
// least significant) of byte diag_pos + (N-1) div 8. None when the field or the row is not set
// (row 0 included) or the byte lies outside the data.
std::optional<bool> heard(std::span<const std::uint8_t> data, std::optional<std::int64_t> diag_pos,
                          std::optional<std::int64_t> dev_index);

// The note of a reading shown from bytes the gateway already held when this run began.
inline constexpr std::string_view HELD_NOTE =
    "showing the last data the gateway held when Tollamere started; waiting for a new uplink";

// What one pass found for one enabled sensor.
struct SplitOutcome {
    enum class Kind { none, reading, setpoints };

    const SplitSensor* sensor = nullptr;  // points into the Splitter's plan
    std::optional<bool> heard;
    bool fits = false;   // false: the chunk runs past the data; `note` says so, `raw` is unset
    std::string raw;     // the chunk as lower-case hex (when it fits)
    bool taken = false;  // a new uplink key was taken up: `note`, `kind` and `value` apply
    std::string note;
    Kind kind = Kind::none;
    core::Json value;  // reading: the decoded fields; setpoints: the reported probe list
    std::optional<std::int64_t> fcnt;  // the counter value read this pass
    bool alarm = false;                // reading: the sensor's own alarm flag
};

struct SplitPass {
    std::vector<SplitOutcome> sensors;  // enabled sensors, configured order
    // An exception that ended the pass early (a model the catalogue lacks, a decoder that threw):
    // `sensors` holds those handled before it; the caller writes them, then rethrows.
    std::exception_ptr error;
};

class Splitter {
public:
    Splitter(SplitPlan plan, intake::KdDecoder kd, intake::LhtDecoder lht);

    // One pass over the data of one read. Remembers each taken key, so the same counter value
    // (or the same bytes, without a counter) is decoded once only, whatever the outcome.
    // `pass` is overwritten; a caller that keeps one SplitPass from read to read lets the pass
    // reuse its outcome slots and text buffers instead of allocating them anew every time.
    void cut(std::span<const std::uint8_t> data, SplitPass& pass);
    SplitPass cut(std::span<const std::uint8_t> data) {
        SplitPass pass;
        cut(data, pass);
        return pass;
    }
    // The next pass meets every sensor as first seen (after the status was reset).
    void forget();
    const SplitPlan& plan() const { return plan_; }

private:
    struct Key {
        bool by_counter = false;
        std::uint16_t counter = 0;
        std::vector<std::uint8_t> bytes;
    };
    SplitPlan plan_;
    intake::KdDecoder kd_;
    intake::LhtDecoder lht_;
    std::vector<std::optional<Key>> prev_;  // one slot per plan sensor
};

// Lower-case hex, two digits a byte.
std::string hex_of(std::span<const std::uint8_t> b);

}  // namespace tollamere::gateway
