# The Debian package (CPack), made by scripts/package from a tree configured for /usr.
#
# Run-time dependencies: the shared libraries, found by dpkg-shlibdeps, and the data the programs
# read at run time (the widgets' fonts, the icon theme's fingerprint symbol); more fonts are
# recommended, Tesseract's own models (only a fallback) and the CJK fonts suggested. The prebuilt
# files need Debian 12's libraries or newer ones with the same sonames.

set(VONDREL_PACKAGE_MAINTAINER "Vondrel Notes <native@vondrel.test>" CACHE STRING "Maintainer of the Debian package")

# The package's documentation: copyright, and the changelog compressed as Debian wants it.
set(VONDREL_PACKAGE_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/vondrel-native")
set(VONDREL_PACKAGE_CHANGELOG "${CMAKE_BINARY_DIR}/package-doc/changelog.gz")
add_custom_command(
  OUTPUT "${VONDREL_PACKAGE_CHANGELOG}"
  COMMAND gzip -9n -c "${CMAKE_CURRENT_LIST_DIR}/debian/changelog" > "${VONDREL_PACKAGE_CHANGELOG}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/debian/changelog"
  COMMENT "Compressing the package changelog")
add_custom_target(vondrel_package_changelog ALL DEPENDS "${VONDREL_PACKAGE_CHANGELOG}")
vondrel_shipped(vondrel_package_changelog)
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/package-doc")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/debian/copyright" "${VONDREL_PACKAGE_CHANGELOG}"
        DESTINATION "${VONDREL_PACKAGE_DOC_DIR}" COMPONENT ${VONDREL_COMPONENT_RUNTIME})

# A stripped install also drops the compilers' ".comment" notes from the programs and addons, which
# strip keeps. This rule is declared after every component's, so it runs after their files are in.
set(vondrel_comment_code [[
  if(CMAKE_INSTALL_DO_STRIP)
    file(GLOB_RECURSE vondrel_elf_files LIST_DIRECTORIES false
         "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@VONDREL_INSTALL_PROGRAM_DIR@/*"
         "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@VONDREL_INSTALL_ADDON_DIR@/*")
    foreach(file IN LISTS vondrel_elf_files)
      execute_process(COMMAND "@CMAKE_OBJCOPY@" --remove-section=.comment "${file}" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "objcopy --remove-section=.comment ${file} failed")
      endif()
    endforeach()
  endif()
]])
string(CONFIGURE "${vondrel_comment_code}" vondrel_comment_code @ONLY)
install(CODE "${vondrel_comment_code}" COMPONENT ${VONDREL_COMPONENT_RUNTIME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vondrel-native)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VONDREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "native side of the Vondrel Notes desktop application")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/cpack")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VONDREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time libraries: dpkg-shlibdeps over every shipped ELF file but the optional modules, which
# the programs open with dlopen and do without: the Evolution Data Server calendar store falls
# back to vdir folders where its libraries are missing (evolution-data-server is suggested, and
# it brings them). CPack's own run would make them hard dependencies.
set(VONDREL_PACKAGE_OPTIONAL_MODULES vondrel-calendar-eds)
get_property(vondrel_shipped_targets GLOBAL PROPERTY VONDREL_SHIPPED_TARGETS)
set(vondrel_elf_files "")
foreach(target IN LISTS vondrel_shipped_targets)
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(EXECUTABLE|MODULE_LIBRARY|SHARED_LIBRARY)$" AND NOT target IN_LIST VONDREL_PACKAGE_OPTIONAL_MODULES)
    string(APPEND vondrel_elf_files "$<TARGET_FILE:${target}>\n")
  endif()
endforeach()
set(VONDREL_SHLIBDEPS_FILES "${CMAKE_BINARY_DIR}/package-doc/shlibdeps-files")
file(GENERATE OUTPUT "${VONDREL_SHLIBDEPS_FILES}" CONTENT "${vondrel_elf_files}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/VondrelPackageShlibs.cmake.in" "${CMAKE_BINARY_DIR}/package-doc/shlibs.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/package-doc/shlibs.cmake")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# The widgets' own two fonts and the icon theme's symbol are needed; Noto's fonts draw other
# scripts and emoji where the user's texts have them; Debian's OCR models are only the fallback
# when the package's own are missing, and the CJK fonts take 91 MB. GNOME's calendar service is
# suggested: recommending it would pull in a web engine through its UI library.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-quicksand, fonts-inter, adwaita-icon-theme")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkitd, fonts-noto-core, fonts-noto-color-emoji, pinentry-gnome3 | pinentry-qt | pinentry-gtk2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fonts-noto-cjk, tesseract-ocr-deu, tesseract-ocr-eng, evolution-data-server")
# The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The programs and Node.js addons that the Vondrel Notes application uses
for what Node.js cannot do alone: desktop widgets with the open to-dos and
latest notes (the widget host, the bridge that shares an encrypted snapshot
with them, and the host of the complete-task intent), to-do events in
iCalendar calendars, text recognition in images, passkey sign-in with FIDO2
security keys, and an application lock through polkit.")
# The maintainer scripts enable the systemd user unit for every user on installation and remove
# those links on purge, the way dh_installsystemduser's scripts do (a link shipped in the package
# would count as disabled).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/postinst" "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Files installed outside the prefix (the autostart entry in /etc) are configuration files.
get_property(VONDREL_ABSOLUTE_INSTALLS GLOBAL PROPERTY VONDREL_ABSOLUTE_INSTALLS)
if(VONDREL_ABSOLUTE_INSTALLS)
  set(CPACK_SET_DESTDIR ON)
  list(JOIN VONDREL_ABSOLUTE_INSTALLS "\n" conffiles)
  file(WRITE "${CMAKE_BINARY_DIR}/package-doc/conffiles" "${conffiles}\n")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/package-doc/conffiles")
endif()
include(CPack)
