// Building a decoder's fields object member by member. The ordered object looks a key up by
// walking its members and grows its list one step at a time, so `f["key"] = v` for each of a
// frame's fields costs a search and, now and then, a move of every member so far. A decoder
// knows how many fields it writes and that each key is new: it reserves the list once and
// appends. The object comes out member for member as the `f["key"] = v` form makes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json_text.h"

namespace tollamere::intake {

class JsonFields {
public:
    explicit JsonFields(std::size_t members) : obj_(core::Json::object()) {
        list().reserve(members);
    }
    // Only for a key not yet added (a repeated key would stand twice in the object).
    void add(std::string_view key, core::Json value) {
        list().emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::move(value)));
    }
    // The object so far, for a member whose key may repeat (set with operator[]).
    core::Json& json() { return obj_; }
    core::Json take() { return std::move(obj_); }

private:
    using List = core::Json::object_t::Container;
    List& list() { return static_cast<List&>(obj_.get_ref<core::Json::object_t&>()); }
    core::Json obj_;
};

}  // namespace tollamere::intake
