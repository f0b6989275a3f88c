# The portable build (VONDREL_PORTABLE): what the npm tarball carries must run on every current
# glibc Linux, so it links statically every library whose soname differs between distributions
# (Debian 12 and 13, Ubuntu 22.04 and 24.04) and depends only on long-stable desktop libraries.
#
# - libstdc++ statically; libgcc too in the programs (one shared library fewer to map at every
#   start), while libraries and addons, which a process with its own unwinder loads, keep
#   libgcc_s. Libraries keep what they link statically to themselves (--exclude-libs), so nothing
#   binds to a host process's copy.
# - simdjson and Tesseract are static in every build (scripts/third-party); here also Leptonica with
#   its image libraries (Debian's .a files, giflib and OpenJPEG from scripts/third-party), libical
#   and ICU's code. ICU's data is one file beside the programs' data that every program reads,
#   share/vondrel-notes/icu/icudtNNl.dat, not a copy in each of them (common/portable/).
#
# The architecture is the build machine's: a tree for another one is a cross build of the same
# options.
set(VONDREL_PORTABLE_SOURCES)
if(NOT VONDREL_PORTABLE)
  set(VONDREL_ICAL ical)
  return()
endif()

add_link_options(-static-libstdc++ "LINKER:--exclude-libs,ALL"
                 "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libgcc>")
# Compiled into each shipped program, library and addon (vondrel_portable_sources()).
set(VONDREL_PORTABLE_SOURCES "${CMAKE_CURRENT_LIST_DIR}/../common/portable/arc4random.cc")

# The static archives, from the third-party prefix first, else from the system.
function(vondrel_static_archive variable name)
  unset(${variable})
  find_library(${variable} NAMES "lib${name}.a" HINTS "${VONDREL_THIRD_PARTY_PREFIX}/lib" NO_CACHE REQUIRED)
  set(${variable} "${${variable}}" PARENT_SCOPE)
endfunction()

# ICU's code, with our stand-in for its data library.
vondrel_static_archive(VONDREL_ICUUC_A icuuc)
vondrel_static_archive(VONDREL_ICUI18N_A icui18n)
add_library(vondrel_icu_data_file STATIC "${CMAKE_CURRENT_LIST_DIR}/../common/portable/icu_data_file.cc")
target_include_directories(vondrel_icu_data_file SYSTEM PRIVATE ${ICU_INCLUDE_DIRS})
target_link_libraries(vondrel_icu_data_file PRIVATE vondrel_common)
foreach(target ICU::uc ICU::i18n ICU::data)
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_NONE)
    set_property(TARGET ${target} PROPERTY ${property})
  endforeach()
endforeach()
set_target_properties(ICU::uc PROPERTIES IMPORTED_LOCATION "${VONDREL_ICUUC_A}"
  INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:vondrel_icu_data_file>;${CMAKE_DL_LIBS};pthread;m")
set_target_properties(ICU::i18n PROPERTIES IMPORTED_LOCATION "${VONDREL_ICUI18N_A}" INTERFACE_LINK_LIBRARIES ICU::uc)
# The data file: Debian's whole ICU data, taken out of its static library (under the same name,
# which icupkg requires), without what the programs never read (cmake/portable_icu_data.sh; icupkg from icu-devtools).
string(REGEX MATCH "^[0-9]+" VONDREL_ICU_MAJOR "${ICU_VERSION}")
set(VONDREL_ICU_DATA_NAME "icudt${VONDREL_ICU_MAJOR}l.dat")
vondrel_static_archive(VONDREL_ICUDATA_A icudata)
find_program(VONDREL_ICUPKG icupkg PATHS /usr/sbin REQUIRED)
set(VONDREL_ICU_DATA_FILE "${VONDREL_DATA_DIR}/icu/${VONDREL_ICU_DATA_NAME}")
set(vondrel_icu_work "${CMAKE_BINARY_DIR}/icu-data")
add_custom_command(
  OUTPUT "${VONDREL_ICU_DATA_FILE}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${VONDREL_DATA_DIR}/icu" "${vondrel_icu_work}"
  COMMAND sh -c "cd \"$1\" && ar x \"$2\" && \"$3\" -O binary -j .rodata \"icudt$4l_dat.o\" \"icudt$4l.dat\""
          sh "${vondrel_icu_work}" "${VONDREL_ICUDATA_A}" "${CMAKE_OBJCOPY}" "${VONDREL_ICU_MAJOR}"
  COMMAND "${CMAKE_CURRENT_LIST_DIR}/portable_icu_data.sh" "${VONDREL_ICUPKG}" "${vondrel_icu_work}/${VONDREL_ICU_DATA_NAME}"
          "${VONDREL_ICU_DATA_FILE}"
  DEPENDS "${VONDREL_ICUDATA_A}" "${CMAKE_CURRENT_LIST_DIR}/portable_icu_data.sh"
  VERBATIM
  COMMENT "ICU's data file for the portable tree, from ${VONDREL_ICUDATA_A}")
add_custom_target(vondrel_icu_data ALL DEPENDS "${VONDREL_ICU_DATA_FILE}")
install(FILES "${VONDREL_ICU_DATA_FILE}" DESTINATION "${VONDREL_INSTALL_DATA_DIR}/icu" COMPONENT ${VONDREL_COMPONENT_RUNTIME})
add_dependencies(vondrel_icu_data_file vondrel_icu_data)

# libical statically, with the static ICU above.
set(VONDREL_ICAL ical-static ICU::i18n ICU::uc)

# Leptonica and the image libraries it reads with, statically (libtiff from scripts/third-party,
# built without the GPL's jbigkit); zlib and libpng stay shared.
set(vondrel_leptonica_archives)
foreach(name lept openjp2 gif tiff webpmux webp jpeg zstd lzma Lerc deflate)
  vondrel_static_archive(vondrel_archive_${name} ${name})
  list(APPEND vondrel_leptonica_archives "${vondrel_archive_${name}}")
endforeach()
# The OCR helper's own JPEG decoding uses the same static libjpeg.
foreach(property IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG IMPORTED_LOCATION_NONE)
  set_property(TARGET JPEG::JPEG PROPERTY ${property})
endforeach()
set_target_properties(JPEG::JPEG PROPERTIES IMPORTED_LOCATION "${vondrel_archive_jpeg}")
set(vondrel_tesseract_archive ${TESSERACT_LINK_LIBRARIES})
list(FILTER vondrel_tesseract_archive INCLUDE REGEX "/libtesseract\\.a$")
set_target_properties(PkgConfig::TESSERACT PROPERTIES
  INTERFACE_LINK_LIBRARIES "${vondrel_tesseract_archive};${vondrel_leptonica_archives};png16;z;pthread;m")

# Every shipped ELF file of this tree: listed libraries only, glibc symbol versions up to 2.35.
add_test(NAME portable_tree COMMAND "${CMAKE_CURRENT_LIST_DIR}/tests/portable_tree_test.sh" "${CMAKE_BINARY_DIR}" 2.35)
