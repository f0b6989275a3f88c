// ICU's data for the portable build: the programs link ICU's code statically and read its data
// from one file that they share, share/vondrel-notes/icu/icudtNNl.dat, instead of each carrying a
// copy. This file stands in for ICU's built-in data library with an empty table, as ICU's own
// "stubdata" library does, and points ICU at that folder before main runs, so that ICU opens the
// file on first use.
#include <unicode/putil.h>
#include <unicode/udata.h>
#include <unicode/uvernum.h>

#include <cstdint>
#include <string>

#include "common/program_info.h"

namespace {

// The header of an ICU common-data table ("ToCP") with no entries.
struct EmptyTable {
  std::uint16_t headerSize;
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  char padding[8];
  std::uint32_t count;
  std::uint32_t reserved;
  std::uint32_t entries[4];
};

}  // namespace

#define VONDREL_ICU_ENTRY_POINT_NAME(major) VONDREL_ICU_ENTRY_POINT_JOIN(major)
#define VONDREL_ICU_ENTRY_POINT_JOIN(major) icudt##major##_dat

extern "C" {
// What ICU's code looks for as its built-in data (icudt72_dat for ICU 72).
extern const EmptyTable VONDREL_ICU_ENTRY_POINT_NAME(U_ICU_VERSION_MAJOR_NUM);
const EmptyTable VONDREL_ICU_ENTRY_POINT_NAME(U_ICU_VERSION_MAJOR_NUM) = {
    32, 0xda, 0x27,
    {sizeof(UDataInfo), 0, 0 /* little-endian */, U_CHARSET_FAMILY, sizeof(UChar), 0,
     {0x54, 0x6f, 0x43, 0x50} /* "ToCP" */, {1, 0, 0, 0}, {0, 0, 0, 0}},
    {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, {0, 0, 0, 0}};
}

namespace {

// Runs before main (and before any static object of ours could format a date).
__attribute__((constructor)) void pointIcuAtItsDataFile() {
  const auto folder = vondrel::program_info::dataDirectory();
  if (!folder.empty()) u_setDataDirectory((folder / "icu").c_str());
}

}  // namespace
