#include "xlsx_lite/xlsx.h"

#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "core/number_text.h"
#include "core/time_text.h"
#include "xlsx_lite/parts.h"

namespace tollamere::xlsx_lite {
namespace {

// Deflate level 3: on worksheet XML it writes about twice as fast as zlib's default level 6 for
// a file some 10 % larger, which keeps a 100,000-row export under a second. libzip, left to
// itself, takes 9, four times slower again.
constexpr zip_uint32_t DEFLATE_LEVEL = 3;

// One package part whose text is built only when libzip comes to compress it and dropped as
// soon as it has been read, so a workbook never holds more than one worksheet's text at once.
struct LazyPart {
    std::function<std::string()> build;
    std::exception_ptr* failure = nullptr;  // the first build error, handed back to the caller
    std::string text;
    bool built = false;
    zip_uint64_t size = 0;
    size_t pos = 0;
    time_t mtime = 0;
    zip_error_t error{};

    bool ensure_built() {
        if (built) return true;
        try {
            text = build();
        } catch (...) {
            if (!*failure) *failure = std::current_exception();
            zip_error_set(&error, ZIP_ER_INTERNAL, 0);
            return false;
        }
        size = text.size();
        built = true;
        return true;
    }

    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<LazyPart*>(ud);
        switch (cmd) {
            case ZIP_SOURCE_STAT: {
                // The size is told up front so the entry needs no ZIP64 extra field.
                zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
                if (!st) return -1;
                if (!self->ensure_built()) return -1;
                zip_stat_init(st);
                st->size = self->size;
                st->mtime = self->mtime;
                st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
                return sizeof(*st);
            }
            case ZIP_SOURCE_OPEN:
                self->pos = 0;
                return self->ensure_built() ? 0 : -1;
            case ZIP_SOURCE_READ: {
                const size_t n = std::min<size_t>(len, self->text.size() - self->pos);
                std::memcpy(data, self->text.data() + self->pos, n);
                self->pos += n;
                return static_cast<zip_int64_t>(n);
            }
            case ZIP_SOURCE_CLOSE:
                // swap, not assignment: assigning an empty string keeps the old buffer.
                std::string().swap(self->text);  // the size stays known if libzip asks again
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, len);
            case ZIP_SOURCE_FREE:
                zip_error_fini(&self->error);
                delete self;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

[[noreturn]] void throw_zip_error(zip_error_t* err, const std::string& where) {
    const std::string what = where + ": " + zip_error_strerror(err);
    if (zip_error_system_type(err) == ZIP_ET_SYS && zip_error_code_system(err) != 0)
        throw std::filesystem::filesystem_error(
            what, std::error_code(zip_error_code_system(err), std::generic_category()));
    throw std::runtime_error(what);
}

void add_part(zip_t* za, const char* name, std::function<std::string()> build, time_t mtime,
              std::exception_ptr* failure, const std::string& where) {
    auto* part = new LazyPart;
    part->build = std::move(build);
    part->failure = failure;
    part->mtime = mtime;
    zip_error_init(&part->error);
    zip_source_t* src = zip_source_function(za, &LazyPart::callback, part);
    if (!src) {
        zip_error_fini(&part->error);
        delete part;
        throw_zip_error(zip_get_error(za), where);
    }
    const zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(src);
        throw_zip_error(zip_get_error(za), where);
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                 DEFLATE_LEVEL) < 0 ||
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), mtime, 0) < 0)
        throw_zip_error(zip_get_error(za), where);
}

