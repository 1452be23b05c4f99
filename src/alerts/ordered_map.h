// A map from text keys that remembers insertion order. The alert engine keeps its active alerts in
// one (the check cycle walks them, and notifications go out, in the order they were raised), and
// the rule catalogue hands back its conditions in one (the order the rules found them).
//
// Lookups, inserts and erases are O(1); iteration is in insertion order. Replacing the value of a
// key keeps its place. Keys are looked up as string_view without building a std::string.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tollamere::alerts {

template <typename V>
class OrderedMap {
public:
    using Entry = std::pair<const std::string, V>;
    using iterator = typename std::list<Entry>::iterator;
    using const_iterator = typename std::list<Entry>::const_iterator;

    OrderedMap() = default;
    OrderedMap(const OrderedMap& o) {
        for (const auto& e : o)
            set(e.first, e.second);
    }
    OrderedMap& operator=(const OrderedMap& o) {
        if (this != &o) {
            clear();
            for (const auto& e : o)
                set(e.first, e.second);
        }
        return *this;
    }
    OrderedMap(OrderedMap&&) = default;  // list nodes move with the list, so the index stays valid
    OrderedMap& operator=(OrderedMap&&) = default;

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool contains(std::string_view key) const { return index_.count(key) != 0; }

    V* find(std::string_view key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(std::string_view key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }

    // Stores `value` under `key`: a new key goes to the end, an existing one keeps its place.
    V& set(std::string_view key, V value) {
        if (auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            return it->second->second;
        }
        items_.emplace_back(std::string(key), std::move(value));
        auto last = std::prev(items_.end());
        index_.emplace(std::string_view(last->first), last);
        return last->second;
    }

    bool erase(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        auto node = it->second;
        index_.erase(it);
        items_.erase(node);
        return true;
    }

    // Drops entries from the end until `n` remain (undoes the inserts made after size() was n).
    void truncate(size_t n) {
        while (items_.size() > n) {
            index_.erase(std::string_view(items_.back().first));
            items_.pop_back();
        }
    }

    void clear() {
        index_.clear();
        items_.clear();
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

private:
    std::list<Entry> items_;
    std::unordered_map<std::string_view, iterator> index_;
};

}  // namespace tollamere::alerts
