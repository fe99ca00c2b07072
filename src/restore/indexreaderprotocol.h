// What the index reader program (velmora-indexreader) tells the disc index.
//
// The reader gets the bytes of an index database on its standard input and
// answers on its standard output with records, each a tag byte followed by
// 32-bit unsigned integers in the machine's byte order and, for a row, texts:
//
//   'R' nameLength name pathLength path   one row of fileTable, in storage order;
//                                         pathLength is pathCut (and no text
//                                         follows) when the path may be cut short
//   'E' code a b                           the table cannot be read (ReaderError)
//   'D' rowsRead rowsListed                the whole table was read
//
// Texts are UTF-8 without a closing NUL; an empty text stands for NULL as well.
// A stream that ends without 'D' or 'E' means the reader failed on the file.
#pragma once

#include <cstdint>

namespace velmora::restore::indexreader {

inline constexpr char programName[] = "velmora-indexreader";
inline constexpr char tableName[] = "fileTable";
inline constexpr char nameColumn[] = "Filename";
inline constexpr char pathColumn[] = "SourcePath";

inline constexpr char rowTag = 'R';
inline constexpr char errorTag = 'E';
inline constexpr char doneTag = 'D';
inline constexpr std::uint32_t pathCut = 0xFFFFFFFFu;

enum class ReaderError : std::uint32_t {
    NoInput = 1, // standard input was empty or could not be read
    NotDatabase, // libmdb does not open it
    CatalogUnreadable,
    NoTable,
    TableUnreadable,
    NoColumn, // a: 0 Filename, 1 SourcePath
    NotText,  // a: 0 Filename, 1 SourcePath
    Damaged,  // a: rows read, b: rows the table lists
};

} // namespace velmora::restore::indexreader
