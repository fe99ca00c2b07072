// velmora-indexreader: reads fileTable of the index database given on standard
// input with libmdb (mdbtools) and writes its rows to standard output in the
// records of restore/indexreaderprotocol.h.
//
// The disc index runs this program for every index database rather than calling
// libmdb itself: libmdb trusts the page pointers of the file, and a single bad
// byte on a disc can make it read wild memory. Here such a file ends this
// process only, and the program reports the database as unreadable. libmdb's
// messages on stdout and stderr go nowhere: records leave through a copy of the
// original standard output, and descriptors 1 and 2 point at /dev/null.
#include "restore/indexreaderprotocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// glib first: mdbtools.h includes it inside extern "C", where its C++ templates
// do not compile.
#include <glib.h>

#include <mdbtools.h>

namespace {

using namespace velmora::restore::indexreader;

// Buffered records on the protocol descriptor.
class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    ~Output() { flush(); }

    void tag(char tag) { buffer_.push_back(tag); }
    void number(std::uint32_t value) {
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        buffer_.append(bytes, sizeof value);
    }
    void text(const char* text, std::uint32_t length) {
        number(length);
        buffer_.append(text, length);
        if (buffer_.size() >= 1 << 16)
            flush();
    }
    void flush() {
        for (std::size_t done = 0; done < buffer_.size();) {
            const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(1); // the disc index has gone; nobody reads the answer
            done += static_cast<std::size_t>(n);
        }
        buffer_.clear();
    }

private:
    int fd_;
    std::string buffer_;
};

int fail(Output& out, ReaderError code, std::uint32_t a = 0, std::uint32_t b = 0) {
    out.tag(errorTag);
    out.number(static_cast<std::uint32_t>(code));
    out.number(a);
    out.number(b);
    return 0;
}

struct HandleCloser {
    void operator()(MdbHandle* mdb) const { mdb_close(mdb); }
};
struct TableFreer {
    void operator()(MdbTableDef* table) const { mdb_free_tabledef(table); }
};

bool readAll(int fd, std::vector<char>& bytes) {
    char block[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        bytes.insert(bytes.end(), block, block + n);
    }
}

// The column of this name (Jet compares names without regard to case), or null.
MdbColumn* findColumn(MdbTableDef* table, const char* name, int* number) {
    for (guint i = 0; i < table->columns->len; ++i) {
        auto* column = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, i));
        if (g_ascii_strcasecmp(column->name, name) == 0) {
            *number = static_cast<int>(i) + 1; // libmdb counts columns from 1
            return column;
        }
    }
    return nullptr;
}

// libmdb hands a text over cut to its bind buffer; a text that fills the buffer
// (up to one UTF-8 sequence and the NUL) may have been cut.
bool mayBeCut(int length, std::size_t bindSize) {
    return static_cast<std::size_t>(length) + 4 >= bindSize;
}

std::uint32_t littleEndian32(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The stored bytes of the column's value in the current row, where they lie on
// the row's page or, for a memo, on one page of its own.
bool storedValue(MdbHandle* mdb, const MdbColumn* column, const unsigned char*& data, std::size_t& size) {
    const auto pageSize = static_cast<std::size_t>(mdb->fmt->pg_size);
    if (column->cur_value_len <= 0 || column->cur_value_start < 0 ||
        static_cast<std::size_t>(column->cur_value_start) + static_cast<std::size_t>(column->cur_value_len) >
            pageSize)
        return false;
    const unsigned char* value = mdb->pg_buf + column->cur_value_start;
    const auto length = static_cast<std::size_t>(column->cur_value_len);
    if (column->col_type == MDB_TEXT) {
        data = value;
        size = length;
        return true;
    }
    constexpr std::size_t memoHeader = MDB_MEMO_OVERHEAD;
    if (length < memoHeader)
        return false;
    const std::uint32_t memoLength = littleEndian32(value);
    if (memoLength & 0x80000000u) { // the text follows the header in the row
        data = value + memoHeader;
        size = length - memoHeader;
        return true;
    }
    if (memoLength & 0x40000000u) { // the text is one row of another page
        void* page = nullptr;
        int start = 0;
        std::size_t pageLength = 0;
        if (mdb_find_pg_row(mdb, static_cast<int>(littleEndian32(value + 4)), &page, &start, &pageLength) !=
                0 ||
            start < 0 || static_cast<std::size_t>(start) + pageLength > pageSize)
            return false;
        data = static_cast<const unsigned char*>(page) + start;
        size = pageLength;
        return true;
    }
    return false; // spread over several pages: never a path
}

// libmdb hands texts over as C strings, cut at the first NUL. Jet 4 stores
// texts in UTF-16 (a NUL can only stand in one that is not "compressed", the
// form marked by FF FE); such a text is decoded here, whole.
bool textWithNul(const unsigned char* data, std::size_t size, std::string& utf8) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE)
        return false;
    bool nul = false;
    for (std::size_t i = 0; i + 1 < size && !nul; i += 2)
        nul = data[i] == 0 && data[i + 1] == 0;
    if (!nul)
        return false;
    utf8.clear();
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        char32_t c = data[i] | data[i + 1] << 8;
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < size) {
            const char32_t low = data[i + 2] | data[i + 3] << 8;
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD; // half of a pair
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | c >> 6);
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | c >> 12);
            utf8 += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | c >> 18);
            utf8 += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            utf8 += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