// Adds every part to an open archive and closes it; the archive is discarded on any error.
void write_parts(zip_t* za, const std::vector<SheetSpec>& sheets, std::string_view creator,
                 const core::Clock& clock, const std::string& where) {
    std::exception_ptr failure;
    try {
        const double now = clock.now();
        const time_t mtime = static_cast<time_t>(std::floor(now));
        const auto names = std::make_shared<const std::vector<std::string>>(sheet_names(sheets));
        const size_t n = sheets.size();
        const std::string who(creator);
        add_part(
            za, "[Content_Types].xml", [n] { return content_types_xml(n); }, mtime, &failure,
            where);
        add_part(
            za, "_rels/.rels", [] { return package_rels_xml(); }, mtime, &failure, where);
        add_part(
            za, "docProps/core.xml", [who, now] { return core_props_xml(who, now); }, mtime,
            &failure, where);
        add_part(
            za, "xl/workbook.xml", [names] { return workbook_xml(*names); }, mtime, &failure,
            where);
        add_part(
            za, "xl/_rels/workbook.xml.rels", [n] { return workbook_rels_xml(n); }, mtime, &failure,
            where);
        add_part(
            za, "xl/styles.xml", [] { return std::string(STYLES); }, mtime, &failure, where);
        for (size_t k = 0; k < n; ++k) {
            const SheetSpec* s = &sheets[k];
            const std::string entry = "xl/worksheets/sheet" + std::to_string(k + 1) + ".xml";
            add_part(
                za, entry.c_str(), [s] { return _sheet(s->header, s->rows, s->widths); }, mtime,
                &failure, where);
        }
    } catch (...) {
        zip_discard(za);
        throw;
    }
    if (zip_close(za) < 0) {
        zip_error_t err;
        zip_error_init(&err);
        zip_error_set(&err, zip_error_code_zip(zip_get_error(za)),
                      zip_error_code_system(zip_get_error(za)));
        zip_discard(za);
        if (failure) std::rethrow_exception(failure);
        try {
            throw_zip_error(&err, where);
        } catch (...) {
            zip_error_fini(&err);
            throw;
        }
    }
}

}  // namespace

DateTime local_date_time(double ts) {
    // The fraction is rounded to whole microseconds first, as the local-time texts round it,
    // so a time just short of a full second shows as that second.
    double whole = std::floor(ts);
    double micros = core::round_half_even((ts - whole) * 1e6, 0);
    if (micros >= 1e6) {
        whole += 1;
        micros = 0;
    }
    DateTime t;
    const std::string text = core::local_time_text(whole, "%Y %m %d %H %M %S");
    if (std::sscanf(text.c_str(), "%d %d %d %d %d %d", &t.year, &t.month, &t.day, &t.hour,
                    &t.minute, &t.second) != 6)
        throw std::invalid_argument("time out of range: " + core::py_repr(ts));
    t.microsecond = static_cast<int>(micros);
    return t;
}

void write_xlsx(const std::filesystem::path& target, const std::vector<SheetSpec>& sheets,
                std::string_view creator, const core::Clock& clock) {
    const std::string where = "cannot write workbook " + target.string();
    int code = 0;
    zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        try {
            throw_zip_error(&err, where);
        } catch (...) {
            zip_error_fini(&err);
            throw;
        }
    }
    write_parts(za, sheets, creator, clock, where);
}

void write_xlsx(std::ostream& target, const std::vector<SheetSpec>& sheets,
                std::string_view creator, const core::Clock& clock) {
    const std::string where = "cannot write workbook";
    zip_error_t err;
    zip_error_init(&err);
    // The archive is built in a memory buffer (compressed, so small) and copied out at the end:
    // libzip rewrites entry headers in place, which a stream cannot do.
    zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!buf) throw_zip_error(&err, where);
    zip_t* za = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
    if (!za) {
        zip_source_free(buf);
        throw_zip_error(&err, where);
    }
    zip_source_keep(buf);  // the archive drops its hold at close; this one reads the bytes out
    const std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> hold(buf, zip_source_free);
    write_parts(za, sheets, creator, clock, where);
    if (zip_source_open(buf) < 0) throw_zip_error(zip_source_error(buf), where);
    char chunk[64 * 1024];
    zip_int64_t n;
    while ((n = zip_source_read(buf, chunk, sizeof chunk)) > 0)
        target.write(chunk, static_cast<std::streamsize>(n));
    zip_source_close(buf);
    if (n < 0) throw_zip_error(zip_source_error(buf), where);
    if (!target) throw std::runtime_error(where + ": the stream refused the data");
}

}  // namespace tollamere::xlsx_lite
