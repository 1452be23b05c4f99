// The INI reader behind "settings.ini", the file users edit by hand. It keeps the reading rules
// of Python's configparser (inline "#"/";" comments after white space, indented continuation
// lines, a [DEFAULT] section, %% and %(name)s interpolation, later duplicates winning) so files
// written for earlier releases read the same. Used by load_settings; nothing else should need it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tollamere::core {

// A settings file that cannot be used. The text names the line, section and key, never the value
// (a password or PIN must not reach the log).
class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// `text` without white space at both ends, white space being what the INI rules count as such
// (ASCII blanks and the Unicode spaces). `text` must be valid UTF-8.
std::string_view ini_strip(std::string_view text);

// The byte offset of the first byte that breaks strict UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF included), or npos for valid text.
size_t invalid_utf8_at(std::string_view text);

class IniFile {
  public:
    static constexpr std::string_view DEFAULT_SECTION = "DEFAULT";

    // Parses UTF-8 INI text. Throws SettingsError for text that is not UTF-8, a line before the
    // first section header, or a line that is neither a header, a comment, a key line nor a
    // continuation. Interpolation errors surface only when a value is read.
    static IniFile parse(std::string_view text);

    // Section names in the order they first appear, without DEFAULT.
    std::vector<std::string> sections() const;
    // True for a section that appears in the text (DEFAULT does not count).
    bool has_section(std::string_view section) const;
    // The keys of a section in file order, then the DEFAULT keys it does not have itself.
    // Empty for a missing section.
    std::vector<std::string> keys(std::string_view section) const;
    // The keys written in the section itself, in file order, without those that only [DEFAULT]
    // gives. For sections where every key is an entry of a list (patterns, gas names): a
    // [DEFAULT] value is meant for lookups by name, not as an entry of every such list.
    std::vector<std::string> own_keys(std::string_view section) const;
    // The interpolated value, or nullopt when the section or the key is missing. Throws
    // SettingsError for a bad "%" or a reference to a missing key.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // The line (from 1) where the key's value was last given, 0 when it is missing.
    int line_of(std::string_view section, std::string_view key) const;

  private:
    struct Entry {
        std::string key;
        std::string value;  // raw: continuation lines joined, not yet interpolated
        int line = 0;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        std::unordered_map<std::string, size_t> index;
        const Entry* find(std::string_view key) const;
        Entry& set(const std::string& key);
    };

    const Section* find_section(std::string_view name) const;
    const Entry* lookup(const Section* sec, std::string_view key) const;
    void interpolate(const Section* sec, std::string_view section, const Entry& origin,
                     std::string_view rest, std::string& out, int depth) const;

    Section defaults_{std::string(DEFAULT_SECTION), {}, {}};
    std::vector<Section> sections_;
};

}  // namespace tollamere::core