int readIndex(std::vector<char>& bytes, Output& out) {
    const std::unique_ptr<MdbHandle, HandleCloser> handle(
        mdb_open_buffer(bytes.data(), bytes.size(), MDB_NOFLAGS));
    MdbHandle* mdb = handle.get();
    if (!mdb)
        return fail(out, ReaderError::NotDatabase);
    if (!mdb_read_catalog(mdb, MDB_TABLE))
        return fail(out, ReaderError::CatalogUnreadable);
    MdbCatalogEntry* entry = nullptr;
    for (guint i = 0; mdb->catalog && i < mdb->catalog->len && !entry; ++i) {
        auto* candidate = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
        if (candidate->object_type == MDB_TABLE && g_ascii_strcasecmp(candidate->object_name, tableName) == 0)
            entry = candidate;
    }
    if (!entry)
        return fail(out, ReaderError::NoTable);
    const std::unique_ptr<MdbTableDef, TableFreer> tableDef(mdb_read_table(entry));
    MdbTableDef* table = tableDef.get();
    if (!table || !mdb_read_columns(table) || !table->columns)
        return fail(out, ReaderError::TableUnreadable);

    int numbers[2] = {0, 0};
    MdbColumn* columns[2] = {nullptr, nullptr};
    for (std::uint32_t i = 0; i < 2; ++i) {
        MdbColumn* column = columns[i] = findColumn(table, i == 0 ? nameColumn : pathColumn, &numbers[i]);
        if (!column)
            return fail(out, ReaderError::NoColumn, i);
        // Only text comes out of libmdb as a NUL-terminated string.
        if (column->col_type != MDB_TEXT && column->col_type != MDB_MEMO)
            return fail(out, ReaderError::NotText, i);
    }

    const std::size_t bindSize = MDB_BIND_SIZE;
    mdb_set_bind_size(mdb, bindSize);
    std::vector<char> buffers[2] = {std::vector<char>(bindSize), std::vector<char>(bindSize)};
    int lengths[2] = {0, 0};
    for (int i = 0; i < 2; ++i)
        mdb_bind_column(table, numbers[i], buffers[i].data(), &lengths[i]);
    mdb_rewind_table(table);
    const bool jet4 = mdb->f->jet_version == MDB_VER_JET4;
    std::string whole;

    // A row takes more than four bytes of a page: more rows than that come from
    // page pointers that run in circles.
    const std::size_t mostRows = bytes.size() / 4;
    std::size_t fetched = 0;
    while (mdb_fetch_row(table)) {
        if (++fetched > mostRows)
            return fail(out, ReaderError::Damaged, static_cast<std::uint32_t>(fetched), table->num_rows);
        out.tag(rowTag);
        for (int i = 0; i < 2; ++i) {
            const unsigned char* stored = nullptr;
            std::size_t storedSize = 0;
            if (jet4 && storedValue(mdb, columns[i], stored, storedSize) &&
                textWithNul(stored, storedSize, whole))
                out.text(whole.data(), static_cast<std::uint32_t>(whole.size()));
            else if (!mayBeCut(lengths[i], bindSize))
                out.text(buffers[i].data(), static_cast<std::uint32_t>(std::max(lengths[i], 0)));
            else if (i == 0)
                out.text("", 0); // a name cut short names nothing
            else
                out.number(pathCut);
        }
    }
    // libmdb ends a scan at a page it cannot read as if the table ended there.
    if (fetched < table->num_rows)
        return fail(out, ReaderError::Damaged, static_cast<std::uint32_t>(fetched), table->num_rows);
    out.tag(doneTag);
    out.number(static_cast<std::uint32_t>(fetched));
    out.number(table->num_rows);
    return 0;
}

} // namespace

int main() {
    // Records go to a copy of standard output; whatever libmdb prints, to /dev/null.
    const int protocol = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (protocol < 0 || devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0 ||
        ::dup2(devNull, STDERR_FILENO) < 0)
        return 1;
    // libmdb writes texts in the character set named by MDBICONV.
    ::setenv("MDBICONV", "UTF-8", 1);

    Output out(protocol);
    std::vector<char> bytes;
    if (!readAll(STDIN_FILENO, bytes) || bytes.empty())
        return fail(out, ReaderError::NoInput);
    return readIndex(bytes, out);
}
